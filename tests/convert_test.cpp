// SPDX-License-Identifier: GPL-2.0-or-later
// The conversion spine: naming, frame geometry, page interleaving, and whole conversions judged
// by readers we did not write.
#include <gtest/gtest.h>

#include "input/convert.h"
#include "e2e.h"
#include "picture/geometry.h"
#include "ogg_reader.h"
#include "cli/run.h"
#include "ogg/theorautils.h"

namespace {

// Checks the conversion from its small decisions up to finished files. The first tests call the
// functions for output names, frame sizes, bit lengths and page order directly with tables of
// cases. The Conversion tests make a short clip in a scratch directory, run the program on it
// through the shell, and judge the result by exit status, messages, a validator and independent
// decoders. Expected picture counts follow from the clip's rate times its duration.
TEST(OutputName, FromInputArgument) {
    const struct {
        const char *arg, *input, *expected;
    } cases[] = {
        {"clip.avi", "clip.avi", "clip.ogv"},
        {"clip", "clip", "clip.ogv"},
        {"clip.ogv", "clip.ogv", "clip.ogv.ogv"},
        {"-", "pipe:", "-.ogv"},
        {"dir.d/clip", "dir.d/clip", "dir.ogv"},  // the last dot, wherever it stands
        {"a.b.c", "a.b.c", "a.b.ogv"},
    };
    // The text from the last dot on is replaced by .ogv. For clip.ogv that would give the input's
    // own name, so the extension is added to the whole name instead.
    for (const auto &c : cases) {
        char out[1024];
        derive_output_name(c.arg, c.input, out);
        EXPECT_STREQ(out, c.expected) << c.arg;
    }
}

TEST(OutputName, LongNamesAreCut) {
    const std::string arg(2000, 'x');
    char out[1024];
    // The 1024-byte buffer has to hold the extension and the NUL as well, so the name is cut to
    // 1024 - 4 - 1 = 1019 characters and .ogv is kept whole.
    derive_output_name(arg.c_str(), arg.substr(0, 1023).c_str(), out);
    EXPECT_EQ(std::string(out), std::string(1019, 'x') + ".ogv");
}

TEST(FrameGeometry, MultiplesOf16WithThePictureAtTheTopLeft) {
    const struct {
        int pw, ph, fw, fh, x, y;
    } cases[] = {
        {320, 240, 320, 240, 0, 0}, {480, 270, 480, 272, 0, 0},   {470, 260, 480, 272, 0, 0},
        {321, 240, 336, 240, 0, 0}, {1, 1, 16, 16, 0, 0},         {1920, 1080, 1920, 1088, 0, 0},
        {360, 640, 368, 640, 0, 0}, {1366, 768, 1376, 768, 0, 0},
    };
    // Theora codes frames in 16x16 macroblocks, so each side is rounded up on its own: 1366 lies
    // between 1360 and 1376 and becomes 1376, while 768 is already a multiple and stays. The
    // offsets remain 0 whatever the padding.
    for (const auto &c : cases) {
        int fw, fh, x, y;
        frame_geometry(c.pw, c.ph, &fw, &fh, &x, &y);
        EXPECT_EQ(fw, c.fw) << c.pw << "x" << c.ph;
        EXPECT_EQ(fh, c.fh) << c.pw << "x" << c.ph;
        EXPECT_EQ(x, c.x) << c.pw << "x" << c.ph;
        EXPECT_EQ(y, c.y) << c.pw << "x" << c.ph;
    }
}

TEST(BitLength, SignificantBits) {
    const unsigned in[] = {0, 1, 2, 63, 64, 255, 256, 0xFFFFFFFFu};
    const int out[] = {0, 1, 2, 6, 7, 8, 9, 32};
    // The result is the position of the highest set bit counted from 1, so it steps up at each
    // power of two: 63 needs 6 bits and 64 needs 7. Zero has no set bit and gives 0.
    for (size_t i = 0; i < sizeof in / sizeof in[0]; ++i) EXPECT_EQ(bit_length(in[i]), out[i]);
}

TEST(Interleaving, DecisionOnMadeUpSlots) {
    // audio_only, video_only, video_full, audio_full, videotime, audiotime, kate_full, katetime,
    // video_ended, audio_ended
    const bool F = false, T = true;
    // A held page may go out only when no other stream can still deliver an earlier one: the other
    // stream also holds a page, has ended or does not exist, or e_o_s is 2. A stream's own end
    // does not release its page. Among held pages the lowest time wins; on a tie kate goes before
    // video and video before audio. With video at 1.0, audio at 2.0 and kate at 1.5, video is
    // written.
    const struct {
        flush_slots slots;
        int e_o_s;
        flush_choice expected;
        const char *why;
    } cases[] = {
        {{F, F, T, T, 1.0, 2.0, F, 0, F, F}, 0, WRITE_VIDEO, "earlier video first"},
        {{F, F, T, T, 2.0, 1.0, F, 0, F, F}, 0, WRITE_AUDIO, "earlier audio first"},
        {{F, F, T, T, 1.0, 1.0, F, 0, F, F}, 0, WRITE_VIDEO, "tie goes to video"},
        {{F, F, T, F, 1.0, 0.0, F, 0, F, F}, 0, WRITE_NONE, "video alone waits"},
        {{F, F, F, T, 0.0, 1.0, F, 0, F, F}, 0, WRITE_NONE, "audio alone waits"},
        {{F, F, F, T, 0.0, 1.0, F, 0, T, F}, 0, WRITE_AUDIO, "after the end of video"},
        {{F, F, F, T, 0.0, 1.0, F, 0, F, T}, 0, WRITE_NONE, "ended audio waits for video"},
        {{F, F, T, F, 5.0, 0.0, F, 0, T, F}, 0, WRITE_NONE, "ended video waits for audio"},
        {{F, F, T, F, 5.0, 0.0, F, 0, F, T}, 0, WRITE_VIDEO, "after the end of audio"},
        {{F, F, F, T, 0.0, 1.0, F, 0, F, F}, 2, WRITE_AUDIO, "after the end of all"},
        {{F, T, T, F, 3.0, 0.0, F, 0, F, F}, 0, WRITE_VIDEO, "video only"},
        {{T, F, F, T, 0.0, 3.0, F, 0, F, F}, 0, WRITE_AUDIO, "audio only"},
        {{F, F, T, T, 1.0, 2.0, T, 1.0, F, F}, 0, WRITE_KATE, "kate not later"},
        {{F, F, T, T, 1.0, 2.0, T, 1.5, F, F}, 0, WRITE_VIDEO, "kate later"},
        {{F, T, T, F, 2.0, 0.0, T, 2.0, F, F}, 0, WRITE_KATE, "kate tie goes first"},
        {{F, F, F, F, 0.0, 0.0, T, 5.0, F, F}, 0, WRITE_NONE, "kate alone waits"},
        {{F, F, T, F, 9.0, 0.0, T, 5.0, F, F}, 2, WRITE_KATE, "kate first at end"},
        {{F, F, F, T, 0.0, 4.0, T, 6.0, T, F}, 0, WRITE_AUDIO, "earlier audio at end"},
        {{F, F, F, T, 0.0, 4.0, T, 6.0, F, F}, 0, WRITE_NONE, "kate and audio wait for video"},
        {{F, F, T, F, 7.0, 0.0, T, 6.0, F, T}, 0, WRITE_KATE, "later video at end"},
        {{F, F, F, F, 0.0, 0.0, T, 6.0, T, T}, 0, WRITE_KATE, "kate after both ended"},
        {{F, F, F, F, 0.0, 0.0, T, 6.0, T, F}, 0, WRITE_NONE, "kate waits for running audio"},
        {{F, F, T, T, 9.0, 0.0, F, 0, T, T}, 2, WRITE_AUDIO, "both full at end"},
        {{F, F, F, F, 0.0, 0.0, F, 0, F, F}, 2, WRITE_NONE, "nothing held"},
    };
    for (const auto &c : cases) EXPECT_EQ(flush_decision(c.slots, c.e_o_s), c.expected) << c.why;
}

// googletest builds a new fixture for each test, so every test has its own scratch directory and
// the same file names can be used again.
class Conversion : public ::testing::Test {
  protected:
    e2e::scratch dir;
    std::string path(const std::string &name) { return dir / name; }
    // The arguments are pasted into a command line, so callers quote each path with e2e::q.
    e2e::result convert(const std::string &args) { return e2e::run(e2e::ogvmill() + " " + args); }
};

TEST_F(Conversion, KeepsEveryFrameSizeAndRate) {
    const std::string in = path("clip.avi"), out = path("clip.ogv");
    ASSERT_TRUE(
        e2e::make_media("-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v mpeg4", in));
    // Without -o the output name is derived from the input, so the result must appear beside the
    // clip as clip.ogv.
    const auto r = convert(e2e::q(in));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::validate(out), "");
    EXPECT_EQ(e2e::decode_errors(out), "");
    EXPECT_EQ(e2e::probe(out, "v:0", "stream=codec_name,width,height,r_frame_rate"),
              "theora\n320\n240\n25/1");
    // 25 pictures a second for 2 seconds make 50. ffprobe gets this number by reading the frames,
    // not from a header field.
    EXPECT_EQ(e2e::probe(out, "v:0", "stream=nb_read_frames", true), "50");
}

TEST_F(Conversion, FrameIsPictureRoundedUpTo16) {
    const std::string in = path("in.mkv"), out = path("out.ogv");
    ASSERT_TRUE(e2e::make_media(
        "-f lavfi -i color=c=white:size=480x270:rate=25:duration=0.4 -c:v ffv1 -pix_fmt yuv420p",
        in));
    const auto r = convert(e2e::q(in) + " -o " + e2e::q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::validate(out), "");
    // libtheora codes only the picture area (it extends the picture's edges into the rest of the
    // frame), so the pad colour itself is not visible to a decoder.
    int checked = 0;
    // The second sample, row 269 and column 479, is the last pixel of the 480x270 picture. Video
    // white is about 235, so a limit of 200 leaves room for coding loss.
    auto ts = oggr::decode_theora(out, [&](th_ycbcr_buffer b, int) {
        EXPECT_GT(b[0].data[100 * b[0].stride + 100], 200);
        EXPECT_GT(b[0].data[269 * b[0].stride + 479], 200);
        ++checked;
    });
    ASSERT_TRUE(ts.ok);
    EXPECT_EQ(ts.info.frame_width, 480u);
    EXPECT_EQ(ts.info.frame_height, 272u);
    EXPECT_EQ(ts.info.pic_width, 480u);
    EXPECT_EQ(ts.info.pic_height, 270u);
    EXPECT_EQ(ts.info.pic_x, 0u);
    EXPECT_EQ(ts.info.pic_y, 0u);
    // 0.4 seconds at 25 pictures a second. The count also proves that the checks in the callback
    // ran at all.
    EXPECT_EQ(checked, 10);
}

TEST_F(Conversion, StartAndEndTimeCountPictures) {
    // The decoder runs threaded and returns pictures many packets late: those of packets before
    // the start still belong before it.
    const std::string in = path("four.mp4"), out = path("cut.ogv");
    // With -bf 0 there are no B-frames, so pictures come late only because of the decoder's
    // threads and not because of reordering.
    ASSERT_TRUE(e2e::make_media(
        "-f lavfi -i testsrc2=size=160x120:rate=25:duration=4 -c:v libx264 -bf 0", in));
    // The clip has 100 pictures in 4 seconds, and each case keeps 2 seconds of it: from 2 to 4,
    // from 0 to 2 and from 1 to 3.
    const struct {
        const char *args;
        const char *pictures;
    } cases[] = {
        {"--starttime 2", "50"}, {"--endtime 2", "50"}, {"--starttime 1 --endtime 3", "50"}};
    for (const auto &c : cases) {
        const auto r = convert(std::string(c.args) + " " + e2e::q(in) + " -o " + e2e::q(out));
        ASSERT_EQ(r.status, 0) << c.args << r.err;
        EXPECT_EQ(e2e::validate(out), "") << c.args;
        EXPECT_EQ(e2e::probe(out, "v:0", "stream=nb_read_frames", true), c.pictures) << c.args;
    }
}

TEST_F(Conversion, ReorderingDecoderKeepsEveryFrame) {
    const std::string in = path("bframes.mp4"), out = path("bframes.ogv");
    ASSERT_TRUE(e2e::make_media(
        "-f lavfi -i testsrc2=size=320x240:rate=30:duration=2 -c:v libx264 -bf 3 -g 12", in));
    const auto r = convert(e2e::q(in) + " -o " + e2e::q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::validate(out), "");
    // With B-frames the decoder still holds pictures when the input ends. They have to be drained,
    // or the count falls short of 30 * 2 = 60.
    EXPECT_EQ(e2e::probe(out, "v:0", "stream=nb_read_frames", true), "60");
    // Only the very last packet of the stream ends it.
    const auto packets = oggr::read_packets(oggr::read_pages(out));
    for (const auto &s : packets) {
        if (!oggr::is_theora(s.second)) continue;
        // Comparing i + 1 with the size keeps the unsigned arithmetic from wrapping and leaves out
        // the last packet, which is checked on its own below.
        for (size_t i = 0; i + 1 < s.second.size(); ++i) ASSERT_FALSE(s.second[i].eos) << i;
        EXPECT_TRUE(s.second.back().eos);
    }
}

TEST_F(Conversion, StandardOutputPipe) {
    const std::string in = path("in.avi"), out = path("piped.ogv");
    ASSERT_TRUE(
        e2e::make_media("-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -c:v mpeg4", in));
    // A pipe cannot seek, so the file has to be complete and valid when its bytes are written
    // strictly in order.
    const auto r = convert(e2e::q(in) + " -o - | cat > " + e2e::q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::validate(out), "");
    EXPECT_EQ(e2e::probe(out, "v:0", "stream=nb_read_frames", true), "25");
}

TEST_F(Conversion, StandardInput) {
    const std::string in = path("in.ts"), out = path("stdin.ogv");
    ASSERT_TRUE(e2e::make_media(
        "-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -c:v mpeg2video", in));
    // The input cannot be rewound either. MPEG-TS suits this, as it can be read from front to back
    // without an index.
    const auto r = e2e::run("cat " + e2e::q(in) + " | " + e2e::ogvmill() + " - -o " + e2e::q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::validate(out), "");
    EXPECT_EQ(e2e::probe(out, "v:0", "stream=nb_read_frames", true), "25");
}

TEST_F(Conversion, TruncatedInputGivesACompleteFile) {
    const std::string in = path("full.ts"), cut = path("cut.ts"), out = path("cut.ogv");
    ASSERT_TRUE(e2e::make_media(
        "-f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -c:v mpeg2video -b:v 800k", in));
    // 200111 is not a multiple of the 188-byte transport packet, so the cut falls inside a packet
    // and the last picture data is incomplete.
    ASSERT_EQ(e2e::run("head -c 200111 " + e2e::q(in) + " > " + e2e::q(cut)).status, 0);
    const auto r = convert(e2e::q(cut) + " -o " + e2e::q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::validate(out), "");
    EXPECT_EQ(e2e::decode_errors(out), "");
    // The whole clip has 100 pictures. Fewer than that shows that the cut took effect, and more
    // than 5 that the part before it was converted. The exact number depends on how the encoder
    // spread its bits.
    const int frames = std::stoi(e2e::probe(out, "v:0", "stream=nb_read_frames", true));
    EXPECT_GT(frames, 5);
    EXPECT_LT(frames, 100);
}

TEST_F(Conversion, RefusedInputsAndOutputs) {
    const std::string in = path("in.avi");
    ASSERT_TRUE(
        e2e::make_media("-f lavfi -i testsrc2=size=160x120:rate=25:duration=0.2 -c:v mpeg4", in));
    const std::string missing = path("missing.avi");
    auto r = convert(e2e::q(missing));
    EXPECT_EQ(r.status, 1);
    // The whole of standard error is compared, so a missing input must produce this message and
    // nothing else.
    EXPECT_EQ(r.err, "\nFile `" + missing + "' does not exist or has an unknown format.\n");

    const std::string bad_out = path("no/such/dir/out.ogv");
    r = convert(e2e::q(in) + " -o " + e2e::q(bad_out));
    EXPECT_EQ(r.status, 1);
    // Only searched for, because other text may be printed about the input, which is readable
    // here.
    EXPECT_NE(r.err.find("\nUnable to open output file `" + bad_out + "'.\n"), std::string::npos)
        << r.err;

    // With no input argument the name in the message is empty.
    r = convert("-o " + e2e::q(path("x.ogv")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nFile `' does not exist or has an unknown format.\n");

    // A file that is not media at all.
    const std::string junk = path("junk.avi");
    ASSERT_EQ(e2e::run("head -c 5000 /dev/urandom > " + e2e::q(junk)).status, 0);
    // The bytes differ on every run, so only the exit status is checked and not the wording.
    r = convert(e2e::q(junk) + " -o " + e2e::q(path("junk.ogv")));
    EXPECT_EQ(r.status, 1) << r.err;
}

TEST_F(Conversion, NoPictureStillEndsTheVideoStream) {
    // The start lies beyond the end of the video but not of the sound: no picture is ever
    // decoded after it, while sound is converted. (With no sound either the run fails.)
    const std::string in = path("short.mp4"), out = path("late.ogv");
    ASSERT_TRUE(
        e2e::make_media("-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i "
                        "sine=sample_rate=22050:duration=4 -c:v libx264 -bf 2 -c:a aac",
                        in));
    // The video ends at 2 seconds and the sound at 4, so a start at 3 leaves a second of sound and
    // no picture.
    const auto r = convert(e2e::q(in) + " --starttime 3 -o " + e2e::q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("no picture could be decoded"), std::string::npos) << r.err;
    EXPECT_EQ(e2e::validate(out), "");
    EXPECT_EQ(e2e::decode_errors(out), "");
    // The output still holds one picture although none was decoded, so the video stream has data
    // and a proper end. The lack of pictures is a warning, not a failure.
    EXPECT_EQ(oggr::theora_header(out).pictures, 1);
}

// A live input that goes quiet: the read that waits on the pipe gives up at the interrupt.
TEST_F(Conversion, InterruptionEndsAReadWaitingOnAPipe) {
    const std::string in = path("live.ts"), out = path("live.ogv"), fifo = path("live.fifo");
    ASSERT_TRUE(e2e::make_media(
        "-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -c:v mpeg2video -f mpegts", in));
    // After the clip is through, the sleep keeps the write end of the FIFO open, so the program
    // waits for more data instead of meeting the end of the file. The writer runs in the
    // background and its process id is kept so that it can be killed afterwards.
    const auto r =
        e2e::run("mkfifo " + e2e::q(fifo) + "; (cat " + e2e::q(in) + "; sleep 30) >" +
                 e2e::q(fifo) + " & writer=$!; " +
                 e2e::interrupt_after(e2e::ogvmill() + " " + e2e::q(fifo) + " -o " + e2e::q(out), 2,
                                      "kill $writer"));
    // An interrupted run reports 1, yet what was converted until then must be a complete,
    // decodable file.
    EXPECT_EQ(r.status, 1) << r.err;
    // The writer would stay for 30 seconds, so ending within one second shows that the waiting
    // read itself was broken off.
    EXPECT_LT(std::stoi(r.out), 1000) << "ms from the signal to the end";
    EXPECT_EQ(e2e::validate(out), "");
    EXPECT_EQ(e2e::decode_errors(out), "");
    EXPECT_GT(std::stoi(e2e::probe(out, "v:0", "stream=nb_read_frames", true)), 0);
}

TEST_F(Conversion, FullDiskIsAFailure) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    const std::string in = path("in.avi");
    ASSERT_TRUE(
        e2e::make_media("-f lavfi -i testsrc2=size=160x120:rate=25:duration=0.5 -c:v mpeg4", in));
    // /dev/full can be opened but refuses each write for lack of space, so the failure comes while
    // writing and not when the output is opened.
    const auto r = convert(e2e::q(in) + " -o /dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("FAILURE: Failed to write"), std::string::npos) << r.err;
}

}  // namespace
