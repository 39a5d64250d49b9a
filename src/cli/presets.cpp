// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/presets.h"

#include <cstring>

namespace {

// What a preset writes when parsed; a negative value (or 0 for the bitrate) leaves the field.
struct preset_values {
    const char *name;
    int id;
    int video_quality;
    int video_bitrate;
    // Only turns the soft target on; 0 leaves an earlier request standing.
    int soft_target;
    float audio_quality;
    int sample_rate;
    int keyint;
};

// Row order is the index order of preset_name: 0 gives pro, 4 gives tessel-stream.
const preset_values presets[] = {
    {"pro", PRESET_PRO, 50, 0, 0, 3.0f, -1, -1},
    {"preview", PRESET_PREVIEW, 38, 0, 0, 1.0f, -1, -1},
    {"marlow", PRESET_MARLOW, 3, 600000, 1, 3.0f, -1, -1},
    {"tessel", PRESET_TESSEL, 38, 0, 0, 3.0f, -1, -1},
    {"tessel-stream", PRESET_TESSEL_STREAM, 0, 180000, 1, -1.0f, 44100, 16},
};

// Fixed text, not built from the table: a preset added or changed there needs its lines edited
// here too.
const char presets_listing[] =
    "kelvo presets:\n"
    "  preview        Video: 320x240 if fps ~ 30, 384x288 otherwise\n"
    "                        Quality 6\n"
    "                 Audio: Max 2 channels - Quality 1\n"
    "\n"
    "  pro            Video: 720x480 if fps ~ 30, 720x576 otherwise\n"
    "                        Quality 8\n"
    "                 Audio: Max 2 channels - Quality 3\n"
    "\n"
    "  marlow         Video: 512x288 for 16:9 material, 448x336 for 4:3 material\n"
    "                        Bitrate 600kbs\n"
    "                 Audio: Max 2 channels - Quality 3\n"
    "\n"
    "  tessel         Video: 640x360 for 16:9 material, 640x480 for 4:3 material\n"
    "                        Quality 6\n"
    "                 Audio: Max 2 channels - Quality 3\n"
    "\n"
    "  tessel-stream  Video: 128x72 for 16:9 material, 128x96 for 4:3 material\n"
    "                 Audio: mono quality -1\n"
    "\n";

}  // namespace

const char *preset_name(int index) {
    // Taken from the table, so a new row is counted without a change here; with five rows, 5 and
    // -1 both give null.
    const int count = static_cast<int>(sizeof presets / sizeof presets[0]);
    return index >= 0 && index < count ? presets[index].name : nullptr;
}

void print_presets(FILE *out) {
    fputs(presets_listing, out);
    fflush(out);
}

int apply_preset(const char *name, convert_settings *s, oggmux_info *info) {
    if (strcmp(name, "info") == 0) {
        print_presets(stdout);
        return 1;
    }
    for (const preset_values &p : presets) {
        // Whole names are compared, so "tessel" cannot pick tessel-stream.
        if (strcmp(name, p.name) != 0) continue;
        s->preset = p.id;
        s->video_quality = p.video_quality;
        // A row with 0, such as pro, keeps a bitrate set earlier; marlow replaces it with 600000.
        if (p.video_bitrate > 0) s->video_bitrate = p.video_bitrate;
        // run_program refuses a soft target without a bitrate, so a row that sets this needs a
        // bitrate as well.
        if (p.soft_target) s->soft_target = 1;
        // Written without a test, even when negative: the -1 of tessel-stream is a real quality,
        // not a mark to leave the field.
        s->audio_quality = p.audio_quality;
        if (p.sample_rate > 0) s->sample_rate = p.sample_rate;
        // A keyint still 0 after parsing becomes 64 in run_program, or 256 in a two-pass mode.
        if (p.keyint > 0) s->keyint = p.keyint;
        info->speed_level = 0;
        return -1;
    }
    fprintf(stderr, "\nUnknown preset.\n\n");
    print_presets(stdout);
    return 1;
}
