// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/options.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e.h"
#include "cli/presets.h"
#include "subtitles/subtitles.h"
#include "cli/usage.h"

namespace {

// One in-process parse with fresh records, standard output and standard error captured.
struct parsed {
    // Owned by this object: the destructor first releases the subtitle streams that hang off it
    // and then the record itself. Tests may read it only while the parsed object lives.
    convert_settings *s = convert_settings_new();
    oggmux_info info{};
    entry_state entry{};
    // What parse_options returned: -1 when the command line was read to its end and the program
    // should go on, otherwise the exit status to stop with, 0 after help and 1 after a refusal.
    int status = 0;
    std::vector<std::string> rest;  // the non-option arguments, in order
    // Everything written while parse_options ran. Tests compare these whole, so text on the wrong
    // channel shows up as a difference in both.
    std::string out, err;
    // Kept alive like a real argv: subtitle file names point into it.
    std::vector<std::string> args;

    // Takes the arguments without the program name. The records are initialised first, then the
    // parse runs between the start and the end of the capture, and what is left over is collected
    // last. The capture is over when the constructor returns, so several objects can be built one
    // after the other in a test.
    explicit parsed(std::vector<std::string> arguments) : args(std::move(arguments)) {
        init_info(&info);
        // Both comment records have to be valid before the parse, because the metadata options
        // append to them, and the destructor clears them even when no tag was added.
        th_comment_init(&info.tc);
        vorbis_comment_init(&info.vc);
        // Not the "no hash" text, so that --no-oshash shows its effect.
        strcpy(info.oshash, "0123456789abcdef");
        // getopt takes element 0 as the program name and starts its messages with it, which is
        // where the "ogvmill: option ..." texts in the abbreviation test come from. The insertion
        // must come before the pointers below are taken, since it moves the strings and may
        // reallocate the vector.
        args.insert(args.begin(), "ogvmill");
        std::vector<char *> argv;
        // The pointers lead into the strings of args, so neither args nor its elements may change
        // from here on.
        for (std::string &a : args) argv.push_back(&a[0]);
        // argv ends with a null pointer as in main, but the count passed to the parser is
        // args.size(), which leaves it out.
        argv.push_back(nullptr);
        int first = -1;
        // Google Test allows one capture per stream at a time, so nothing called between here and
        // the matching GetCaptured calls may start another.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        status =
            parse_options(static_cast<int>(args.size()), argv.data(), s, &info, &entry, &first);
        // The capture works on the file descriptor, so text still held in the stdio buffer must be
        // written out before the captured text is read back.
        fflush(stdout);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        // Reads argv and not args: getopt reorders the pointer array so that the non-option
        // arguments stand at its end, while args keeps the order of the command line. With "a.avi
        // -o x.ogv b.avi" the loop collects a.avi and b.avi.
        for (int i = first; i < static_cast<int>(args.size()); ++i) rest.push_back(argv[i]);
    }
    // Releases what the options may have opened or allocated. The parse leaves these files open
    // for the conversion that would follow, and here there is none.
    ~parsed() {
        if (info.twopass_file) fclose(info.twopass_file);
        // With --frontend this is stdout itself, which must stay open for the tests that follow. A
        // file opened by --frontendfile is closed, and null means that there is no frontend.
        if (info.frontend && info.frontend != stdout) fclose(info.frontend);
        th_comment_clear(&info.tc);
        vorbis_comment_clear(&info.vc);
        free_subtitle_streams(s);
        free(s);
    }
    // Copies the tags in the order in which they were added. The braces select the vector's
    // iterator-range constructor, as a char** cannot turn into a string, and each C string of the
    // range becomes one element.
    std::vector<std::string> theora_tags() const {
        return {info.tc.user_comments, info.tc.user_comments + info.tc.comments};
    }
    std::vector<std::string> vorbis_tags() const {
        return {info.vc.user_comments, info.vc.user_comments + info.vc.comments};
    }
};

std::string presets_text() {
    return e2e::printed(print_presets);
}

std::string usage_text() {
    return e2e::printed(print_usage);
}

// One command line that must parse to the end, and the expectations on its result. The check runs
// while the parsed object is alive, so it may follow pointers into the arguments.
struct accepted_case {
    std::vector<std::string> args;
    std::function<void(const parsed &)> check;
};

// Each row gets a fresh parse, so no row sees values left by another. The expected video qualities
// fit the 0 to 10 scale stretched to 0 to 63 and rounded: 6 * 6.3 = 37.8 gives 38 and 7 * 6.3 =
// 44.1 gives 44. Bitrates are given in kb/s and stored in bit/s, and 1e12 is held at the largest
// int instead of wrapping.
TEST(Options, AcceptedValues) {
    const accepted_case cases[] = {
        {{"-v", "6"}, [](const parsed &p) { EXPECT_EQ(p.s->video_quality, 38); }},
        {{"-v", "10"}, [](const parsed &p) { EXPECT_EQ(p.s->video_quality, 63); }},
        {{"-v", "0"}, [](const parsed &p) { EXPECT_EQ(p.s->video_quality, 0); }},
        {{"--videoquality=7"}, [](const parsed &p) { EXPECT_EQ(p.s->video_quality, 44); }},
        {{"-V", "0.5"}, [](const parsed &p) { EXPECT_EQ(p.s->video_bitrate, 500); }},
        {{"-V", "1e12"}, [](const parsed &p) { EXPECT_EQ(p.s->video_bitrate, 2147483647); }},
        {{"-A", "128"},
         [](const parsed &p) {
             // 128 kb/s is stored as 128000 bit/s, and giving a bitrate also replaces the quality.
             // The next two rows give both options in either order: the one that comes last
             // decides.
             EXPECT_EQ(p.s->audio_bitrate, 128000);
             EXPECT_EQ(p.s->audio_quality, -990.0f);
         }},
        {{"-A", "128", "-a", "3"},
         [](const parsed &p) {
             // The later -a sets the bitrate back to 0, so that the two ways of steering the audio
             // encoder are not both in force.
             EXPECT_EQ(p.s->audio_bitrate, 0);
             EXPECT_EQ(p.s->audio_quality, 3.0f);
         }},
        {{"-a", "3", "--audiobitrate", "128"},
         [](const parsed &p) {
             EXPECT_EQ(p.s->audio_bitrate, 128000);
             EXPECT_EQ(p.s->audio_quality, -990.0f);
         }},
        {{"-a", "-2"}, [](const parsed &p) { EXPECT_EQ(p.s->audio_quality, -2.0f); }},
        {{"-a", "10"}, [](const parsed &p) { EXPECT_EQ(p.s->audio_quality, 10.0f); }},
        {{"-K", "1"}, [](const parsed &p) { EXPECT_EQ(p.s->keyint, 1); }},
        {{"-c", "6", "-H", "22050"},
         [](const parsed &p) {
             EXPECT_EQ(p.s->channels, 6);
             EXPECT_EQ(p.s->sample_rate, 22050);
         }},
        {{"-c", "255", "-H", "1000000"},
         [](const parsed &p) {
             // The upper limits themselves are accepted; 256 channels and 1000001 Hz are among the
             // refusals.
             EXPECT_EQ(p.s->channels, 255);
             EXPECT_EQ(p.s->sample_rate, 1000000);
         }},
        {{"-c", "1", "-H", "1"},
         [](const parsed &p) {
             EXPECT_EQ(p.s->channels, 1);
             EXPECT_EQ(p.s->sample_rate, 1);
         }},
        {{"--max_size", "640x480"},
         [](const parsed &p) {
             EXPECT_EQ(p.s->max_size_width, 640);
             EXPECT_EQ(p.s->max_size_height, 480);
         }},
        {{"--max_size", "640"},
         [](const parsed &p) {
             // A single number is used for both sides of the box.
             EXPECT_EQ(p.s->max_size_width, 640);
             EXPECT_EQ(p.s->max_size_height, 640);
         }},
        {{"--croptop", "4", "--cropbottom", "0", "--cropleft=2", "--cropright", "8"},
         [](const parsed &p) {
             // Zero is a valid crop, and so is an even size. The four values differ so that a
             // mix-up of sides would be noticed.
             EXPECT_EQ(p.s->crop_top, 4);
             EXPECT_EQ(p.s->crop_bottom, 0);
             EXPECT_EQ(p.s->crop_left, 2);
             EXPECT_EQ(p.s->crop_right, 8);
         }},
        {{"--aspect", "4:3", "--pixel-aspect", "1.7777"},
         [](const parsed &p) {
             EXPECT_EQ(p.s->frame_aspect.num, 4);
             EXPECT_EQ(p.s->frame_aspect.den, 3);
             // A decimal becomes a fraction without loss: four digits after the point give 17777
             // over 10000, which cannot be reduced.
             EXPECT_EQ(p.s->pixel_aspect.num, 17777);
             EXPECT_EQ(p.s->pixel_aspect.den, 10000);
         }},
        {{"--inputfps", "1000", "-F", "1:1000"},
         [](const parsed &p) {
             // 1000 is the highest rate taken, and the limit applies to the quotient and not to
             // the numerator: 2000:2 in the next row passes because it is 1000, while 1001:1 is
             // refused. A rate far below one, such as 1:1000, is fine.
             EXPECT_EQ(p.s->force_input_fps.num, 1000);
             EXPECT_EQ(p.s->force_input_fps.den, 1);
             EXPECT_EQ(p.s->framerate.num, 1);
             EXPECT_EQ(p.s->framerate.den, 1000);
         }},
        {{"-F", "2000:2"}, [](const parsed &p) { EXPECT_EQ(p.s->framerate.num, 2000); }},
        {{"--inputfps", "30000/1001", "-F", "25:2"},
         [](const parsed &p) {
             // A slash and a colon separate the two parts equally well.
             EXPECT_EQ(p.s->force_input_fps.num, 30000);
             EXPECT_EQ(p.s->force_input_fps.den, 1001);
             EXPECT_EQ(p.s->framerate.num, 25);
             EXPECT_EQ(p.s->framerate.den, 2);
         }},
        {{"-s", "1.5", "-e", "x", "-x", "320", "-y", "240", "-d", "12"},
         [](const parsed &p) {
             EXPECT_EQ(p.s->start_time, 1.5);
             // Text that is no number reads as 0 and is accepted here, unlike "nan", which the
             // refusals list for the same option.
             EXPECT_EQ(p.s->end_time, 0.0);
             EXPECT_EQ(p.s->picture_width, 320);
             EXPECT_EQ(p.s->picture_height, 240);
             EXPECT_EQ(p.s->buf_delay, 12);
         }},
        {{"-C", "1.2", "-B", "-0.1", "-G", "0.8", "-Z", "0.5"},
         [](const parsed &p) {
             // These are exact comparisons with double literals. They hold because the values keep
             // double precision on their way into the record; 1.2 or 0.8 narrowed to float would
             // no longer be equal.
             EXPECT_EQ(p.s->video_contrast, 1.2);
             EXPECT_EQ(p.s->video_bright, -0.1);
             EXPECT_EQ(p.s->video_gamma, 0.8);
             EXPECT_EQ(p.s->video_saturation, 0.5);
         }},
        {{"--audiostream", "2", "--videostream", "1", "--nosync", "--deinterlace", "--no-upscaling",
          "--soft-target", "--nosound", "--novideo", "--nosubtitles", "--nometadata",
          "--subtitles-ignore-non-utf8"},
         [](const parsed &p) {
             EXPECT_EQ(p.s->audiostream, 2);
             EXPECT_EQ(p.s->videostream, 1);
             // --nosync is the one switch in this row that clears a field; the others set theirs
             // to 1.
             EXPECT_EQ(p.s->sync, 0);
             EXPECT_EQ(p.s->deinterlace, 1);
             EXPECT_EQ(p.s->no_upscaling, 1);
             EXPECT_EQ(p.s->soft_target, 1);
             EXPECT_EQ(p.s->disable_audio, 1);
             EXPECT_EQ(p.s->disable_video, 1);
             EXPECT_EQ(p.s->disable_subtitles, 1);
             EXPECT_EQ(p.s->disable_metadata, 1);
             EXPECT_EQ(p.s->ignore_non_utf8, 1);
         }},
        {{"--no-skeleton", "--seek-index", "--index-interval", "500", "--theora-index-reserve",
          "100", "--vorbis-index-reserve", "200", "--kate-index-reserve", "300"},
         [](const parsed &p) {
             // Asking for a seek index after --no-skeleton does not turn the skeleton back on, as
             // the two settings are kept apart. The three reserves have different values so that
             // one stored in a neighbour's field would show.
             EXPECT_EQ(p.info.with_skeleton, 0);
             EXPECT_EQ(p.info.with_seek_index, 1);
             EXPECT_EQ(p.info.index_interval, 500);
             EXPECT_EQ(p.info.theora_index_reserve, 100);
             EXPECT_EQ(p.info.vorbis_index_reserve, 200);
             EXPECT_EQ(p.info.kate_index_reserve, 300);
         }},
        {{"--no-skeleton", "-k"}, [](const parsed &p) { EXPECT_EQ(p.info.with_skeleton, 1); }},
        {{"--speedlevel", "2"}, [](const parsed &p) { EXPECT_EQ(p.info.speed_level, 2); }},
        {{"--speedlevel", "2", "--optimize"},
         [](const parsed &p) { EXPECT_EQ(p.info.speed_level, 0); }},
        {{"--no-oshash"},
         [](const parsed &p) {
             EXPECT_EQ(p.s->disable_oshash, 1);
             EXPECT_STREQ(p.info.oshash, "0000000000000000");
         }},
        {{"--pp", "hb:a,vb:a/dr"},
         [](const parsed &p) { EXPECT_STREQ(p.s->pp_mode, "hb:a,vb:a/dr"); }},
        {{"--pp", std::string(300, 'x')},
         [](const parsed &p) { EXPECT_EQ(std::string(p.s->pp_mode), std::string(254, 'x')); }},
        {{"-P", std::string(300, 'p'), "--info"},
         [](const parsed &p) {
             // A name that is too long is cut and not refused: 254 of the 300 characters remain.
             // The --info after it shows that the parse goes on.
             EXPECT_EQ(std::string(p.entry.pidfile_name), std::string(254, 'p'));
             EXPECT_EQ(p.entry.info_mode, 1);
         }},
        {{"--output", std::string(2000, 'o')},
         [](const parsed &p) {
             // The output name has a larger limit than the process id file, 1023 of the 2000
             // characters here, and it is cut just as silently.
             EXPECT_EQ(std::string(p.entry.output_name), std::string(1023, 'o'));
             EXPECT_EQ(p.entry.output_given, 1);
         }},
        {{"--frontend"}, [](const parsed &p) { EXPECT_EQ(p.info.frontend, stdout); }},
        // A frontend file that cannot be created leaves the run on the console.
        {{"--frontend", "--frontendfile", "/nonexistent-dir/front.json"},
         [](const parsed &p) { EXPECT_EQ(p.info.frontend, nullptr); }},
        {{"-f", "no-such-format"},
         [](const parsed &p) { EXPECT_EQ(p.entry.input_format, nullptr); }},
        {{"-f", "dv"},
         [](const parsed &p) {
             // A failed ASSERT returns from this lambda only, which is enough to keep the next
             // line from reading through a null pointer.
             ASSERT_NE(p.entry.input_format, nullptr);
             EXPECT_STREQ(p.entry.input_format->name, "dv");
         }},
        {{"--nice", "0"}, [](const parsed &p) { EXPECT_EQ(p.err, ""); }},
        // Options and arguments interleave; the arguments stay in their order.
        {{"a.avi", "-o", "x.ogv", "b.avi", "--title", "t"},
         [](const parsed &p) {
             EXPECT_STREQ(p.entry.output_name, "x.ogv");
             EXPECT_EQ(p.rest, (std::vector<std::string>{"a.avi", "b.avi"}));
         }},
        {{"-k", "clip.avi"},
         [](const parsed &p) { EXPECT_EQ(p.rest, std::vector<std::string>{"clip.avi"}); }},
        // -D takes an argument and does nothing with it.
        {{"-D", "clip.avi", "in.avi"},
         [](const parsed &p) { EXPECT_EQ(p.rest, std::vector<std::string>{"in.avi"}); }},
        // An unknown option is reported by getopt and skipped; the others still apply.
        {{"--bogus", "-v", "6", "-W", "in.avi"},
         [](const parsed &p) {
             EXPECT_NE(p.err.find("unrecognized option '--bogus'"), std::string::npos) << p.err;
             EXPECT_NE(p.err.find("invalid option -- 'W'"), std::string::npos) << p.err;
             EXPECT_EQ(p.s->video_quality, 38);
             EXPECT_EQ(p.rest, std::vector<std::string>{"in.avi"});
         }},
        {{"in.avi", "-o"},
         [](const parsed &p) {
             // getopt reports the missing value and the parse still ends with -1, so output_given
             // is what tells that no output name was set.
             EXPECT_NE(p.err.find("requires an argument"), std::string::npos) << p.err;
             EXPECT_EQ(p.entry.output_given, 0);
         }},
    };
    for (const accepted_case &c : cases) {
        std::string line;
        // Arguments are cut to 40 characters for the trace, as some rows pass names of up to 2000.
        for (const std::string &a : c.args) line += a.substr(0, 40) + " ";
        SCOPED_TRACE(line);
        parsed p(c.args);
        // Checked for every row before its own expectations: an accepted command line must not end
        // the program.
        EXPECT_EQ(p.status, -1) << p.err;
        c.check(p);
    }
}

// Compares the raw bytes of the records from a parse with -D and one without. This also covers
// pointer fields, so a field pointing to something that each parse allocates for itself would make
// the test fail even though -D still did nothing.
TEST(Options, DashDChangesNothing) {
    parsed plain({"in.avi"});
    parsed with_d({"-D", "anything", "in.avi"});
    EXPECT_EQ(memcmp(plain.s, with_d.s, sizeof(convert_settings)), 0);
    EXPECT_EQ(memcmp(&plain.entry, &with_d.entry, sizeof(entry_state)), 0);
    EXPECT_EQ(with_d.err, "");
}

// One command line that ends the program, with its exit status. Help and listings belong here too:
// they stop the parse in the same way but leave standard error empty.
struct refused_case {
    std::vector<std::string> args;
    int status;
    const char *message;  // the whole of standard error
};

TEST(Options, Refusals) {
    // Besides the plain limits, the rows hold values that would pass after a careless conversion.
    // 4294967321 is 2^32 + 25 and would be a frame rate of 25 once cut to 32 bits, 0.0004 kb/s is
    // 0.4 bit/s and becomes 0 as a whole number, 1e999 overflows to infinity, and nan fails no
    // simple "less than" or "greater than" test. "-hfoo" is read letter by letter, so help wins
    // before "foo" is looked at.
    const refused_case cases[] = {
        {{"-v", "10.1"}, 1, "Only values from 0 to 10 are valid for video quality.\n"},
        {{"-v", "-1"}, 1, "Only values from 0 to 10 are valid for video quality.\n"},
        {{"-v", "nan"}, 1, "Only values from 0 to 10 are valid for video quality.\n"},
        {{"-V", "0"}, 1, "Only positive values are allowed for video bitrate (in kb/s).\n"},
        {{"-A", "0"}, 1, "Only values >0 are valid for audio bitrate.\n"},
        {{"-A", "0.0004"}, 1, "Only values >0 are valid for audio bitrate.\n"},
        {{"-a", "10.5"}, 1, "Only values from -2 to 10 are valid for audio quality.\n"},
        {{"-a", "-2.1"}, 1, "Only values from -2 to 10 are valid for audio quality.\n"},
        {{"-a", "1e300"}, 1, "Only values from -2 to 10 are valid for audio quality.\n"},
        {{"-K", "0"}, 1, "Only values from 1 to 2147483647 are valid for keyframe interval.\n"},
        {{"--keyint=-5"}, 1, "Only values from 1 to 2147483647 are valid for keyframe interval.\n"},
        {{"--theora-index-reserve", "99999999999"},
         1,
         "Only values from 0 to 2147483647 are valid for the theora index reserve.\n"},
        {{"--vorbis-index-reserve", "2147483648"},
         1,
         "Only values from 0 to 2147483647 are valid for the vorbis index reserve.\n"},
        {{"--kate-index-reserve=-1"},
         1,
         "Only values from 0 to 2147483647 are valid for the kate index reserve.\n"},
        {{"-c", "0"}, 1, "You can not have less than one audio channel.\n"},
        {{"-c", "256"}, 1, "You can not have more than 255 audio channels.\n"},
        {{"-H", "0"}, 1, "Only values from 1 to 1000000 Hz are valid for the sample rate.\n"},
        {{"-H", "-5"}, 1, "Only values from 1 to 1000000 Hz are valid for the sample rate.\n"},
        {{"-H", "1000001"}, 1, "Only values from 1 to 1000000 Hz are valid for the sample rate.\n"},
        {{"--samplerate=2147483647"},
         1,
         "Only values from 1 to 1000000 Hz are valid for the sample rate.\n"},
        {{"-G", "nan"}, 1, "Only finite values are valid for gamma.\n"},
        {{"-G", "1e999"}, 1, "Only finite values are valid for gamma.\n"},
        {{"-C", "inf"}, 1, "Only finite values are valid for contrast.\n"},
        {{"-B", "-inf"}, 1, "Only finite values are valid for brightness.\n"},
        {{"--saturation", "NaN"}, 1, "Only finite values are valid for saturation.\n"},
        {{"--croptop", "7"}, 1, "Crop size `top' must be a multiple of 2.\n"},
        {{"--cropright", "3"}, 1, "Crop size `right' must be a multiple of 2.\n"},
        {{"--cropleft", "-2"}, 1, "Incorrect crop size `left'.\n"},
        {{"--cropbottom", "-1"}, 1, "Incorrect crop size `bottom'.\n"},
        {{"--aspect", "0:3"}, 1, "Incorrect aspect ratio specification.\n"},
        {{"--aspect", "-1"}, 1, "Incorrect aspect ratio specification.\n"},
        {{"--pixel-aspect", "x:1"}, 1, "Incorrect pixel aspect ratio specification.\n"},
        {{"--aspect", "16:0"}, 1, "Incorrect aspect ratio specification.\n"},
        {{"--aspect", "1:0"}, 1, "Incorrect aspect ratio specification.\n"},
        {{"--aspect", "4:x"}, 1, "Incorrect aspect ratio specification.\n"},
        {{"--aspect", "nan"}, 1, "Incorrect aspect ratio specification.\n"},
        {{"--aspect", "-5"}, 1, "Incorrect aspect ratio specification.\n"},
        {{"--pixel-aspect", "1:0"}, 1, "Incorrect pixel aspect ratio specification.\n"},
        {{"--pixel-aspect", "0"}, 1, "Incorrect pixel aspect ratio specification.\n"},
        {{"-s", "nan"}, 1, "Only finite values are valid for start time.\n"},
        {{"--starttime", "inf"}, 1, "Only finite values are valid for start time.\n"},
        {{"-e", "nan"}, 1, "Only finite values are valid for end time.\n"},
        {{"--max_size", "abc"},
         1,
         "Only sizes above 0 (WxH or N) are valid for the bounding box.\n"},
        {{"--max_size", "0"}, 1, "Only sizes above 0 (WxH or N) are valid for the bounding box.\n"},
        {{"--max_size", "640x0"},
         1,
         "Only sizes above 0 (WxH or N) are valid for the bounding box.\n"},
        {{"-F", "1000000"},
         1,
         "Only values above 0 and up to 1000 are valid for the frame rate.\n"},
        {{"-F", "2147483647:1"},
         1,
         "Only values above 0 and up to 1000 are valid for the frame rate.\n"},
        {{"-F", "1001:1"}, 1, "Only values above 0 and up to 1000 are valid for the frame rate.\n"},
        {{"-F", "1000.5"}, 1, "Only values above 0 and up to 1000 are valid for the frame rate.\n"},
        {{"-F", "99999999999"},
         1,
         "Only values above 0 and up to 1000 are valid for the frame rate.\n"},
        {{"-F", "4294967321"},
         1,
         "Only values above 0 and up to 1000 are valid for the frame rate.\n"},
        {{"-F", "0"}, 1, "Only values above 0 and up to 1000 are valid for the frame rate.\n"},
        {{"-F", "0:1"}, 1, "Only values above 0 and up to 1000 are valid for the frame rate.\n"},
        {{"-F", "-25"}, 1, "Only values above 0 and up to 1000 are valid for the frame rate.\n"},
        {{"-F", "-30000:1001"},
         1,
         "Only values above 0 and up to 1000 are valid for the frame rate.\n"},
        {{"-F", "0.0"}, 1, "Only values above 0 and up to 1000 are valid for the frame rate.\n"},
        {{"-F", "nan"}, 1, "Only values above 0 and up to 1000 are valid for the frame rate.\n"},
        {{"-F", "NaN.0"}, 1, "Only values above 0 and up to 1000 are valid for the frame rate.\n"},
        {{"-F", "x"}, 1, "Only values above 0 and up to 1000 are valid for the frame rate.\n"},
        {{"--inputfps", "90000"},
         1,
         "Only values above 0 and up to 1000 are valid for the input frame rate.\n"},
        {{"--inputfps", "0"},
         1,
         "Only values above 0 and up to 1000 are valid for the input frame rate.\n"},
        {{"--second-pass", "/nonexistent-dir/pass.log"},
         1,
         "Unable to open '/nonexistent-dir/pass.log' for twopass data\n"},
        {{"--first-pass", "/nonexistent-dir/pass.log"},
         1,
         "Unable to open '/nonexistent-dir/pass.log' for twopass data\n"},
        {{"-p", "Pro"}, 1, "\nUnknown preset.\n\n"},
        {{"-p", "info"}, 1, ""},
        {{"--pp", "help"}, 1, ""},
        {{"-h"}, 0, ""},
        {{"-hfoo", "in.avi"}, 0, ""},
        {{"--help"}, 0, ""},
        {{}, 0, ""},
    };
    for (const refused_case &c : cases) {
        std::string line;
        for (const std::string &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        // The refusal stops the parse at once: later options are not applied.
        std::vector<std::string> args = c.args;
        // The empty command line is a case of its own, usage with status 0, and would stop being
        // one with anything appended, so it alone goes without the late option.
        if (!args.empty()) args.insert(args.end(), {"--title", "late"});
        parsed p(args);
        EXPECT_EQ(p.status, c.status);
        // The whole text is compared, so a second message after the first would fail as well.
        EXPECT_EQ(p.err, c.message);
        // No tag was stored, so the appended --title was not reached.
        EXPECT_EQ(p.info.tc.comments, 0);
    }
}

// No arguments at all and --help behind other options must print the same text, on standard
// output.
TEST(Options, HelpPrintsUsage) {
    parsed none({});
    parsed help({"-v", "3", "--help"});
    EXPECT_EQ(none.out, usage_text());
    EXPECT_EQ(help.out, usage_text());
}

// A preset writes its values at the point where it stands on the command line: options after it
// override them, and it overrides options before it. The blocks show both directions and what each
// preset leaves alone.
TEST(Options, PresetValuesAndOrder) {
    {
        parsed p({"-p", "pro", "-v", "7"});
        EXPECT_EQ(p.s->preset, PRESET_PRO);
        // The 7 given after the preset wins: 7 * 6.3 = 44.1 is stored as 44, where pro alone gives
        // 50.
        EXPECT_EQ(p.s->video_quality, 44);
        EXPECT_EQ(p.s->audio_quality, 3.0f);
        EXPECT_EQ(p.info.speed_level, 0);
    }
    {
        parsed p({"-v", "7", "--preset=pro"});
        // With the order turned round, pro's quality 8 replaces the 44 set before it: 8 * 6.3 =
        // 50.4, stored as 50.
        EXPECT_EQ(p.s->video_quality, 50);
    }
    {
        parsed p({"-A", "128", "-c", "2", "-x", "100", "-p", "preview"});
        EXPECT_EQ(p.s->preset, PRESET_PREVIEW);
        EXPECT_EQ(p.s->video_quality, 38);
        EXPECT_EQ(p.s->audio_quality, 1.0f);
        // Fields no preset touches at parse time.
        EXPECT_EQ(p.s->audio_bitrate, 128000);
        EXPECT_EQ(p.s->channels, 2);
        EXPECT_EQ(p.s->picture_width, 100);
    }
    {
        parsed p({"-p", "marlow"});
        EXPECT_EQ(p.s->preset, PRESET_MARLOW);
        EXPECT_EQ(p.s->video_quality, 3);
        // The 600kbs of the listing, in bit/s. This preset fills in a video quality as well and
        // turns on the soft target, so a bitrate here does not clear the quality.
        EXPECT_EQ(p.s->video_bitrate, 600000);
        EXPECT_EQ(p.s->soft_target, 1);
        EXPECT_EQ(p.s->audio_quality, 3.0f);
        EXPECT_EQ(p.s->sample_rate, -1);
        EXPECT_EQ(p.s->keyint, 0);
    }
    {
        parsed p({"-p", "tessel"});
        EXPECT_EQ(p.s->preset, PRESET_TESSEL);
        EXPECT_EQ(p.s->video_quality, 38);
        EXPECT_EQ(p.s->video_bitrate, 0);
        EXPECT_EQ(p.s->audio_quality, 3.0f);
    }
    {
        parsed p({"-p", "tessel-stream", "-K", "32"});
        EXPECT_EQ(p.s->preset, PRESET_TESSEL_STREAM);
        EXPECT_EQ(p.s->video_quality, 0);
        EXPECT_EQ(p.s->video_bitrate, 180000);
        EXPECT_EQ(p.s->soft_target, 1);
        EXPECT_EQ(p.s->audio_quality, -1.0f);
        EXPECT_EQ(p.s->sample_rate, 44100);
        // The preset's own keyframe interval is 16, as the last block shows, and the later -K
        // replaces it.
        EXPECT_EQ(p.s->keyint, 32);
        // The listing promises mono for this preset, yet the channel count is still -1 after the
        // parse. Do not expect the record to hold it at this stage.
        EXPECT_EQ(p.s->channels, -1);
    }
    {
        parsed p({"-p", "tessel-stream"});
        EXPECT_EQ(p.s->keyint, 16);
    }
}

// The listing is compared character by character, so changing a preset's name, description or
// column means changing this text too. It has to come out the same from the printing function,
// from "-p info" and after an unknown name.
TEST(Options, PresetListing) {
    const char expected[] =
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
    EXPECT_EQ(presets_text(), expected);
    parsed info({"-p", "info"});
    EXPECT_EQ(info.out, expected);
    // Preset names are matched with their case, so "Pro" is unknown. The user gets the listing on
    // standard output and the error on standard error.
    parsed unknown({"-p", "Pro"});
    EXPECT_EQ(unknown.out, expected);
    EXPECT_EQ(unknown.s->preset, 0);
}

TEST(Options, PostprocessingHelp) {
    parsed p({"--pp", "help"});
    // pp_help is the text that libpostproc exports, so the expectation follows the installed
    // library. The search below makes sure that this is really the list of filters and not an
    // empty string.
    EXPECT_EQ(p.out, pp_help);
    EXPECT_NE(p.out.find("Available postprocessing filters"), std::string::npos);
}

// Tags are appended, not replaced: the second --artist adds another entry at the end. An empty
// value still gives a tag, "TITLE=", and the key for --source-hash is written with a space. Theora
// and Vorbis headers must receive the same list.
TEST(Options, MetadataTagsInCommandLineOrder) {
    parsed p({"--artist", "A", "--title=", "--date", "2001", "--location", "L", "--organization",
              "O", "--copyright", "C", "--license", "Li", "--contact", "http://x", "--source-hash",
              "V", "--artist", "B"});
    const std::vector<std::string> expected = {
        "ARTIST=A",    "TITLE=",     "DATE=2001",        "LOCATION=L",    "ORGANIZATION=O",
        "COPYRIGHT=C", "LICENSE=Li", "CONTACT=http://x", "SOURCE HASH=V", "ARTIST=B"};
    EXPECT_EQ(p.theora_tags(), expected);
    EXPECT_EQ(p.vorbis_tags(), expected);
}

TEST(Options, SubtitleOptions) {
    {
        // The n-th file, language and category describe the n-th stream whatever their order.
        parsed p({"--subtitles-language", "en", "--subtitles-language", "fr", "--subtitles",
                  "a.srt", "--subtitles-category", "", "--subtitles-category", "cc", "--subtitles",
                  "b.srt", "--subtitles-encoding", "latin1"});
        EXPECT_EQ(p.status, -1);
        // Set because subtitle files were given; the next block describes a stream without a file
        // and expects 0.
        EXPECT_EQ(p.info.with_kate, 1);
        // Stops the block before the entries are read if fewer streams exist. The count is 2 and
        // not more because languages given before the files share the entries that the files fill
        // in.
        ASSERT_EQ(p.s->num_subtitle_streams, 2);
        EXPECT_STREQ(p.s->subtitle_streams[0].filename, "a.srt");
        EXPECT_STREQ(p.s->subtitle_streams[0].language, "en");
        // The first category on the command line is empty and takes up no place, so "cc", the
        // second one, lands on the first stream.
        EXPECT_STREQ(p.s->subtitle_streams[0].category, "cc");
        EXPECT_STREQ(p.s->subtitle_streams[0].encoding, "latin1");
        EXPECT_STREQ(p.s->subtitle_streams[1].filename, "b.srt");
        EXPECT_STREQ(p.s->subtitle_streams[1].language, "fr");
        EXPECT_EQ(p.err, "");
    }
    {
        parsed p({"--subtitles-category", "abcdefghijklmnopqrst", "--subtitles-language",
                  "0123456789abcdefXYZ"});
        // The parse goes on after each warning, and the warnings come in the order of the options.
        EXPECT_EQ(p.err,
                  "WARNING - category is limited to 15 characters, and will be truncated\n"
                  "WARNING - language is limited to 15 characters, and will be truncated\n");
        ASSERT_EQ(p.s->num_subtitle_streams, 1);
        // 15 of the 20 letters remain; the language below keeps 15 of its 19 characters.
        EXPECT_STREQ(p.s->subtitle_streams[0].category, "abcdefghijklmno");
        EXPECT_STREQ(p.s->subtitle_streams[0].language, "0123456789abcde");
        EXPECT_EQ(p.info.with_kate, 0);
    }
    {
        parsed p({"--subtitles-encoding", "no-such-charset", "--subtitles-encoding", "utf-8"});
        // An unknown encoding is a warning and not a refusal, unlike an unknown preset.
        EXPECT_EQ(p.status, -1);
        EXPECT_EQ(p.err,
                  "WARNING - Unknown character encoding: no-such-charset\n"
                  "Valid character encodings are:\n"
                  "  utf-8, utf8, iso-8859-1, latin1\n");
        // The refused name stored nothing: the next one goes to the same stream.
        ASSERT_EQ(p.s->num_subtitle_streams, 1);
        EXPECT_STREQ(p.s->subtitle_streams[0].encoding, "utf-8");
    }
    {
        // With a frontend given first, the warning is a JSON line on it and nothing else.
        parsed p({"--frontend", "--subtitles-encoding", "no-such-charset"});
        // The list of valid encodings stays away from standard error as well, so that a program
        // reading the frontend lines gets all of its messages in one place.
        EXPECT_EQ(p.err, "");
        EXPECT_NE(p.out.find("{\"WARNING\": \"Unknown character encoding: no-such-charset\"}\n"),
                  std::string::npos)
            << p.out;
    }
}

TEST(Options, TwoPassFiles) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/options_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/pass.log";
    {
        // This block must come first: it creates the log, and the object closes it at the end of
        // the block. The next block then opens the same file for reading the statistics of the
        // first pass.
        parsed p({"--first-pass", log});
        EXPECT_EQ(p.info.twopass, 1);
        EXPECT_NE(p.info.twopass_file, nullptr);
        EXPECT_EQ(access(log.c_str(), F_OK), 0);
    }
    {
        parsed p({"--second-pass", log, "-V", "500"});
        EXPECT_EQ(p.info.twopass, 2);
        EXPECT_NE(p.info.twopass_file, nullptr);
    }
    {
        parsed p({"--two-pass"});
        // The value is 1 for a first pass, 2 for a second pass and 3 when one run does both, which
        // needs no file name from the user.
        EXPECT_EQ(p.info.twopass, 3);
        ASSERT_NE(p.info.twopass_file, nullptr);
        // The anonymous file is writable and readable back.
        EXPECT_EQ(fputs("x", p.info.twopass_file), 1);
    }
    // The file goes before the directory, because rmdir removes empty directories only.
    unlink(log.c_str());
    rmdir(dir);
}

TEST(Options, NiceRaisesNiceValue) {
    errno = 0;
    const int before = getpriority(PRIO_PROCESS, 0);
    // On Linux the nice value stops at 19, so from 17 upwards a rise by 3 would be cut short and
    // the difference below would be wrong. Skipping above 15 keeps clear of that.
    if (before > 15) GTEST_SKIP() << "already at nice value " << before;
    // The parse happens in a child process, since an ordinary user cannot lower the nice value
    // again and the remaining tests would run with the raised one.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        parsed p({"--nice", "3"});
        const int after = getpriority(PRIO_PROCESS, 0);
        // The child reports through its exit status, as expectations recorded in it would be lost
        // to the parent. _exit leaves at once, without running exit handlers or flushing buffers
        // copied from the parent.
        _exit(after - before == 3 && p.err.empty() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Every long option and every short letter is known to the parser.
TEST(Options, EveryOptionIsRecognised) {
    // One row per long name, with a value where the option needs one. The values are chosen to be
    // accepted, so that any message on standard error comes from the name and not from the value.
    const std::vector<std::vector<std::string>> longs = {
        {"--output", "o.ogv"},
        {"--skeleton"},
        {"--no-skeleton"},
        {"--seek-index"},
        {"--index-interval", "1"},
        {"--theora-index-reserve", "1"},
        {"--vorbis-index-reserve", "1"},
        {"--kate-index-reserve", "1"},
        {"--starttime", "1"},
        {"--endtime", "1"},
        {"--preset", "pro"},
        {"--format", "dv"},
        {"--inputfps", "1"},
        {"--audiostream", "1"},
        {"--videostream", "1"},
        {"--nosync"},
        {"--deinterlace"},
        {"--width", "16"},
        {"--height", "16"},
        {"--max_size", "16"},
        {"--aspect", "1:1"},
        {"--pixel-aspect", "1:1"},
        {"--framerate", "1"},
        {"--croptop", "2"},
        {"--cropbottom", "2"},
        {"--cropleft", "2"},
        {"--cropright", "2"},
        {"--no-upscaling"},
        {"--videoquality", "1"},
        {"--videobitrate", "1"},
        {"--soft-target"},
        {"--two-pass"},
        {"--first-pass", "/dev/null"},
        {"--second-pass", "/dev/null"},
        {"--optimize"},
        {"--speedlevel", "1"},
        {"--keyint", "1"},
        {"--buf-delay", "1"},
        {"--pp", "de"},
        {"--contrast", "1"},
        {"--brightness", "0"},
        {"--gamma", "1"},
        {"--saturation", "1"},
        {"--audioquality", "1"},
        {"--audiobitrate", "1"},
        {"--channels", "1"},
        {"--samplerate", "1"},
        {"--noaudio"},
        {"--nosound"},
        {"--novideo"},
        {"--subtitles", "s.srt"},
        {"--subtitles-encoding", "utf8"},
        {"--subtitles-language", "en"},
        {"--subtitles-category", "SUB"},
        {"--subtitles-ignore-non-utf8"},
        {"--nosubtitles"},
        {"--artist", "x"},
        {"--title", "x"},
        {"--date", "x"},
        {"--location", "x"},
        {"--organization", "x"},
        {"--copyright", "x"},
        {"--license", "x"},
        {"--contact", "x"},
        {"--source-hash", "x"},
        {"--nometadata"},
        {"--no-oshash"},
        {"--nice", "0"},
        {"--pid", "p"},
        {"--frontend"},
        {"--frontendfile", "/dev/null"},
        {"--info"},
        {"--help"},
    };
    // The letters are tried one at a time further down; their order has no meaning.
    const std::string shorts = "oksepfFxyvVKdCBGZaAcHNPhD";
    std::set<std::string> names;
    for (const auto &args : longs) names.insert(args[0]);
    // Going through a set makes a row entered twice lower the count. A row added to the list needs
    // this number raised with it, and the same holds for the letters below.
    EXPECT_EQ(names.size(), 73u);
    EXPECT_EQ(std::set<char>(shorts.begin(), shorts.end()).size(), 25u);

    for (const auto &args : longs) {
        SCOPED_TRACE(args[0]);
        parsed p(args);
        // getopt complains about a name it does not know, so silence means that the option was
        // recognised.
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(p.status, args[0] == "--help" ? 0 : -1);
        // A value that the option did not take as its own would be left over here.
        EXPECT_TRUE(p.rest.empty());
    }
    for (char c : shorts) {
        SCOPED_TRACE(std::string(1, c));
        // Of these letters only k and h stand alone. -D counts as taking an argument although the
        // value has no effect.
        const bool takes_arg = std::string("k").find(c) == std::string::npos && c != 'h';
        // "2" is valid for most letters, but -p needs the name of a preset, -f is given a known
        // format, and -N gets 0 so that the test process keeps its priority.
        std::string value = c == 'p' ? "pro" : c == 'f' ? "dv" : c == 'N' ? "0" : "2";
        parsed p(takes_arg ? std::vector<std::string>{std::string("-") + c, value}
                           : std::vector<std::string>{std::string("-") + c});
        EXPECT_EQ(p.err, "");
        EXPECT_TRUE(p.rest.empty());
    }
}

// Each option has one entry, reachable by its names: a second entry with a name or letter already
// taken would never be applied, and getopt's tables must say of each what the entry says.
TEST(Options, TableEntriesAreReachable) {
    // Names and letters seen so far; an insertion that fails means that an earlier entry already
    // has the same one.
    std::set<std::string> names;
    std::set<char> letters;
    const std::string short_string = option_letters();
    // The table ends at the entry without an apply function, not at one without a name, because an
    // entry may have a letter only.
    for (const option_entry *e = option_entries(); e->apply; ++e) {
        SCOPED_TRACE(e->name ? e->name : std::string(1, e->letter));
        EXPECT_TRUE(e->name || e->letter);
        const bool takes_value =
            e->argument != option_argument::none && e->argument != option_argument::optional;
        if (e->name) {
            EXPECT_TRUE(names.insert(e->name).second);
            const option *o = option_table();
            while (o->name && strcmp(o->name, e->name) != 0) ++o;
            // The search stops at the name or at the closing null entry; the latter means that
            // getopt would not know this option.
            ASSERT_NE(o->name, nullptr);
            EXPECT_EQ(o->has_arg, takes_value                                ? required_argument
                                  : e->argument == option_argument::optional ? optional_argument
                                                                             : no_argument);
            // When an option has both forms, getopt must return the letter for the long name too,
            // so that both spellings lead to the same entry.
            if (e->letter) {
                EXPECT_EQ(o->val, e->letter);
            }
        }
        if (e->letter) {
            EXPECT_TRUE(letters.insert(e->letter).second);
            const size_t at = short_string.find(e->letter);
            ASSERT_NE(at, std::string::npos);
            // Two characters are enough, as getopt marks a required value with one colon and an
            // optional one with two. If the letter is the last in the string, this is empty.
            const std::string colons = short_string.substr(at + 1, 2);
            // Cuts at the first character that is no colon. After the v in "v:V:" the two
            // characters are ":V" and ":" remains; after the k in "ks:" they are "s:" and nothing
            // remains. When both are colons nothing is found and the whole text is kept.
            EXPECT_EQ(colons.substr(0, colons.find_first_not_of(':')),
                      takes_value                                ? ":"
                      : e->argument == option_argument::optional ? "::"
                                                                 : "");
        }
    }
    size_t long_count = 0;
    for (const option *o = option_table(); o->name; ++o) ++long_count;
    // Every named entry was found in getopt's table and the names are distinct, so equal counts
    // mean that the table holds no name without an entry and none twice.
    EXPECT_EQ(long_count, names.size());
}

// Abbreviations: getopt takes a unique prefix, and lists an ambiguous one's candidates in the
// long table's order, which these messages fix.
TEST(Options, AbbreviationsOfLongNames) {
    {
        parsed p({"--videoq", "5", "--nosou", "--frontendf", "/dev/null", "in.avi"});
        EXPECT_EQ(p.status, -1);
        EXPECT_EQ(p.err, "");
        // 5 * 6.3 = 31.5, stored as 32, shows that "--videoq" reached the video quality and not
        // one of the other options starting with "--video".
        EXPECT_EQ(p.s->video_quality, 32);
        EXPECT_EQ(p.s->disable_audio, 1);
        // "--frontend" is an option too, but the extra f leaves only "--frontendfile", which
        // opened /dev/null; the destructor closes it.
        EXPECT_NE(p.info.frontend, nullptr);
        EXPECT_EQ(p.rest, std::vector<std::string>{"in.avi"});
    }
    // Adding, renaming or moving a long option that starts with one of these prefixes changes the
    // message and has to be carried over here. The wording is that of the GNU C library.
    const std::pair<const char *, const char *> ambiguous[] = {
        {"--no",
         "ogvmill: option '--no' is ambiguous; possibilities: '--no-skeleton' '--nosync' "
         "'--no-upscaling' '--noaudio' '--nosound' '--novideo' '--nosubtitles' '--nometadata' "
         "'--no-oshash' '--no-autorotate' '--no-tonemap'\n"},
        {"--f",
         "ogvmill: option '--f' is ambiguous; possibilities: '--format' '--framerate' "
         "'--first-pass' '--frontend' '--frontendfile'\n"},
        {"--sub",
         "ogvmill: option '--sub' is ambiguous; possibilities: '--subtitles' "
         "'--subtitles-encoding' '--subtitles-language' '--subtitles-category' "
         "'--subtitles-ignore-non-utf8'\n"},
    };
    for (const auto &[arg, message] : ambiguous) {
        SCOPED_TRACE(arg);
        parsed p({arg, "in.avi"});
        // An ambiguous name is treated like an unknown one: reported, skipped, and the parse goes
        // on.
        EXPECT_EQ(p.status, -1);
        EXPECT_EQ(p.err, message);
        EXPECT_EQ(p.rest, std::vector<std::string>{"in.avi"});
    }
}

struct rational_case {
    const char *text;
    int num, den;
};

TEST(Options, ParseRational) {
    // With a separator, a numerator that is not above 0 becomes -1 and a denominator that is not
    // above 0 becomes 1: "0:3" gives -1/3 and "4:-3" gives 4/1. Without one, "-5" stays -5/1.
    // Decimals are reduced, so 2.35 = 235/100 is 47/20. A colon is preferred to a slash: "3/2:1"
    // splits into "3/2", read as 3, and 1. Text after a number is dropped, and "1e300." is too
    // large and gives -1/1.
    const rational_case cases[] = {
        {"16:9", 16, 9},
        {"16/9", 16, 9},
        {"4:0", 4, 1},
        {"0:3", -1, 3},
        {"x:3", -1, 3},
        {"2.35", 47, 20},
        {"1.5", 3, 2},
        {"25", 25, 1},
        {"16 :9", 16, 1},
        {"1.7777", 17777, 10000},
        {"30000:1001", 30000, 1001},
        {"4:-3", 4, 1},
        {"-4:3", -1, 3},
        {"0", 0, 1},
        {"-5", -5, 1},
        {"1:2/3", 1, 2},
        {"3/2:1", 3, 1},
        {"1e300.", -1, 1},
        {"0.0", 0, 1},
    };
    for (const rational_case &c : cases) {
        // No text makes the function fail outright; refusing a result is left to the options that
        // use it.
        const AVRational r = parse_rational(c.text);
        EXPECT_EQ(r.num, c.num) << c.text;
        EXPECT_EQ(r.den, c.den) << c.text;
    }
}

// Splits without the line ends. Empty lines are kept, as the layout test counts them, but the
// final newline does not produce an extra one.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Usage, Layout) {
    const std::string text = usage_text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = lines_of(text);
    // The fixed lines below are read by index, so a shorter text must stop the test here.
    ASSERT_GT(lines.size(), 4u);
    // The Theora version comes from the linked library, so an update of it does not break the
    // test.
    EXPECT_EQ(lines[0], std::string("ogvmill 0.26 - ") + th_version_string());
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "  Usage: ogvmill [options] input");
    EXPECT_EQ(lines[3], "");

    const std::vector<std::string> sections = {
        "General output options:", "Video output options:",
        "Video transfer options:", "Audio output options:",
        "Input options:",          "Subtitles options:",
        "Metadata options:",       "Keyframe indexing options:",
        "Other options:"};
    // Line numbers of the headings, which are the non-empty lines that do not start with a space.
    // The search begins at 1 to leave out the title line. Each section then runs from one entry to
    // the next.
    std::vector<size_t> at;
    for (size_t i = 1; i < lines.size(); ++i)
        if (!lines[i].empty() && lines[i][0] != ' ') at.push_back(i);
    // The loops below read at[k + 1] for the last section too, which is only valid with the extra
    // entry for the examples.
    ASSERT_EQ(at.size(), sections.size() + 1) << "headings plus Examples:";
    for (size_t k = 0; k < sections.size(); ++k) {
        SCOPED_TRACE(sections[k]);
        EXPECT_EQ(lines[at[k]], sections[k]);
        // One empty line before each heading, none before the subtitles section.
        EXPECT_EQ(lines[at[k] - 1].empty(), sections[k] != "Subtitles options:");
        if (k > 0) {
            // Together with the check above, this means that there is exactly one empty line and
            // not two.
            EXPECT_FALSE(lines[at[k] - 2].empty());
        }
    }
    const size_t examples = at.back();
    EXPECT_EQ(lines[examples], "Examples:");
    EXPECT_EQ(lines[examples - 1], "");
    EXPECT_EQ(lines[examples - 2], "");
    EXPECT_FALSE(lines[examples - 3].empty());

    // Option lines: the description starts at column 26 (wider in the subtitles section), or
    // on the next line when the option itself is too long; continuations line up with it.
    for (size_t k = 0; k < sections.size(); ++k) {
        // Counted from 0, so 25 stands for column 26; the longer names of the subtitles options
        // push their descriptions to 37.
        const size_t col = sections[k] == "Subtitles options:" ? 37 : 25;
        const std::string indent(col, ' ');
        // A section ends at its first empty line. The second limit is needed for the section
        // before the subtitles, where no empty line comes before the next heading.
        for (size_t i = at[k] + 1; i < at[k + 1] && !lines[i].empty(); ++i) {
            const std::string &l = lines[i];
            SCOPED_TRACE(l);
            EXPECT_LE(l.size(), 100u);
            // A line that is blank up to the column continues the description above it, and then
            // its text must begin exactly there.
            if (l.compare(0, col, indent) == 0) {
                EXPECT_NE(l[col], ' ') << "continuation off column";
                continue;
            }
            // Six spaces put a long name without a letter under the long names that follow "-x, ".
            EXPECT_TRUE(l.compare(0, 3, "  -") == 0 || l.compare(0, 8, "      --") == 0)
                << "option line layout";
            // The normal case: a space just before the column and the description in it. Nothing
            // more needs checking on such a line.
            if (l.size() > col && l[col - 1] == ' ' && l[col] != ' ') continue;
            // The option alone on its line: no description elsewhere on it, the next line
            // carries it.
            EXPECT_EQ(l.find("  ", 6), std::string::npos) << "description off column";
            ASSERT_LT(i + 1, lines.size());
            EXPECT_EQ(lines[i + 1].compare(0, col, indent), 0);
        }
    }

    // Every listed option is there; the hidden ones are not.
    for (const char *name : {"-o, --output",
                             "--no-skeleton",
                             "--seek-index",
                             "-s, --starttime",
                             "-e, --endtime",
                             "-p, --preset",
                             "-v, --videoquality",
                             "-V, --videobitrate",
                             "--soft-target",
                             "--two-pass",
                             "--first-pass <filename>",
                             "--second-pass <filename>",
                             "--optimize",
                             "--speedlevel",
                             "-x, --width",
                             "-y, --height",
                             "--max_size",
                             "--aspect",
                             "--pixel-aspect",
                             "-F, --framerate",
                             "--croptop, --cropbottom, --cropleft, --cropright",
                             "-K, --keyint",
                             "-d --buf-delay <n>",
                             "--no-upscaling",
                             "--pp",
                             "-C, --contrast",
                             "-B, --brightness",
                             "-G, --gamma",
                             "-Z, --saturation",
                             "-a, --audioquality",
                             "-A, --audiobitrate",
                             "-c, --channels",
                             "-H, --samplerate",
                             "--noaudio",
                             "--novideo",
                             "--deinterlace",
                             "-f, --format",
                             "--inputfps fps",
                             "--audiostream id",
                             "--videostream id",
                             "--nosync",
                             "--subtitles file",
                             "--subtitles-encoding encoding",
                             "--subtitles-language language",
                             "--subtitles-category category",
                             "--subtitles-ignore-non-utf8",
                             "--nosubtitles",
                             "--artist",
                             "--title",
                             "--date",
                             "--location",
                             "--organization",
                             "--copyright",
                             "--license",
                             "--contact",
                             "--nometadata",
                             "--no-oshash",
                             "--index-interval <n>",
                             "--theora-index-reserve <n>",
                             "--vorbis-index-reserve <n>",
                             "--kate-index-reserve <n>",
                             "--nice n",
                             "-P, --pid fname",
                             "-h, --help",
                             "--info"})
        EXPECT_NE(text.find(std::string("  ") + name), std::string::npos) << name;
    // The leading space lets a name match only where a word begins, and the comma in "-k," ties it
    // to the form used in an option line.
    for (const char *hidden :
         {"--skeleton", "-k,", "--nosound", "--source-hash", "--frontend", "-D"})
        EXPECT_EQ(text.find(std::string(" ") + hidden), std::string::npos) << hidden;
    for (const char *quoted :
         {"[0 to 10] encoding quality for video (default: 6)",
          "[1 to 2147483647] keyframe interval (default: 64)",
          "[-2 to 10] encoding quality for audio (default: 1)",
          "[32 to 500] encoding bitrate for audio (kb/s)", "(%d[x%d], i.e. 640x480)",
          "'ogvmill -p info' for more informations\n", "(default: 2000)",
          "do not include oshash of source file(SOURCE_OSHASH)", "write the process' id to a file",
          "- 0: Slowest (best)", "- 1: Enable early skip (default)",
          "- 2: Disable motion compensation",
          "output json info about input file, use -o to save json to file"})
        EXPECT_NE(text.find(quoted), std::string::npos) << quoted;

    // The only '%' in the text are the two formats it shows.
    std::string rest = text;
    for (const char *shown : {"%d[x%d]", "frame%06d.png"}) {
        const size_t pos = rest.find(shown);
        // Erasing at a position that was not found would throw, so the test stops here instead.
        ASSERT_NE(pos, std::string::npos) << shown;
        rest.erase(pos, strlen(shown));
    }
    // Each known format was removed once, so a further '%' is either a doubled sign that was
    // printed as it is or a format used a second time.
    EXPECT_EQ(rest.find('%'), std::string::npos);

    // Seven examples, each one command line that runs the program.
    int commands = 0;
    for (size_t i = examples + 1; i < lines.size(); ++i)
        if (lines[i].find("ogvmill ") != std::string::npos) ++commands;
    EXPECT_EQ(commands, 7);
    // The search is limited to the examples, because some of these texts, such as "--subtitles",
    // also stand in the option lines above.
    const std::string tail = text.substr(text.find("Examples:"));
    for (const char *needle : {"-f dv -o output.ogv -", "frame%06d.png",
                               "/dev/video0 -f video4linux --inputfps 15 -x 160 -y 128 -o -",
                               "-o /dev/stdout", "--subtitles"})
        EXPECT_NE(tail.find(needle), std::string::npos) << needle;
}

// The program acts on the parser's outcome: statuses and channels as a user sees them.
TEST(Options, ProgramStatuses) {
    e2e::scratch dir;
    const std::string in = dir / "in.mkv", out = dir / "out.ogv";
    // 0.4 seconds at 5 frames per second are two small frames, enough for a real conversion that
    // takes little time.
    ASSERT_TRUE(
        e2e::make_media("-f lavfi -i testsrc=size=32x32:rate=5:duration=0.4 -c:v mpeg4", in));
    const std::string bin = e2e::ogvmill();
    {
        const e2e::result r = e2e::run(bin);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, usage_text());
        EXPECT_EQ(r.err, "");
    }
    {
        const e2e::result r = e2e::run(bin + " -p Pro " + e2e::q(in));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "\nUnknown preset.\n\n");
        EXPECT_EQ(r.out, presets_text());
    }
    {
        const e2e::result r = e2e::run(bin + " " + e2e::q(in) + " -o " + e2e::q(out) + " -v 11");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Only values from 0 to 10 are valid for video quality.\n");
        // The wrong value comes after -o, and still no output file may exist. This block has to
        // run before the last one, which writes to the same path.
        EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
    {
        // Unknown options are reported and skipped; -D eats its argument; the run goes on.
        const e2e::result r = e2e::run(bin + " --bogus -D ignored " + e2e::q(in) + " -o " +
                                       e2e::q(out) + " --videoquality=3");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("unrecognized option '--bogus'"), std::string::npos) << r.err;
        EXPECT_EQ(e2e::validate(out), "");
        // The messages about the unknown option did not keep the conversion from producing a real
        // Theora video stream.
        EXPECT_EQ(e2e::probe(out, "v:0", "stream=codec_name"), "theora");
    }
}

}  // namespace
