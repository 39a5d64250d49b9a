// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/settings.h"

#include <cstdlib>

convert_settings *convert_settings_new() {
    // Zeroed memory gives every field not set below 0 or null.
    auto *s = static_cast<convert_settings *>(calloc(1, sizeof(convert_settings)));
    if (!s) return nullptr;
    // Stream 0 is a real stream, so -1 means none chosen; select_streams() picks one only while
    // the index is negative.
    s->video_index = -1;
    s->audio_index = -1;
    s->buf_delay = -1;
    s->audiostream = -1;
    s->sample_rate = -1;
    s->channels = -1;
    s->audio_quality = 1.0f;
    s->videostream = -1;
    s->frame_aspect = {0, 1};
    s->max_size_width = -1;
    s->max_size_height = -1;
    s->video_quality = -1;
    s->force_input_fps = {-1, 1};
    s->sync = 1;
    s->framerate = {-1, 1};
    s->video_saturation = 1.0;
    return s;
}
