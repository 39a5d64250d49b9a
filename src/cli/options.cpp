// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/options.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "input/metadata.h"
#include "cli/presets.h"
#include "subtitles/subtitles.h"
#include "cli/usage.h"

namespace {

using arg = option_argument;

constexpr int GO_ON = -1;

int refuse(const char *message) {
    fputs(message, stderr);
    return 1;
}

// The field Field (a pointer to a member of one of the records) of the records at hand.
template <class T>
struct member_of;
template <class Record, class Type>
struct member_of<Type Record::*> {
    using record = Record;
};

template <auto Field>
auto &field(const option_records &r) {
    using record = typename member_of<decltype(Field)>::record;
    if constexpr (std::is_same_v<record, convert_settings>)
        return r.settings->*Field;
    else if constexpr (std::is_base_of_v<record, oggmux_info>)
        return r.info->*Field;
    else
        return r.entry->*Field;
}

// The generic handlers.

template <auto Field, int Value>
int set(const option_entry &, const option_records &r, const char *) {
    field<Field>(r) = Value;
    return GO_ON;
}

// A whole number read as atoi reads it; kept even when refused, as the run stops then anyway.
template <auto Field>
int whole(const option_entry &e, const option_records &r, const char *arg) {
    const int n = atoi(arg);
    field<Field>(r) = n;
    return n < e.low || n > e.high ? refuse(e.text) : GO_ON;
}

// How much of the argument a count is: its leading digits, or the whole text.
enum class digits { leading, only };

// A count read with strtoll: a value beyond the range would wrap into an unrelated int.
template <auto Field, digits Read>
int count(const option_entry &e, const option_records &r, const char *arg) {
    char *end;
    errno = 0;
    const long long n = strtoll(arg, &end, 10);
    if (errno == ERANGE || n < e.low || n > e.high ||
        (Read == digits::only && (end == arg || *end)))
        return refuse(e.text);
    field<Field>(r) = static_cast<int>(n);
    return GO_ON;
}

// A real value that must be finite: NaN or an infinity as a colour correction gives every pixel
// the same value, and as a start or end time cuts nothing or everything without a word.
template <auto Field>
int finite(const option_entry &e, const option_records &r, const char *arg) {
    const double v = atof(arg);
    if (!std::isfinite(v)) return refuse(e.text);
    field<Field>(r) = v;
    return GO_ON;
}

// A frame rate no player keeps up with would have every picture repeated thousands of times, for
// hours; zero, negative and unreadable rates mean nothing.
template <auto Field>
int frame_rate(const option_entry &e, const option_records &r, const char *arg) {
    const AVRational rate = parse_rational(arg);
    if (rate.num <= 0 || rate.den <= 0 || av_cmp_q(rate, AVRational{1000, 1}) > 0)
        return refuse(e.text);
    field<Field>(r) = rate;
    return GO_ON;
}

// An aspect ratio: both terms positive. A denominator written as 0 or as no number would
// otherwise be taken as 1 (16:0 a 16:1 picture), and text without a number as no ratio at all.
template <auto Field>
int aspect(const option_entry &e, const option_records &r, const char *arg) {
    const AVRational ratio = parse_rational(arg);
    bool valid = ratio.num > 0 && ratio.den > 0;
    const char *sep = strchr(arg, ':');
    if (!sep) sep = strchr(arg, '/');
    if (valid && sep) {
        char *end;
        const long den = strtol(sep + 1, &end, 10);
        valid = end != sep + 1 && den > 0;
    }
    if (!valid) return refuse(e.text);
    field<Field>(r) = ratio;
    return GO_ON;
}

// The entry's text names the side.
template <auto Field>
int crop(const option_entry &e, const option_records &r, const char *arg) {
    return (field<Field>(r) = check_crop(e.text, arg)) < 0 ? 1 : GO_ON;
}

template <auto Field>
int copy(const option_entry &, const option_records &r, const char *arg) {
    auto &dst = field<Field>(r);
    snprintf(dst, sizeof dst, "%s", arg);
    return GO_ON;
}

template <int Index>
int tag(const option_entry &, const option_records &r, const char *arg) {
    static_assert(Index < METADATA_OPTION_COUNT, "a metadata option of metadata.cpp");
    add_metadata_option(r.info, Index, arg);
    return GO_ON;
}

int ignore(const option_entry &, const option_records &, const char *) {
    return GO_ON;
}

// The handlers of one or two options each.

int output(const option_entry &e, const option_records &r, const char *arg) {
    r.entry->output_given = 1;
    return copy<&entry_state::output_name>(e, r, arg);
}

// "K/N": part K (from 1) of N.
int part_spec(const option_entry &, const option_records &r, const char *arg) {
    char *end;
    errno = 0;
    const long k = strtol(arg, &end, 10);
    const bool k_ok = end != arg && *end == '/' && errno == 0;
    const char *n_text = end + 1;
    const long n = k_ok ? strtol(n_text, &end, 10) : 0;
    if (!k_ok || end == n_text || *end || errno != 0 || n < 1 || n > 1000000 || k < 1 || k > n) {
        fprintf(stderr,
                "Invalid part `%s': give K/N, part K of N, with K from 1 to N (N up to "
                "1000000).\n",
                arg);
        return 1;
    }
    r.entry->part_k = static_cast<int>(k);
    r.entry->part_n = static_cast<int>(n);
    return GO_ON;
}

int preset(const option_entry &, const option_records &r, const char *arg) {
    return apply_preset(arg, r.settings, r.info);
}

int input_format(const option_entry &, const option_records &r, const char *arg) {
    // FFmpeg no longer has the first video4linux interface; its successor reads the same
    // devices.
    r.entry->input_format =
        av_find_input_format(strcmp(arg, "video4linux") == 0 ? "video4linux2" : arg);
    return GO_ON;
}

// A bounding box: "WxH" or one size for both, each above 0; a box of no pixels fits no picture.
int max_size(const option_entry &, const option_records &r, const char *arg) {
    int w, h;
    if (sscanf(arg, "%dx%d", &w, &h) != 2) w = h = atoi(arg);
    if (w <= 0 || h <= 0)
        return refuse("Only sizes above 0 (WxH or N) are valid for the bounding box.\n");
    r.settings->max_size_width = w;
    r.settings->max_size_height = h;
    return GO_ON;
}

// A rate in bit/s from a value in kbit/s, already rounded or truncated; huge values saturate
// instead of overflowing the int field.
int bits_per_second(double rate) {
    return rate >= INT_MAX ? INT_MAX : static_cast<int>(rate);
}

int video_quality(const option_entry &, const option_records &r, const char *arg) {
    const double q = rint(atof(arg) * 6.3);
    if (!(q >= 0 && q <= 63))
        return refuse("Only values from 0 to 10 are valid for video quality.\n");
    r.settings->video_quality = static_cast<int>(q);
    return GO_ON;
}

int video_bitrate(const option_entry &, const option_records &r, const char *arg) {
    const double rate = rint(atof(arg) * 1000);
    if (!(rate > 0))
        return refuse("Only positive values are allowed for video bitrate (in kb/s).\n");
    r.settings->video_bitrate = bits_per_second(rate);
    return GO_ON;
}

// Opens the data file of a two-pass option (Mode 1 first pass, 2 second pass, 3 both); the last
// option given wins and an earlier file stays open unused.
template <int Mode>
int twopass(const option_entry &, const option_records &r, const char *file) {
    FILE *f;
    if (Mode == 1) {
        // Not truncated yet: the run does that once it knows the file is not the input.
        const int fd = open(file, O_WRONLY | O_CREAT, 0666);
        f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
        if (!f && fd >= 0) close(fd);
    } else {
        f = Mode == 3 ? tmpfile() : fopen(file, "rb");
    }
    if (!f) {
        if (Mode == 3) return refuse("Unable to open temporary file for twopass data\n");
        fprintf(stderr, "Unable to open '%s' for twopass data\n", file);
        return 1;
    }
    r.info->twopass = Mode;
    r.info->twopass_file = f;
    return GO_ON;
}

int postprocessing(const option_entry &, const option_records &r, const char *arg) {
    if (strcmp(arg, "help") == 0) {
        fputs(pp_help, stdout);
        fflush(stdout);
        return 1;
    }
    snprintf(r.settings->pp_mode, 255, "%s", arg);
    return GO_ON;
}

int audio_quality(const option_entry &, const option_records &r, const char *arg) {
    // The bounds apply to the value as float; a double far outside them has no float.
    const double value = atof(arg);
    const float q = fabs(value) < 100 ? static_cast<float>(value) : NAN;
    if (!(q >= -2 && q <= 10))
        return refuse("Only values from -2 to 10 are valid for audio quality.\n");
    r.settings->audio_quality = q;
    r.settings->audio_bitrate = 0;
    return GO_ON;
}

int audio_bitrate(const option_entry &, const option_records &r, const char *arg) {
    const double rate = trunc(atof(arg) * 1000);
    if (!(rate > 0)) return refuse("Only values >0 are valid for audio bitrate.\n");
    r.settings->audio_bitrate = bits_per_second(rate);
    r.settings->audio_quality = -990.0f;
    return GO_ON;
}

int channels(const option_entry &, const option_records &r, const char *arg) {
    const int n = r.settings->channels = atoi(arg);
    if (n < 1) return refuse("You can not have less than one audio channel.\n");
    // The most an Ogg Vorbis stream can carry.
    if (n > 255) return refuse("You can not have more than 255 audio channels.\n");
    return GO_ON;
}

int subtitle_file(const option_entry &, const option_records &r, const char *arg) {
    if (set_subtitle_file(r.settings, arg) < 0) return refuse("Out of memory.\n");
    r.info->with_kate = 1;
    return GO_ON;
}

int subtitle_encoding(const option_entry &, const option_records &r, const char *arg) {
    if (!is_valid_encoding(arg))
        report_unknown_encoding(arg, r.info->frontend);
    else if (set_subtitle_encoding(r.settings, arg) < 0)
        return refuse("Out of memory.\n");
    return GO_ON;
}

// A language or a category; the entry's text is the warning about a long one.
template <int (*Set)(convert_settings *, const char *)>
int subtitle_label(const option_entry &e, const option_records &r, const char *arg) {
    if (strlen(arg) > 15) fputs(e.text, stderr);
    return Set(r.settings, arg) < 0 ? refuse("Out of memory.\n") : GO_ON;
}

int no_oshash(const option_entry &, const option_records &r, const char *) {
    r.settings->disable_oshash = 1;
    strcpy(r.info->oshash, "0000000000000000");
    return GO_ON;
}

int niceness(const option_entry &, const option_records &, const char *arg) {
    const int n = atoi(arg);
    if (n == 0) return GO_ON;
    // nice() may return -1 as a valid new value; only errno tells a refusal.
    errno = 0;
    if (nice(n) == -1 && errno != 0) fprintf(stderr, "Error setting `%d' for niceness.", n);
    return GO_ON;
}

int frontend(const option_entry &, const option_records &r, const char *) {
    r.info->frontend = stdout;
    return GO_ON;
}

int frontend_file(const option_entry &, const option_records &r, const char *arg) {
    // A file that cannot be opened leaves the run in console mode.
    r.info->frontend = fopen(arg, "w");
    return GO_ON;
}

int help(const option_entry &, const option_records &, const char *) {
    print_usage(stdout);
    return 0;
}

int version(const option_entry &, const option_records &, const char *) {
    if (print_version(stdout) == 0) return 0;
    fprintf(stderr, "Unable to write the versions to standard output: %s\n", strerror(errno));
    return 1;
}

using S = convert_settings;
using I = oggmux_info;
using E = entry_state;

const option_entry entries[] = {
    {"output", 'o', arg::file, output},
    {"skeleton", 'k', arg::none, set<&I::with_skeleton, 1>},
    {"no-skeleton", 0, arg::none, set<&I::with_skeleton, 0>},
    {"seek-index", 0, arg::none, set<&I::with_seek_index, 1>},
    {"index-interval", 0, arg::value, whole<&I::index_interval>},
    {"theora-index-reserve", 0, arg::value, count<&I::theora_index_reserve, digits::leading>,
     "Only values from 0 to 2147483647 are valid for the theora index reserve.\n", 0, INT_MAX},
    {"vorbis-index-reserve", 0, arg::value, count<&I::vorbis_index_reserve, digits::leading>,
     "Only values from 0 to 2147483647 are valid for the vorbis index reserve.\n", 0, INT_MAX},
    {"kate-index-reserve", 0, arg::value, count<&I::kate_index_reserve, digits::leading>,
     "Only values from 0 to 2147483647 are valid for the kate index reserve.\n", 0, INT_MAX},
    {"starttime", 's', arg::value, finite<&S::start_time>,
     "Only finite values are valid for start time.\n"},
    {"endtime", 'e', arg::value, finite<&S::end_time>,
     "Only finite values are valid for end time.\n"},
    {"preset", 'p', arg::preset, preset},
    {"format", 'f', arg::value, input_format},
    {"inputfps", 0, arg::value, frame_rate<&S::force_input_fps>,
     "Only values above 0 and up to 1000 are valid for the input frame rate.\n"},
    {"audiostream", 0, arg::value, whole<&S::audiostream>},
    {"videostream", 0, arg::value, whole<&S::videostream>},
    {"nosync", 0, arg::none, set<&S::sync, 0>},
    {"deinterlace", 0, arg::none, set<&S::deinterlace, 1>},
    {"width", 'x', arg::value, whole<&S::picture_width>},
    {"height", 'y', arg::value, whole<&S::picture_height>},
    {"max_size", 0, arg::value, max_size},
    {"aspect", 0, arg::value, aspect<&S::frame_aspect>, "Incorrect aspect ratio specification.\n"},
    {"pixel-aspect", 0, arg::value, aspect<&S::pixel_aspect>,
     "Incorrect pixel aspect ratio specification.\n"},
    {"framerate", 'F', arg::value, frame_rate<&S::framerate>,
     "Only values above 0 and up to 1000 are valid for the frame rate.\n"},
    {"croptop", 0, arg::value, crop<&S::crop_top>, "top"},
    {"cropbottom", 0, arg::value, crop<&S::crop_bottom>, "bottom"},
    {"cropleft", 0, arg::value, crop<&S::crop_left>, "left"},
    {"cropright", 0, arg::value, crop<&S::crop_right>, "right"},
    {"no-upscaling", 0, arg::none, set<&S::no_upscaling, 1>},
    {"videoquality", 'v', arg::value, video_quality},
    {"videobitrate", 'V', arg::value, video_bitrate},
    {"soft-target", 0, arg::none, set<&S::soft_target, 1>},
    {"two-pass", 0, arg::none, twopass<3>},
    {"first-pass", 0, arg::file, twopass<1>},
    {"second-pass", 0, arg::file, twopass<2>},
    {"optimize", 0, arg::none, set<&I::speed_level, 0>},
    {"speedlevel", 0, arg::value, whole<&I::speed_level>},
    {"keyint", 'K', arg::value, whole<&S::keyint>,
     "Only values from 1 to 2147483647 are valid for keyframe interval.\n", 1, INT_MAX},
    {"buf-delay", 'd', arg::value, whole<&S::buf_delay>},
    {"pp", 0, arg::value, postprocessing},
    {"contrast", 'C', arg::value, finite<&S::video_contrast>,
     "Only finite values are valid for contrast.\n"},
    {"brightness", 'B', arg::value, finite<&S::video_bright>,
     "Only finite values are valid for brightness.\n"},
    {"gamma", 'G', arg::value, finite<&S::video_gamma>,
     "Only finite values are valid for gamma.\n"},
    {"saturation", 'Z', arg::value, finite<&S::video_saturation>,
     "Only finite values are valid for saturation.\n"},
    {"audioquality", 'a', arg::value, audio_quality},
    {"audiobitrate", 'A', arg::value, audio_bitrate},
    {"channels", 'c', arg::value, channels},
    {"samplerate", 'H', arg::value, whole<&S::sample_rate>,
     "Only values from 1 to 1000000 Hz are valid for the sample rate.\n", 1, 1000000},
    {"noaudio", 0, arg::none, set<&S::disable_audio, 1>},
    {"nosound", 0, arg::none, set<&S::disable_audio, 1>},
    {"novideo", 0, arg::none, set<&S::disable_video, 1>},
    {"subtitles", 0, arg::file, subtitle_file},
    {"subtitles-encoding", 0, arg::encoding, subtitle_encoding},
    {"subtitles-language", 0, arg::value, subtitle_label<set_subtitle_language>,
     "WARNING - language is limited to 15 characters, and will be truncated\n"},
    {"subtitles-category", 0, arg::value, subtitle_label<set_subtitle_category>,
     "WARNING - category is limited to 15 characters, and will be truncated\n"},
    {"subtitles-ignore-non-utf8", 0, arg::none, set<&S::ignore_non_utf8, 1>},
    {"nosubtitles", 0, arg::none, set<&S::disable_subtitles, 1>},
    // The index is the key's in metadata.cpp's table.
    {"artist", 0, arg::value, tag<0>},
    {"title", 0, arg::value, tag<1>},
    {"date", 0, arg::value, tag<2>},
    {"location", 0, arg::value, tag<3>},
    {"organization", 0, arg::value, tag<4>},
    {"copyright", 0, arg::value, tag<5>},
    {"license", 0, arg::value, tag<6>},
    {"contact", 0, arg::value, tag<7>},
    {"source-hash", 0, arg::value, tag<8>},
    {"nometadata", 0, arg::none, set<&S::disable_metadata, 1>},
    {"no-oshash", 0, arg::none, no_oshash},
    {"nice", 'N', arg::value, niceness},
    {"pid", 'P', arg::file, copy<&E::pidfile_name>},
    {"frontend", 0, arg::none, frontend},
    {"frontendfile", 0, arg::file, frontend_file},
    {"info", 0, arg::none, set<&E::info_mode, 1>},
    {"threads", 0, arg::value, count<&I::threads, digits::only>,
     "Only values from 0 to 1024 are valid for threads.\n", 0, 1024},
    {"plan", 0, arg::file, copy<&E::plan_name>},
    {"part", 0, arg::value, part_spec},
    {"join", 0, arg::none, set<&E::join_mode, 1>},
    {"help", 'h', arg::optional, help},
    // Takes a value and does nothing with it, as the manual page says.
    {nullptr, 'D', arg::value, ignore},
    {"quiet", 'q', arg::none, set<&I::quiet, 1>},
    {"version", 0, arg::none, version},
    {"no-autorotate", 0, arg::none, set<&S::no_autorotate, 1>},
    {"no-tonemap", 0, arg::none, set<&S::no_tonemap, 1>},
    {nullptr, 0, arg::none, nullptr},
};

// getopt_long returns the letter of an option that has one, and this plus the entry's index for
// one that has none.
constexpr int FIRST_LONG_CODE = 256;
constexpr int ENTRY_COUNT = static_cast<int>(sizeof entries / sizeof entries[0]) - 1;

int getopt_has_arg(option_argument a) {
    return a == arg::none       ? no_argument
           : a == arg::optional ? optional_argument
                                : required_argument;
}

struct getopt_tables {
    std::string letters;
    std::vector<option> longs;
};

const getopt_tables &tables() {
    static const getopt_tables t = [] {
        getopt_tables built;
        for (int i = 0; i < ENTRY_COUNT; ++i) {
            const option_entry &e = entries[i];
            const int has_arg = getopt_has_arg(e.argument);
            if (e.letter) {
                built.letters += e.letter;
                if (has_arg == required_argument) built.letters += ":";
                if (has_arg == optional_argument) built.letters += "::";
            }
            if (e.name)
                built.longs.push_back(
                    {e.name, has_arg, nullptr, e.letter ? e.letter : FIRST_LONG_CODE + i});
        }
        built.longs.push_back({nullptr, 0, nullptr, 0});
        return built;
    }();
    return t;
}

// The entry of what getopt_long returned; null for an option it has already reported.
const option_entry *entry_of(int code) {
    if (code >= FIRST_LONG_CODE)
        return code - FIRST_LONG_CODE < ENTRY_COUNT ? &entries[code - FIRST_LONG_CODE] : nullptr;
    for (int i = 0; i < ENTRY_COUNT; ++i)
        if (entries[i].letter == code) return &entries[i];
    return nullptr;
}

}  // namespace

const option_entry *option_entries() {
    return entries;
}

const char *option_letters() {
    return tables().letters.c_str();
}

const option *option_table() {
    return tables().longs.data();
}

namespace {

// A number too large for an int saturates rather than wrapping to an unrelated value.
int saturated_int(long v) {
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

}  // namespace

AVRational parse_rational(const char *text) {
    AVRational r{-1, 1};
    const char *sep = strchr(text, ':');
    if (!sep) sep = strchr(text, '/');
    if (sep) {
        char *end;
        r.num = saturated_int(strtol(text, &end, 10));
        // Text after the number ("16 :9") leaves the denominator at 1; no number at all
        // ("x:3") is no numerator, but the denominator is still read.
        if (end == sep || end == text) r.den = saturated_int(strtol(sep + 1, nullptr, 10));
        if (r.num <= 0) r.num = -1;
        if (r.den <= 0) r.den = 1;
    } else if (strchr(text, '.')) {
        const double value = strtod(text, nullptr);
        // Out-of-range doubles have no int64 value; those (and NaN) give the "none" numerator.
        if (!(fabs(value) < 1e14)) return r;
        av_reduce(&r.num, &r.den, static_cast<int64_t>(value * 10000), 10000, 1048576);
    } else {
        r.num = saturated_int(strtol(text, nullptr, 10));
    }
    return r;
}

int check_crop(const char *side, const char *text) {
    const int n = atoi(text);
    if (n < 0) {
        fprintf(stderr, "Incorrect crop size `%s'.\n", side);
        return -1;
    }
    if (n % 2) {
        fprintf(stderr, "Crop size `%s' must be a multiple of 2.\n", side);
        return -1;
    }
    return n;
}

namespace {

std::string output_options;

// Options that change nothing in the output file: where it goes, how the run reports and how
// many threads it uses, and the steps of a run over many machines.
bool changes_output(const option_entry &e) {
    static const char *const run_only[] = {"output", "frontend", "frontendfile", "info", "threads",
                                           "help",   "quiet",    "version",      "nice", "pid",
                                           "plan",   "part",     "join"};
    if (!e.name) return false;
    for (const char *name : run_only)
        if (strcmp(e.name, name) == 0) return false;
    return true;
}

}  // namespace

const std::string &output_options_text() {
    return output_options;
}

int parse_options(int argc, char **argv, convert_settings *settings, oggmux_info *info,
                  entry_state *entry, int *first_arg) {
    *first_arg = argc;
    output_options.clear();
    if (argc < 2) {
        print_usage(stdout);
        return 0;
    }
    optind = 0;  // full reinitialisation of GNU getopt, also after an earlier parse
    const option_records records{settings, info, entry};
    const getopt_tables &t = tables();
    int c;
    while ((c = getopt_long(argc, argv, t.letters.c_str(), t.longs.data(), nullptr)) != -1) {
        // Anything without an entry is an option getopt_long has already reported; it is
        // skipped.
        const option_entry *e = entry_of(c);
        if (e && changes_output(*e)) {
            output_options += e->name;
            if (optarg) output_options.append("=").append(optarg);
            output_options += '\n';
        }
        const int status = e ? e->apply(*e, records, optarg) : GO_ON;
        if (status >= 0) return status;
    }
    *first_arg = optind;
    return -1;
}
