// SPDX-License-Identifier: GPL-2.0-or-later
// One file over many machines: the plan, its parts and the join give the bytes of one run on one
// machine (serial numbers aside) for every number of parts; a wrong or missing part, or a plan the
// parts could not follow, is refused with one line and leaves no file behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e.h"
#include "in_process.h"
#include "input/convert.h"

namespace {

using e2e::q;

const std::string OGG_SAME = std::string(OGVMILL_SOURCE_DIR) + "/tests/cluster/ogg_same.py";

// Whether two Ogg files are the same but for their streams' serial numbers; else why not.
std::string ogg_difference(const std::string &a, const std::string &b) {
    const e2e::result r = e2e::run("python3 " + q(OGG_SAME) + " " + q(a) + " " + q(b));
    return r.status == 0 ? "" : r.out + r.err;
}

std::string ogvmill(const std::string &args) {
    return q(e2e::ogvmill()) + " -q " + args;
}

// The files of a folder whose names start with `prefix`.
std::vector<std::string> files_starting(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

struct split_case {
    const char *name;
    const char *make;  // ffmpeg arguments for the input
    const char *ext;
    const char *options;
    bool subtitles;
};

// Each input has five or six segments of 64 pictures; N runs from one part to one per segment.
const split_case cases[] = {
    {"H264BFrames",
     "-f lavfi -i testsrc2=size=192x144:rate=30:duration=11 -f lavfi -i sine=duration=11 "
     "-c:v libx264 -bf 3 -g 50 -pix_fmt yuv420p -c:a aac",
     "mp4", "", false},
    {"Mpeg2OpenGopTs",
     "-f lavfi -i testsrc2=size=176x144:rate=25:duration=13 -f lavfi -i sine=duration=13 "
     "-c:v mpeg2video -g 15 -bf 2 -flags -cgop -c:a mp2 -f mpegts",
     "ts", "", false},
    {"Cut",
     "-f lavfi -i testsrc2=size=192x144:rate=30:duration=14 -f lavfi -i sine=duration=14 "
     "-c:v libx264 -bf 2 -g 40 -pix_fmt yuv420p -c:a aac",
     "mp4", "-s 1.4 -e 12.7", false},
    {"RotationCropScale",
     "-f lavfi -i testsrc2=size=192x144:rate=30:duration=11 -metadata:s:v rotate=90 "
     "-c:v libx264 -g 250 -pix_fmt yuv420p",
     "mp4", "--croptop 8 --cropleft 16 -x 112 -y 160", false},
    {"SeekIndexSubtitles",
     "-f lavfi -i testsrc2=size=192x144:rate=30:duration=11 -f lavfi -i sine=duration=11 "
     "-c:v libx264 -g 30 -pix_fmt yuv420p -c:a aac",
     "mp4", "--seek-index", true},
    // The subtitles come from the input's own track, with no sound beside the video.
    {"SubtitleTrackNoSoundCut",
     "-f lavfi -i testsrc2=size=192x144:rate=30:duration=12 -i SRT -c:v libx264 -g 30 "
     "-pix_fmt yuv420p -c:s srt -f matroska",
     "mkv", "-e 10.5", false},
    {"BitrateWarmup",
     "-f lavfi -i testsrc2=size=192x144:rate=30:duration=11 -f lavfi -i sine=duration=11 "
     "-c:v libx264 -bf 3 -g 50 -pix_fmt yuv420p -c:a aac",
     "mp4", "-V 200", false},
};

class JoinedFile : public testing::TestWithParam<split_case> {};

TEST_P(JoinedFile, IsTheOneMachineFileForEveryNumberOfParts) {
    const split_case &c = GetParam();
    e2e::scratch tmp;
    const std::string in = tmp / (std::string("in.") + c.ext);
    std::ofstream(tmp / "s.srt") << "1\n00:00:01,000 --> 00:00:03,000\n<i>One</i>\n\n"
                                    "2\n00:00:06,500 --> 00:00:09,000\nTwo\n\n"
                                    "3\n00:00:10,200 --> 00:00:11,000\nThree\n";
    std::string make = c.make;
    const size_t srt = make.find("SRT");
    if (srt != std::string::npos) make.replace(srt, 3, q(tmp / "s.srt"));
    ASSERT_TRUE(e2e::make_media(make, in));
    std::string opts = c.options;
    if (c.subtitles) opts += " --subtitles " + q(tmp / "s.srt") + " --subtitles-language en";
    const std::string common = q(in) + " " + opts;
    const std::string plan = tmp / "job.plan";
    ASSERT_EQ(e2e::run(ogvmill(common + " -o " + q(tmp / "one.ogv"))).status, 0);
    const e2e::result planned = e2e::run(ogvmill(common + " --plan " + q(plan)));
    ASSERT_EQ(planned.status, 0) << planned.err;
    ASSERT_TRUE(std::filesystem::exists(plan));

    // The segment count from a part the plan refuses: one more part than it has segments.
    const e2e::result too_many = e2e::run(ogvmill(common + " --plan " + q(plan) + " --part 99/99"));
    EXPECT_EQ(too_many.status, 1);
    int segments = 0;
    ASSERT_EQ(sscanf(too_many.err.c_str(), "\nThe plan `%*[^']' has %d segments", &segments), 1)
        << too_many.err;
    ASSERT_GE(segments, 5);

    for (int n : {1, 2, 3, segments}) {
        SCOPED_TRACE("N = " + std::to_string(n));
        for (const std::string &old : files_starting(tmp.dir(), "job.plan."))
            std::filesystem::remove(tmp / old);
        // The parts in the order a busy cluster might finish them, on one or two threads.
        for (int k = n; k >= 1; --k) {
            const e2e::result part = e2e::run(
                ogvmill(common + " --threads " + std::to_string(1 + k % 2) + " --plan " + q(plan) +
                        " --part " + std::to_string(k) + "/" + std::to_string(n)));
            ASSERT_EQ(part.status, 0) << part.err;
        }
        const std::string joined = tmp / ("joined" + std::to_string(n) + ".ogv");
        const e2e::result join =
            e2e::run(ogvmill(common + " --plan " + q(plan) + " --join -o " + q(joined)));
        ASSERT_EQ(join.status, 0) << join.err;
        EXPECT_EQ(ogg_difference(tmp / "one.ogv", joined), "");
    }
    const std::string joined = tmp / "joined3.ogv";
    EXPECT_EQ(e2e::validate(joined), "");
    EXPECT_EQ(e2e::decode_errors(joined), "");
    const e2e::result g = e2e::run("timeout 60 gst-launch-1.0 -q playbin uri=file://" + q(joined) +
                                   " video-sink=fakesink audio-sink=fakesink");
    EXPECT_EQ(g.status, 0) << "playbin did not reach the end: " << g.out << g.err;
}

INSTANTIATE_TEST_SUITE_P(Split, JoinedFile, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<split_case> &i) {
                             return std::string(i.param.name);
                         });

// A plan of a small clip and its three parts, made once for the refusals below.
class WrongParts : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        tmp_ = new e2e::scratch;
        in_ = *tmp_ / "in.mp4";
        other_ = *tmp_ / "other.mp4";
        const std::string clip =
            "-f lavfi -i testsrc2=size=128x96:rate=30:duration=7 -f lavfi -i sine=duration=7 "
            "-c:v libx264 -g 30 -pix_fmt yuv420p -c:a aac";
        ASSERT_TRUE(e2e::make_media(clip, in_));
        ASSERT_TRUE(e2e::make_media(clip + " -t 6", other_));
        ASSERT_EQ(e2e::run(ogvmill(q(in_) + " --plan " + q(*tmp_ / "p"))).status, 0);
        for (int k = 1; k <= 3; ++k)
            ASSERT_EQ(e2e::run(ogvmill(q(in_) + " --plan " + q(*tmp_ / "p") + " --part " +
                                       std::to_string(k) + "/3"))
                          .status,
                      0);
        ASSERT_EQ(e2e::run(ogvmill(q(in_) + " -v 5 --plan " + q(*tmp_ / "p5"))).status, 0);
    }
    static void TearDownTestSuite() { delete tmp_; }

    static e2e::scratch *tmp_;
    static std::string in_, other_;
};
e2e::scratch *WrongParts::tmp_;
std::string WrongParts::in_, WrongParts::other_;

TEST_F(WrongParts, AreNamedWithTheReasonAndLeaveNoOutput) {
    const e2e::scratch &t = *tmp_;
    struct tampering {
        const char *what;
        std::string setup;  // shell run in the plan's folder before the join
        std::string options, input;
        std::string message;
    };
    const std::string version_edit =
        "python3 -c \"import sys; p='p.2-of-3'; b=bytearray(open(p,'rb').read()); "
        "i=b.index(b'ogvmill-'); b[i+8:i+12]=b'9.99'; open(p,'wb').write(b)\"";
    const tampering cases[] = {
        {"missing", "rm p.2-of-3", "", in_, "`" + t / "p.2-of-3" + "': missing."},
        {"repeated", "cp p.1-of-3 p.2-of-3", "", in_,
         "`" + t / "p.2-of-3" + "': holds part 1 of 3, not part 2 of 3."},
        {"truncated", "head -c 3000 p.2-of-3 > x && mv x p.2-of-3", "", in_,
         "`" + t / "p.2-of-3" + "': truncated."},
        {"corrupted", "printf X | dd of=p.2-of-3 bs=1 seek=2000 conv=notrunc 2>/dev/null", "", in_,
         "`" + t / "p.2-of-3" + "': corrupted (its checksum does not match)."},
        {"another version", version_edit, "", in_,
         "`" + t / "p.2-of-3" + "': made by ogvmill-9.99, not ogvmill-"},
        {"another plan", "cp p5 p", "-v 5", in_,
         "`" + t / "p.1-of-3" + "': a part of another plan."},
        {"another split", "cp p.1-of-3 p.1-of-2", "", in_, "a part of another split than"},
        {"other options", "", "-v 5", in_,
         "The plan `" + t / "p" +
             "' was made with other options (the plan has none more, "
             "this run --videoquality=5)."},
        {"another input", "", "", other_, "The plan `" + t / "p" + "' was made for another input"},
    };
    for (const tampering &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the good plan and parts.
        const std::string saved = t / "saved";
        e2e::run("rm -rf " + q(saved) + " && mkdir " + q(saved) + " && cp " + q(t / "p") + " " +
                 q(t / "p5") + " " + q(t / "p") + ".*-of-* " + q(saved));
        ASSERT_EQ(
            e2e::run("cd " + q(t.dir()) + " && true " + (c.setup.empty() ? "" : "&& " + c.setup))
                .status,
            0);
        const std::string out = t / "out.ogv";
        const e2e::result r = e2e::run(ogvmill(q(c.input) + " " + c.options + " --plan " +
                                               q(t / "p") + " --join -o " + q(out)));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
        e2e::run("rm -f " + q(t / "p") + ".*-of-* && cp " + q(saved) + "/* " + q(t.dir()));
    }
}

TEST_F(WrongParts, APartOfAnotherInputOrOptionsIsNeverWritten) {
    const e2e::scratch &t = *tmp_;
    for (const std::string &args : {q(other_) + " --plan " + q(t / "p") + " --part 1/2",
                                    q(in_) + " -V 300 --plan " + q(t / "p") + " --part 1/2"}) {
        SCOPED_TRACE(args);
        const e2e::result r = e2e::run(ogvmill(args));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("The plan `" + t / "p" + "' was made"), std::string::npos) << r.err;
        EXPECT_TRUE(files_starting(t.dir(), "p.1-of-2").empty());
    }
}

// Plans in-process, by the packets' timestamps where they suffice or by decoding; the plan file's
// bytes, empty when none was written.
std::string plan_bytes(const std::string &in, const std::string &options, const std::string &plan,
                       bool decode, bool *from_packets) {
    std::filesystem::remove(plan);
    convert_plan_decodes = decode;
    const int status =
        in_process::ogvmill(in_process::words("-q " + in + " --plan " + plan + " " + options));
    convert_plan_decodes = false;
    *from_packets = convert_planned_from_packets;
    std::ifstream f(plan, std::ios::binary);
    return status == 0 ? std::string(std::istreambuf_iterator<char>(f), {}) : std::string();
}

TEST(Plan, FromPacketTimestampsIsThePlanOfADecode) {
    e2e::scratch tmp;
    const std::string src = "-f lavfi -i testsrc2=size=160x120:rate=25:duration=";
    struct plan_input {
        const char *name, *make, *options;
        bool from_packets;
    } inputs[] = {
        {"bframes.mp4", "11 -f lavfi -i sine=duration=11 -c:v libx264 -bf 3 -g 50 -c:a aac", "",
         true},
        // Gaps and a rate that is not the stream's: repeats and drops on the timeline.
        {"vfr.mkv",
         "12 -vf select='not(eq(mod(n\\,7)\\,3))' -fps_mode vfr -c:v libx264 -bf 2 -g 40",
         "-F 20 -V 150", true},
        // No B pictures, and keyframes far apart.
        {"ponly.mkv", "9 -c:v libx264 -bf 0 -g 1000", "", true},
        // Open groups, 10 bits, as phones record: each picture mapped to 8 bits.
        {"hevc.mov",
         "5 -c:v libx265 -x265-params log-level=error:keyint=40 -pix_fmt yuv420p10le -tag:v hvc1",
         "", true},
        {"mpeg4.mp4", "6 -c:v mpeg4 -bf 2 -g 20", "", false},
        {"h264.ts", "6 -c:v libx264 -bf 2 -g 30 -f mpegts", "", false},
        // A cut starts and ends where the decoder's timing says.
        {"cut.mp4", "9 -c:v libx264 -bf 3 -g 30", "-s 1.5 -e 7", false},
        // Cut from open groups: the first keyframe's leading pictures refer to a group that is
        // gone, and the decoder gives none for one of them.
        {"open.mkv", "8 -c:v libx264 -bf 3 -x264-params open-gop=1:keyint=25:scenecut=0", "", true},
        {"opengop.mkv", "-ss 2.1 -i @open.mkv -c copy -avoid_negative_ts make_zero", "", false},
        // An edit list that starts after the first keyframe: the decoder drops the pictures
        // before it.
        {"editlist.mp4", "-ss 1.3 -i @bframes.mp4 -c copy", "", false},
    };
    for (const plan_input &c : inputs) {
        SCOPED_TRACE(c.name);
        const std::string in = tmp / c.name, plan = tmp / "p.plan";
        std::string make = c.make;
        // A copy of an input made before, or a new one.
        const size_t at = make.find('@');
        if (at != std::string::npos) {
            const size_t end = make.find(' ', at);
            make.replace(at, end - at, q(tmp / make.substr(at + 1, end - at - 1)));
        } else {
            make = src + make;
        }
        ASSERT_TRUE(e2e::make_media(make, in));
        bool from_packets = false, decoded_from_packets = true;
        const std::string read = plan_bytes(in, c.options, plan, false, &from_packets);
        const std::string decoded = plan_bytes(in, c.options, plan, true, &decoded_from_packets);
        EXPECT_EQ(from_packets, c.from_packets);
        EXPECT_FALSE(decoded_from_packets);
        ASSERT_FALSE(decoded.empty());
        EXPECT_TRUE(read == decoded) << read.size() << " bytes against " << decoded.size();
    }
}

TEST(Plan, RefusesWhatPartsCannotFollow) {
    e2e::scratch tmp;
    ASSERT_TRUE(
        e2e::make_media("-f lavfi -i testsrc2=size=64x48:rate=10:duration=1", tmp / "pic%03d.png"));
    ASSERT_TRUE(e2e::make_media(
        "-f lavfi -i testsrc2=size=64x48:rate=10:duration=3 -c:v libx264 -pix_fmt yuv420p",
        tmp / "clip.mp4"));
    ASSERT_TRUE(e2e::make_media("-f lavfi -i sine=duration=2 -c:a libvorbis", tmp / "sound.ogg"));
    // Two links of a chained Ogg file, each with its own streams.
    for (const char *link : {"64x48", "80x60"})
        ASSERT_TRUE(e2e::make_media(std::string("-f lavfi -i testsrc2=size=") + link +
                                        ":rate=10:duration=2 -f lavfi -i sine=duration=2 "
                                        "-c:v libtheora -c:a libvorbis",
                                    tmp / (std::string(link) + ".ogv")));
    e2e::run("cat " + q(tmp / "64x48.ogv") + " " + q(tmp / "80x60.ogv") + " > " +
             q(tmp / "chain.ogv"));
    // An elementary stream has no timestamps; two sizes one after the other in one track.
    const std::string h264 = "-c:v libx264 -pix_fmt yuv420p -bsf:v h264_mp4toannexb";
    ASSERT_TRUE(e2e::make_media("-f lavfi -i testsrc2=size=64x48:rate=10:duration=2 " + h264,
                                tmp / "raw.h264"));
    for (const char *size : {"64x48", "80x60"})
        ASSERT_TRUE(e2e::make_media(std::string("-f lavfi -i testsrc2=size=") + size +
                                        ":rate=10:duration=2 " + h264 + " -f mpegts",
                                    tmp / (std::string(size) + ".ts")));
    std::ofstream(tmp / "list.txt") << "file '" << tmp / "64x48.ts"
                                    << "'\nfile '" << tmp / "80x60.ts"
                                    << "'\n";
    ASSERT_TRUE(e2e::make_media("-f concat -safe 0 -i " + q(tmp / "list.txt") + " -c copy",
                                tmp / "sizes.mkv"));
    // A recording of one programme twice over: its timestamps run back at the join.
    e2e::run("cat " + q(tmp / "64x48.ts") + " " + q(tmp / "64x48.ts") + " > " +
             q(tmp / "twice.ts"));
    struct refusal {
        std::string args, message;
    };
    const std::string plan = " --plan " + q(tmp / "p");
    const refusal cases[] = {
        {q(tmp / "pic%03d.png") + plan, "numbered pictures"},
        {"- " + plan + " < " + q(tmp / "clip.mp4"), "the input cannot seek"},
        {q(tmp / "clip.mp4") + " --two-pass -V 200" + plan, "keep one rate control"},
        {q(tmp / "clip.mp4") + " --soft-target -V 200" + plan, "keep one rate control"},
        {q(tmp / "sound.ogg") + plan, "it has no video to encode"},
        {q(tmp / "chain.ogv") + plan, "a chained Ogg file"},
        {q(tmp / "raw.h264") + plan, "its pictures have no timestamps of their own"},
        {q(tmp / "sizes.mkv") + plan, "its pictures change size or format midway"},
        {q(tmp / "twice.ts") + plan, "its timestamps jump"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.args);
        const e2e::result r = e2e::run(ogvmill(c.args));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(tmp / "p"));
        EXPECT_TRUE(files_starting(tmp.dir(), "p.").empty());
    }
}

TEST(Part, InterruptedLeavesNothingTheJoinWouldTake) {
    e2e::scratch tmp;
    const std::string in = tmp / "in.mp4";
    ASSERT_TRUE(e2e::make_media(
        "-f lavfi -i testsrc2=size=640x360:rate=30:duration=40 -c:v libx264 -preset ultrafast "
        "-pix_fmt yuv420p",
        in));
    const std::string plan = tmp / "p";
    ASSERT_EQ(e2e::run(ogvmill(q(in) + " --plan " + q(plan))).status, 0);
    const e2e::result r = e2e::run(e2e::interrupt_after(
        ogvmill(q(in) + " --threads 1 --plan " + q(plan) + " --part 1/1"), 0.5));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Interrupted: the part was not written."), std::string::npos) << r.err;
    EXPECT_EQ(files_starting(tmp.dir(), "p."), std::vector<std::string>{});
}

TEST(Part, ShowsProgressInTheOutputTimeOfItsRange) {
    e2e::scratch tmp;
    const std::string in = tmp / "in.mp4";
    // 320 pictures at 32 fps: five segments of 64, two seconds each.
    ASSERT_TRUE(e2e::make_media(
        "-f lavfi -i testsrc2=size=128x96:rate=32:duration=10 -c:v libx264 -pix_fmt yuv420p", in));
    const std::string plan = tmp / "p";
    ASSERT_EQ(e2e::run(ogvmill(q(in) + " --plan " + q(plan))).status, 0);
    // Part 2 of 2 holds segments 2 to 4: output time 4 s to 10 s.
    const e2e::result r =
        e2e::run(q(e2e::ogvmill()) + " " + q(in) + " --frontend --plan " + q(plan) + " --part 2/2");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::vector<double> positions;
    while (std::getline(lines, line)) {
        double duration, position;
        if (sscanf(line.c_str(), "{\"duration\": %lf, \"position\": %lf", &duration, &position) ==
            2) {
            EXPECT_DOUBLE_EQ(duration, 10.0);
            positions.push_back(position);
        }
    }
    ASSERT_FALSE(positions.empty()) << r.out;
    EXPECT_GT(positions.front(), 4.0);
    EXPECT_DOUBLE_EQ(positions.back(), 10.0);
    EXPECT_NE(r.out.find("{\"result\": \"ok\"}"), std::string::npos) << r.out;
}

}  // namespace
