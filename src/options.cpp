// SPDX-License-Identifier: GPL-2.0-or-later
#include "options.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "metadata.h"
#include "presets.h"
#include "subtitles.h"
#include "usage.h"

namespace {

// Codes of the long options that have no short letter; getopt_long returns them as values.
enum long_code {
    // Numbering starts at 256, above any character code, so a long-only option cannot collide with
    // a short letter in the shared switch of apply_option.
    OPT_NO_SKELETON = 256,
    OPT_SEEK_INDEX,
    OPT_INDEX_INTERVAL,
    OPT_THEORA_INDEX_RESERVE,
    OPT_VORBIS_INDEX_RESERVE,
    OPT_KATE_INDEX_RESERVE,
    OPT_INPUTFPS,
    OPT_AUDIOSTREAM,
    OPT_VIDEOSTREAM,
    OPT_NOSYNC,
    OPT_DEINTERLACE,
    OPT_MAX_SIZE,
    OPT_ASPECT,
    OPT_PIXEL_ASPECT,
    OPT_CROPTOP,
    OPT_CROPBOTTOM,
    OPT_CROPLEFT,
    OPT_CROPRIGHT,
    OPT_NO_UPSCALING,
    OPT_SOFT_TARGET,
    OPT_TWO_PASS,
    OPT_FIRST_PASS,
    OPT_SECOND_PASS,
    OPT_OPTIMIZE,
    OPT_SPEEDLEVEL,
    OPT_PP,
    OPT_NOAUDIO,
    OPT_NOVIDEO,
    OPT_SUBTITLES,
    OPT_SUBTITLES_ENCODING,
    OPT_SUBTITLES_LANGUAGE,
    OPT_SUBTITLES_CATEGORY,
    OPT_SUBTITLES_IGNORE_NON_UTF8,
    OPT_NOSUBTITLES,
    OPT_NOMETADATA,
    OPT_NO_OSHASH,
    OPT_FRONTEND,
    OPT_FRONTENDFILE,
    OPT_INFO,
    OPT_VERSION,
    OPT_NO_AUTOROTATE,
    OPT_NO_TONEMAP,
    OPT_THREADS,
    OPT_METADATA,  // OPT_METADATA + i is the metadata option with key index i
};

// One colon marks a required argument, two an optional one that must be attached to the letter.
// Each letter here must have a case in apply_option. D has no entry in the long table: it takes an
// argument, and its case ignores it.
const char short_options[] = "o:ks:e:p:f:F:x:y:v:V:K:d:C:B:G:Z:a:A:c:H:N:P:h::D:q";

// The third field is null throughout, so getopt_long returns the fourth one, and a long name lands
// in the same case as its short letter. For the metadata names the offset is the key index handed
// to add_metadata_option: "date" returns OPT_METADATA + 2 and arrives there as 2, so these offsets
// must stay in step with the key order. getopt_long also accepts unambiguous abbreviations, so a
// new name can make a shortened form that used to work ambiguous.
const option long_options[] = {
    {"output", required_argument, nullptr, 'o'},
    {"skeleton", no_argument, nullptr, 'k'},
    {"no-skeleton", no_argument, nullptr, OPT_NO_SKELETON},
    {"seek-index", no_argument, nullptr, OPT_SEEK_INDEX},
    {"index-interval", required_argument, nullptr, OPT_INDEX_INTERVAL},
    {"theora-index-reserve", required_argument, nullptr, OPT_THEORA_INDEX_RESERVE},
    {"vorbis-index-reserve", required_argument, nullptr, OPT_VORBIS_INDEX_RESERVE},
    {"kate-index-reserve", required_argument, nullptr, OPT_KATE_INDEX_RESERVE},
    {"starttime", required_argument, nullptr, 's'},
    {"endtime", required_argument, nullptr, 'e'},
    {"preset", required_argument, nullptr, 'p'},
    {"format", required_argument, nullptr, 'f'},
    {"inputfps", required_argument, nullptr, OPT_INPUTFPS},
    {"audiostream", required_argument, nullptr, OPT_AUDIOSTREAM},
    {"videostream", required_argument, nullptr, OPT_VIDEOSTREAM},
    {"nosync", no_argument, nullptr, OPT_NOSYNC},
    {"deinterlace", no_argument, nullptr, OPT_DEINTERLACE},
    {"width", required_argument, nullptr, 'x'},
    {"height", required_argument, nullptr, 'y'},
    {"max_size", required_argument, nullptr, OPT_MAX_SIZE},
    {"aspect", required_argument, nullptr, OPT_ASPECT},
    {"pixel-aspect", required_argument, nullptr, OPT_PIXEL_ASPECT},
    {"framerate", required_argument, nullptr, 'F'},
    {"croptop", required_argument, nullptr, OPT_CROPTOP},
    {"cropbottom", required_argument, nullptr, OPT_CROPBOTTOM},
    {"cropleft", required_argument, nullptr, OPT_CROPLEFT},
    {"cropright", required_argument, nullptr, OPT_CROPRIGHT},
    {"no-upscaling", no_argument, nullptr, OPT_NO_UPSCALING},
    {"videoquality", required_argument, nullptr, 'v'},
    {"videobitrate", required_argument, nullptr, 'V'},
    {"soft-target", no_argument, nullptr, OPT_SOFT_TARGET},
    {"two-pass", no_argument, nullptr, OPT_TWO_PASS},
    {"first-pass", required_argument, nullptr, OPT_FIRST_PASS},
    {"second-pass", required_argument, nullptr, OPT_SECOND_PASS},
    {"optimize", no_argument, nullptr, OPT_OPTIMIZE},
    {"speedlevel", required_argument, nullptr, OPT_SPEEDLEVEL},
    {"keyint", required_argument, nullptr, 'K'},
    {"buf-delay", required_argument, nullptr, 'd'},
    {"pp", required_argument, nullptr, OPT_PP},
    {"contrast", required_argument, nullptr, 'C'},
    {"brightness", required_argument, nullptr, 'B'},
    {"gamma", required_argument, nullptr, 'G'},
    {"saturation", required_argument, nullptr, 'Z'},
    {"audioquality", required_argument, nullptr, 'a'},
    {"audiobitrate", required_argument, nullptr, 'A'},
    {"channels", required_argument, nullptr, 'c'},
    {"samplerate", required_argument, nullptr, 'H'},
    {"noaudio", no_argument, nullptr, OPT_NOAUDIO},
    {"nosound", no_argument, nullptr, OPT_NOAUDIO},
    {"novideo", no_argument, nullptr, OPT_NOVIDEO},
    {"subtitles", required_argument, nullptr, OPT_SUBTITLES},
    {"subtitles-encoding", required_argument, nullptr, OPT_SUBTITLES_ENCODING},
    {"subtitles-language", required_argument, nullptr, OPT_SUBTITLES_LANGUAGE},
    {"subtitles-category", required_argument, nullptr, OPT_SUBTITLES_CATEGORY},
    {"subtitles-ignore-non-utf8", no_argument, nullptr, OPT_SUBTITLES_IGNORE_NON_UTF8},
    {"nosubtitles", no_argument, nullptr, OPT_NOSUBTITLES},
    {"artist", required_argument, nullptr, OPT_METADATA + 0},
    {"title", required_argument, nullptr, OPT_METADATA + 1},
    {"date", required_argument, nullptr, OPT_METADATA + 2},
    {"location", required_argument, nullptr, OPT_METADATA + 3},
    {"organization", required_argument, nullptr, OPT_METADATA + 4},
    {"copyright", required_argument, nullptr, OPT_METADATA + 5},
    {"license", required_argument, nullptr, OPT_METADATA + 6},
    {"contact", required_argument, nullptr, OPT_METADATA + 7},
    {"source-hash", required_argument, nullptr, OPT_METADATA + 8},
    {"nometadata", no_argument, nullptr, OPT_NOMETADATA},
    {"no-oshash", no_argument, nullptr, OPT_NO_OSHASH},
    {"nice", required_argument, nullptr, 'N'},
    {"pid", required_argument, nullptr, 'P'},
    {"frontend", no_argument, nullptr, OPT_FRONTEND},
    {"frontendfile", required_argument, nullptr, OPT_FRONTENDFILE},
    {"info", no_argument, nullptr, OPT_INFO},
    {"threads", required_argument, nullptr, OPT_THREADS},
    {"help", optional_argument, nullptr, 'h'},
    {"quiet", no_argument, nullptr, 'q'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"no-autorotate", no_argument, nullptr, OPT_NO_AUTOROTATE},
    {"no-tonemap", no_argument, nullptr, OPT_NO_TONEMAP},
    {nullptr, 0, nullptr, 0},
};

// Returning the exit status lets a check print its message and end the parse in a single return
// statement.
int refuse(const char *message) {
    fputs(message, stderr);
    return 1;
}

// A rate in bit/s from a value in kbit/s, already rounded or truncated; huge values saturate
// instead of overflowing the int field.
int bits_per_second(double rate) {
    // The comparison has to come before the cast, because converting a double outside the int
    // range is undefined. 3000000 kbit/s arrives as 3e9 and becomes 2147483647. Both callers have
    // already refused NaN and rates that are not positive.
    return rate >= INT_MAX ? INT_MAX : static_cast<int>(rate);
}

void copy_text(char *dst, size_t size, const char *src) {
    // Passing src through "%s" keeps percent signs in a file name literal. At most size - 1
    // characters are copied, followed by the terminator.
    snprintf(dst, size, "%s", src);
}

// Opens the data file of a two-pass option; the last option given wins and an earlier file stays
// open unused.
int open_twopass(oggmux_info *info, int mode, const char *file) {
    FILE *f;
    // Mode 1 writes the data of a first pass, mode 2 reads it back for a second, and mode 3 keeps
    // it in a temporary file of the run's own.
    if (mode == 1) {
        // Not truncated yet: the run does that once it knows the file is not the input.
        const int fd = open(file, O_WRONLY | O_CREAT, 0666);
        // Unlike fopen, fdopen does not truncate in mode "wb", so the contents survive this step.
        // Using fopen here would empty an existing file at once.
        f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
        // When fdopen fails it has not taken over the descriptor, which would otherwise leak.
        if (!f && fd >= 0) close(fd);
    } else {
        // tmpfile opens for both writing and reading, and the file disappears when it is closed.
        f = mode == 3 ? tmpfile() : fopen(file, "rb");
    }
    if (!f) {
        // Mode 3 is called with a null name, so it needs a message of its own that does not print
        // file.
        if (mode == 3) return refuse("Unable to open temporary file for twopass data\n");
        fprintf(stderr, "Unable to open '%s' for twopass data\n", file);
        return 1;
    }
    // Both fields are set together and only after a successful open, so a failure leaves the
    // earlier pair untouched.
    info->twopass = mode;
    info->twopass_file = f;
    return -1;
}

// A real value that must be finite: NaN or an infinity as a colour correction gives every pixel
// the same value, and as a start or end time cuts nothing or everything without a word.
int finite_value(const char *arg, const char *name, double *field) {
    // atof accepts "nan" and "inf" as words and turns an overflow such as 1e999 into infinity. The
    // test below catches all three, and the field is written only once it has passed.
    const double v = atof(arg);
    if (!std::isfinite(v)) {
        fprintf(stderr, "Only finite values are valid for %s.\n", name);
        return 1;
    }
    *field = v;
    return -1;
}

// An aspect ratio: both terms positive. A denominator written as 0 or as no number would
// otherwise be taken as 1 (16:0 a 16:1 picture), and text without a number as no ratio at all.
int aspect_value(const char *arg, const char *message, AVRational *field) {
    const AVRational r = parse_rational(arg);
    // parse_rational gives a numerator that is not positive when it finds none, so "x:3" already
    // fails here.
    bool valid = r.num > 0 && r.den > 0;
    // The separator is looked for in the same order as in parse_rational, colon before slash, so
    // both functions split the text at the same place.
    const char *sep = strchr(arg, ':');
    if (!sep) sep = strchr(arg, '/');
    if (valid && sep) {
        char *end;
        // The denominator is read a second time because parse_rational has already replaced a bad
        // one with 1. For "16:0" it returns 16/1, which looks valid, while the 0 read here gets
        // the text refused. For "16:" no digits are consumed, so end stays at sep + 1 and that is
        // refused too.
        const long den = strtol(sep + 1, &end, 10);
        valid = end != sep + 1 && den > 0;
    }
    if (!valid) return refuse(message);
    *field = r;
    return -1;
}

// A bounding box: "WxH" or one size for both, each above 0; a box of no pixels fits no picture.
int max_size_value(const char *arg, convert_settings *s) {
    int w, h;
    // "640x480" fills both numbers. "640" fills only the first, so the count is 1 and atoi then
    // sets both to 640. Text without a number gives 0 and is refused below.
    if (sscanf(arg, "%dx%d", &w, &h) != 2) w = h = atoi(arg);
    if (w <= 0 || h <= 0)
        return refuse("Only sizes above 0 (WxH or N) are valid for the bounding box.\n");
    s->max_size_width = w;
    s->max_size_height = h;
    return -1;
}

// A frame rate no player keeps up with would have every picture repeated thousands of times, for
// hours; zero, negative and unreadable rates mean nothing.
int frame_rate_value(const char *arg, const char *name, AVRational *field) {
    const AVRational rate = parse_rational(arg);
    // The sign tests come first so that av_cmp_q is given a proper positive fraction. The
    // comparison works on the fractions themselves: 1000 passes, 1001 does not, and 30000/1001 is
    // kept exactly as written.
    if (rate.num <= 0 || rate.den <= 0 || av_cmp_q(rate, AVRational{1000, 1}) > 0) {
        fprintf(stderr, "Only values above 0 and up to 1000 are valid for the %s.\n", name);
        return 1;
    }
    *field = rate;
    return -1;
}

// A keyframe index reserve in bytes: a value beyond the int range would wrap into a huge or a
// negative reserve.
int index_reserve(const char *arg, const char *stream, int *field) {
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would get
    // a good value refused.
    errno = 0;
    const long long n = strtoll(arg, nullptr, 10);
    // The value is checked while still a long long: 3000000000 fits there, exceeds INT_MAX and is
    // refused before the cast could change it.
    if (errno == ERANGE || n < 0 || n > INT_MAX) {
        fprintf(stderr, "Only values from 0 to 2147483647 are valid for the %s index reserve.\n",
                stream);
        return 1;
    }
    *field = static_cast<int>(n);
    return -1;
}

void set_niceness(const char *arg) {
    const int n = atoi(arg);
    // Zero would change nothing, and text that is not a number also reads as 0, so both skip the
    // call.
    if (n == 0) return;
    // nice() may return -1 as a valid new value; only errno tells a refusal.
    errno = 0;
    // A refusal is only reported. The function returns nothing, so the parse goes on at the old
    // priority.
    if (nice(n) == -1 && errno != 0) fprintf(stderr, "Error setting `%d' for niceness.", n);
}

// Applies one option; returns -1 to go on, or an exit status.
int apply_option(int c, const char *arg, convert_settings *s, oggmux_info *info,
                 entry_state *entry) {
    // Cases that end in break reach the -1 at the bottom, while cases that return a helper's
    // result pass on its -1 or exit status unchanged. arg is null for options declared without an
    // argument, and may be null for 'h', so those cases must not read it.
    switch (c) {
        case 'o':
            copy_text(entry->output_name, sizeof entry->output_name, arg);
            entry->output_given = 1;
            break;
        case 'k':
            info->with_skeleton = 1;
            break;
        case OPT_NO_SKELETON:
            info->with_skeleton = 0;
            break;
        case OPT_SEEK_INDEX:
            info->with_seek_index = 1;
            break;
        case OPT_INDEX_INTERVAL:
            info->index_interval = atoi(arg);
            break;
        case OPT_THEORA_INDEX_RESERVE:
            return index_reserve(arg, "theora", &info->theora_index_reserve);
        case OPT_VORBIS_INDEX_RESERVE:
            return index_reserve(arg, "vorbis", &info->vorbis_index_reserve);
        case OPT_KATE_INDEX_RESERVE:
            return index_reserve(arg, "kate", &info->kate_index_reserve);
        case 's':
            return finite_value(arg, "start time", &s->start_time);
        case 'e':
            return finite_value(arg, "end time", &s->end_time);
        case 'p':
            // The preset works on the records at its place on the command line: what it sets can
            // be overridden by later options and replaces what earlier ones set. Its result is
            // used directly as the status, so it must follow the same convention of -1 to go on.
            return apply_preset(arg, s, info);
        case 'f':
            // FFmpeg no longer has the first video4linux interface; its successor reads the
            // same devices.
            entry->input_format =
                av_find_input_format(strcmp(arg, "video4linux") == 0 ? "video4linux2" : arg);
            break;
        case OPT_INPUTFPS:
            return frame_rate_value(arg, "input frame rate", &s->force_input_fps);
        case OPT_AUDIOSTREAM:
            s->audiostream = atoi(arg);
            break;
        case OPT_VIDEOSTREAM:
            s->videostream = atoi(arg);
            break;
        case OPT_NOSYNC:
            s->sync = 0;
            break;
        case OPT_DEINTERLACE:
            s->deinterlace = 1;
            break;
        case 'x':
            s->picture_width = atoi(arg);
            break;
        case 'y':
            s->picture_height = atoi(arg);
            break;
        case OPT_MAX_SIZE:
            return max_size_value(arg, s);
        case OPT_ASPECT:
            return aspect_value(arg, "Incorrect aspect ratio specification.\n", &s->frame_aspect);
        case OPT_PIXEL_ASPECT:
            return aspect_value(arg, "Incorrect pixel aspect ratio specification.\n",
                                &s->pixel_aspect);
        case 'F':
            return frame_rate_value(arg, "frame rate", &s->framerate);
        case OPT_CROPTOP:
            // check_crop has printed its own message by then. The -1 is stored in the field, but
            // the returned status ends the parse.
            if ((s->crop_top = check_crop("top", arg)) < 0) return 1;
            break;
        case OPT_CROPBOTTOM:
            if ((s->crop_bottom = check_crop("bottom", arg)) < 0) return 1;
            break;
        case OPT_CROPLEFT:
            if ((s->crop_left = check_crop("left", arg)) < 0) return 1;
            break;
        case OPT_CROPRIGHT:
            if ((s->crop_right = check_crop("right", arg)) < 0) return 1;
            break;
        case OPT_NO_UPSCALING:
            s->no_upscaling = 1;
            break;
        case 'v': {
            // The factor maps the user's 0 to 10 onto 0 to 63: 7 gives 44.1, stored as 44, and 10
            // gives 63.
            const double q = rint(atof(arg) * 6.3);
            // The test is negated so that NaN, which fails every comparison, is refused as well.
            // It sees the rounded value, so 10.05 (63.315, rounded to 63) still passes while 10.1
            // (63.63, rounded to 64) does not.
            if (!(q >= 0 && q <= 63))
                return refuse("Only values from 0 to 10 are valid for video quality.\n");
            s->video_quality = static_cast<int>(q);
            break;
        }
        case 'V': {
            // Rounding comes before the test, so a rate below half a bit per second becomes 0 and
            // is refused. 0.5 kbit/s gives 500.
            const double rate = rint(atof(arg) * 1000);
            if (!(rate > 0))
                return refuse("Only positive values are allowed for video bitrate (in kb/s).\n");
            s->video_bitrate = bits_per_second(rate);
            break;
        }
        case OPT_SOFT_TARGET:
            s->soft_target = 1;
            break;
        case OPT_TWO_PASS:
            // Mode 3 does not use the name, hence the null.
            return open_twopass(info, 3, nullptr);
        case OPT_FIRST_PASS:
            return open_twopass(info, 1, arg);
        case OPT_SECOND_PASS:
            return open_twopass(info, 2, arg);
        case OPT_OPTIMIZE:
            // This shares its field with --speedlevel, so whichever of the two comes last on the
            // command line decides.
            info->speed_level = 0;
            break;
        case OPT_SPEEDLEVEL:
            info->speed_level = atoi(arg);
            break;
        case 'K':
            s->keyint = atoi(arg);
            // Text without a number reads as 0 and is refused here along with zero and negative
            // values.
            if (s->keyint < 1)
                return refuse(
                    "Only values from 1 to 2147483647 are valid for keyframe interval.\n");
            break;
        case 'd':
            s->buf_delay = atoi(arg);
            break;
        case OPT_PP:
            // The listing goes to standard output and is flushed at once. It ends the parse with
            // status 1, whereas the general help returns 0.
            if (strcmp(arg, "help") == 0) {
                fputs(pp_help, stdout);
                fflush(stdout);
                return 1;
            }
            // The bound leaves room for 254 characters and the terminator, so pp_mode must hold at
            // least 255 bytes.
            snprintf(s->pp_mode, 255, "%s", arg);
            break;
        case 'C':
            return finite_value(arg, "contrast", &s->video_contrast);
        case 'B':
            return finite_value(arg, "brightness", &s->video_bright);
        case 'G':
            return finite_value(arg, "gamma", &s->video_gamma);
        case 'Z':
            return finite_value(arg, "saturation", &s->video_saturation);
        case 'a': {
            // The bounds apply to the value as float; a double far outside them has no float.
            const double value = atof(arg);
            // A value such as 1e300 would be undefined as a float, so anything of magnitude 100 or
            // more, and NaN itself, becomes NAN and fails the negated test that follows.
            const float q = fabs(value) < 100 ? static_cast<float>(value) : NAN;
            if (!(q >= -2 && q <= 10))
                return refuse("Only values from -2 to 10 are valid for audio quality.\n");
            s->audio_quality = q;
            // Quality and bitrate replace each other. Clearing the bitrate here, and moving the
            // quality outside its accepted range under 'A', makes the last of the two options
            // count: "-a 3 -A 128" ends with a bitrate of 128000 and a quality of -990.
            s->audio_bitrate = 0;
            break;
        }
        case 'A': {
            // This truncates where the video bitrate rounds: 0.0009 becomes 0.9 bit/s and then 0,
            // which is refused, while the same text given for video would become 1.
            const double rate = trunc(atof(arg) * 1000);
            if (!(rate > 0)) return refuse("Only values >0 are valid for audio bitrate.\n");
            s->audio_bitrate = bits_per_second(rate);
            s->audio_quality = -990.0f;
            break;
        }
        case 'c':
            s->channels = atoi(arg);
            if (s->channels < 1) return refuse("You can not have less than one audio channel.\n");
            // The most an Ogg Vorbis stream can carry.
            if (s->channels > 255)
                return refuse("You can not have more than 255 audio channels.\n");
            break;
        case 'H':
            s->sample_rate = atoi(arg);
            // The lower bound also refuses text without a number, which atoi reads as 0.
            if (s->sample_rate <= 0 || s->sample_rate > 1000000)
                return refuse("Only values from 1 to 1000000 Hz are valid for the sample rate.\n");
            break;
        case OPT_NOAUDIO:
            s->disable_audio = 1;
            break;
        case OPT_NOVIDEO:
            s->disable_video = 1;
            break;
        case OPT_SUBTITLES:
            if (set_subtitle_file(s, arg) < 0) return refuse("Out of memory.\n");
            // Reached only once the file has been recorded, so a failed call does not switch Kate
            // output on.
            info->with_kate = 1;
            break;
        case OPT_SUBTITLES_ENCODING:
            // An unknown encoding is reported but does not stop the run, and set_subtitle_encoding
            // is not called for it. The report uses info->frontend as it stands at this moment, so
            // a --frontend given later on the command line does not affect it.
            if (!is_valid_encoding(arg))
                report_unknown_encoding(arg, info->frontend);
            else if (set_subtitle_encoding(s, arg) < 0)
                return refuse("Out of memory.\n");
            break;
        case OPT_SUBTITLES_LANGUAGE:
            // This only warns. The full text is still passed on, and the shortening is left to
            // set_subtitle_language.
            if (strlen(arg) > 15)
                fputs("WARNING - language is limited to 15 characters, and will be truncated\n",
                      stderr);
            if (set_subtitle_language(s, arg) < 0) return refuse("Out of memory.\n");
            break;
        case OPT_SUBTITLES_CATEGORY:
            if (strlen(arg) > 15)
                fputs("WARNING - category is limited to 15 characters, and will be truncated\n",
                      stderr);
            if (set_subtitle_category(s, arg) < 0) return refuse("Out of memory.\n");
            break;
        case OPT_SUBTITLES_IGNORE_NON_UTF8:
            s->ignore_non_utf8 = 1;
            break;
        case OPT_NOSUBTITLES:
            s->disable_subtitles = 1;
            break;
        case OPT_NOMETADATA:
            s->disable_metadata = 1;
            break;
        case OPT_NO_OSHASH:
            s->disable_oshash = 1;
            // Sixteen characters and a terminator are copied, so oshash must hold at least 17
            // bytes.
            strcpy(info->oshash, "0000000000000000");
            break;
        case 'N':
            set_niceness(arg);
            break;
        case 'P':
            copy_text(entry->pidfile_name, sizeof entry->pidfile_name, arg);
            break;
        case OPT_FRONTEND:
            info->frontend = stdout;
            break;
        case OPT_FRONTENDFILE:
            // A file that cannot be opened leaves the run in console mode.
            info->frontend = fopen(arg, "w");
            break;
        case OPT_INFO:
            entry->info_mode = 1;
            break;
        case OPT_THREADS: {
            char *end;
            errno = 0;
            const long n = strtol(arg, &end, 10);
            // The whole argument must be a number: end == arg catches empty text or text without
            // digits, *end catches trailing characters as in "4x", and errno catches overflow.
            // This is stricter than the atoi options, where "4x" reads as 4.
            if (end == arg || *end || errno || n < 0 || n > 1024)
                return refuse("Only values from 0 to 1024 are valid for threads.\n");
            info->threads = static_cast<int>(n);
            break;
        }
        case 'h':
            print_usage(stdout);
            return 0;
        case 'D':
            break;
        case 'q':
            info->quiet = 1;
            break;
        case OPT_VERSION:
            // The message below reports the errno left by print_version, so no other call that may
            // change it can be placed in between.
            if (print_version(stdout) == 0) return 0;
            fprintf(stderr, "Unable to write the versions to standard output: %s\n",
                    strerror(errno));
            return 1;
        case OPT_NO_AUTOROTATE:
            s->no_autorotate = 1;
            break;
        case OPT_NO_TONEMAP:
            s->no_tonemap = 1;
            break;
        default:
            // Metadata options have no cases of their own: "title" returns OPT_METADATA + 1 and is
            // added under index 1. Codes from OPT_METADATA upwards are taken this way, so new
            // enumerators must go before it. The '?' that getopt_long returns for an error is far
            // below the range and falls through.
            if (c >= OPT_METADATA && c < OPT_METADATA + METADATA_OPTION_COUNT)
                add_metadata_option(info, c - OPT_METADATA, arg);
            // Anything else is an option getopt_long has already reported; it is skipped.
            break;
    }
    return -1;
}

}  // namespace

// The tables are local to this source file, so these two accessors are the way to reach them from
// outside. The pointers refer to static data and must not be freed.
const char *option_letters() {
    return short_options;
}

const option *option_table() {
    return long_options;
}

namespace {

// A number too large for an int saturates rather than wrapping to an unrelated value.
int saturated_int(long v) {
    // On platforms where long is wider than int, 3000000000 becomes 2147483647. Where they have
    // the same size, strtol has already clamped the value.
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

}  // namespace

AVRational parse_rational(const char *text) {
    // This is the "none" value, returned as it stands when a decimal is out of range.
    AVRational r{-1, 1};
    const char *sep = strchr(text, ':');
    if (!sep) sep = strchr(text, '/');
    if (sep) {
        char *end;
        // For "16:9" the number stops exactly at the separator, which is the condition for reading
        // 9 as the denominator below.
        r.num = saturated_int(strtol(text, &end, 10));
        // Text after the number ("16 :9") leaves the denominator at 1; no number at all
        // ("x:3") is no numerator, but the denominator is still read.
        if (end == sep || end == text) r.den = saturated_int(strtol(sep + 1, nullptr, 10));
        // Zero and negative numerators are folded into the single value -1, so "0:9" gives -1/9.
        if (r.num <= 0) r.num = -1;
        if (r.den <= 0) r.den = 1;
    } else if (strchr(text, '.')) {
        // The limit of 1e14 tested next leaves room for the factor 10000 further down: the product
        // stays below 1e18, and an int64 reaches about 9.2e18.
        const double value = strtod(text, nullptr);
        // Out-of-range doubles have no int64 value; those (and NaN) give the "none" numerator.
        if (!(fabs(value) < 1e14)) return r;
        // Four decimals are kept and the rest is cut off. "2.35" becomes 23500/10000 and is
        // reduced to 47/20.
        av_reduce(&r.num, &r.den, static_cast<int64_t>(value * 10000), 10000, 1048576);
    } else {
        // Nothing is folded to -1 in this form: "0" gives 0/1 and "-3" gives -3/1. Callers
        // therefore have to test for a numerator that is not positive instead of comparing with
        // -1. Text such as "1e3" has no point, so it lands here and reads as 1.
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
    // Negative values are gone by now, so the remainder is 0 or 1. An odd size is refused, not
    // rounded: 7 fails and 8 passes.
    if (n % 2) {
        fprintf(stderr, "Crop size `%s' must be a multiple of 2.\n", side);
        return -1;
    }
    return n;
}

int parse_options(int argc, char **argv, convert_settings *settings, oggmux_info *info,
                  entry_state *entry, int *first_arg) {
    *first_arg = argc;
    // *first_arg already holds argc here, so on this return and on an early stop in the loop the
    // caller sees no remaining arguments.
    if (argc < 2) {
        print_usage(stdout);
        return 0;
    }
    optind = 0;  // full reinitialisation of GNU getopt, also after an earlier parse
    int c;
    // GNU getopt reorders argv while scanning, so "prog a.avi -o b.ogv" ends as "prog -o b.ogv
    // a.avi" with optind at 3, the index of a.avi. Both are final only when the loop has run to
    // its end.
    while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        // optarg is a global that the next getopt_long call overwrites, so it is handed over at
        // once.
        const int status = apply_option(c, optarg, settings, info, entry);
        // The first status of 0 or more stops the parse. Options before it have already changed
        // the records, and those after it are not looked at.
        if (status >= 0) return status;
    }
    *first_arg = optind;
    return -1;
}
