// SPDX-License-Identifier: GPL-2.0-or-later
// Theora on several cores: segments encoded by fresh encoders and stitched into one stream,
// checked in-process packet by packet and end to end with libtheora's decoder, oggz-validate,
// ffprobe and a full ffmpeg decode.
#include <gtest/gtest.h>

#include <theora/theoradec.h>
#include <theora/theoraenc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "input/convert.h"
#include "e2e.h"
#include "ogg_reader.h"
#include "in_process.h"
#include "encode/segment_encoder.h"
#include "ogg/theorautils.h"

namespace {

using e2e::q;

// Owns a copy of the bytes, as the encoder and libogg lend theirs for a short time. The comparison
// takes in granule position and end flag too, so two runs are equal only if the stitching is also
// the same.
struct data_packet {
    std::vector<unsigned char> data;
    int64_t granulepos;  // -1 where the page does not end with the packet
    bool eos;
    bool operator==(const data_packet &o) const {
        return data == o.data && granulepos == o.granulepos && eos == o.eos;
    }
};

// Decodes the data packets with libtheora and checks the stitching: every packet decodes, the
// first is a keyframe, each granule position gives the packet's picture number, a keyframe's has
// offset 0 and none has an offset of max_gap or more, and only the last packet ends the stream.
// Returns the faults, empty when there are none; counts pictures and coded (non-empty) ones.
std::string check_stream(const th_info &ti, const th_setup_info *setup,
                         const std::vector<data_packet> &packets, int max_gap, int *pictures,
                         int *coded = nullptr) {
    th_dec_ctx *dec = th_decode_alloc(&ti, setup);
    if (!dec) return "no decoder";
    const int shift = ti.keyframe_granule_shift;
    std::string faults;
    *pictures = 0;
    if (coded) *coded = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const data_packet &p = packets[i];
        ogg_packet op{};
        op.packet = const_cast<unsigned char *>(p.data.data());
        op.bytes = static_cast<long>(p.data.size());
        op.granulepos = p.granulepos;
        op.e_o_s = p.eos;
        const std::string at = " at picture " + std::to_string(i) + ";";
        // An empty packet repeats the picture before it and does not count as a keyframe, so a
        // stream cannot begin with one.
        const bool key = th_packet_iskeyframe(&op) == 1;
        if (i == 0 && !key) faults += " no keyframe first;";
        // Only negative values are faults: libtheora answers a repeated picture with a positive
        // one.
        if (th_decode_packetin(dec, &op, nullptr) < 0) faults += " does not decode" + at;
        ++*pictures;
        if (coded && op.bytes > 0) ++*coded;
        if (p.granulepos != -1) {
            // The low `shift` bits count the pictures since the last keyframe. With a shift of 6,
            // 4101 = 64 * 64 + 5 has offset 5.
            const int64_t offset = p.granulepos & ((int64_t{1} << shift) - 1);
            if (th_granule_frame(dec, p.granulepos) != static_cast<int64_t>(i))
                faults += " granule " + std::to_string(p.granulepos) + " gives picture " +
                          std::to_string(th_granule_frame(dec, p.granulepos)) + at;
            if (key && offset != 0) faults += " keyframe granule offset not 0" + at;
            if (offset >= max_gap) faults += " keyframes too far apart" + at;
        }
        // True for a flag missing on the last packet as well as for one set too early.
        if (p.eos != (i + 1 == packets.size())) faults += " end flag" + at;
        // One slip in the stitching can shift all later pictures, so the report is cut off after
        // some 400 characters. The picture count is then too low as well.
        if (faults.size() > 400) break;
    }
    th_decode_free(dec);
    return faults;
}

// --- the segment encoder in-process -----------------------------------------------------------

// The headers of an encoder with the same settings, read by a decoder.
struct stream_headers {
    // The segment encoder's packets start behind the headers, so a decoder for them needs headers
    // from elsewhere. A plain encoder with the same settings provides them, and each goes straight
    // into the decoder's set-up. No picture is encoded for this.
    th_info di;
    th_comment dc;
    th_setup_info *setup = nullptr;
    stream_headers(const th_info &ti, int keyint) {
        th_info_init(&di);
        th_comment_init(&dc);
        th_info enc_info = ti;
        th_enc_ctx *td = th_encode_alloc(&enc_info);
        EXPECT_NE(td, nullptr);
        // GoogleTest's ASSERT macros cannot be used in a constructor. setup stays null here, and
        // check_stream then reports that there is no decoder.
        if (!td) return;
        th_encode_ctl(td, TH_ENCCTL_SET_KEYFRAME_FREQUENCY_FORCE, &keyint, sizeof keyint);
        th_comment tc;
        th_comment_init(&tc);
        ogg_packet op;
        while (th_encode_flushheader(td, &tc, &op) > 0)
            EXPECT_GT(th_decode_headerin(&di, &dc, &setup, &op), 0);
        th_encode_free(td);
        th_comment_clear(&tc);
    }
    ~stream_headers() {
        th_setup_free(setup);
        th_comment_clear(&dc);
        th_info_clear(&di);
    }
};

// Multiples of 16, as Theora asks of the coded frame, so frame and picture size can be the same.
constexpr int kWidth = 64, kHeight = 48;

// A picture that moves with its index, so predicted pictures carry data.
struct test_picture {
    // ycbcr points into the plane vectors, so it is valid only as long as this object lives.
    std::vector<unsigned char> plane[3];
    th_ycbcr_buffer ycbcr;
    explicit test_picture(int n) {
        for (int p = 0; p < 3; ++p) {
            // The two colour planes have half the width and height, 32 x 24, to match the 4:2:0
            // format set in test_info.
            const int w = p ? kWidth / 2 : kWidth, h = p ? kHeight / 2 : kHeight;
            const int stride = w + 5;  // not the width: the copy must follow the strides
            plane[p].assign(static_cast<size_t>(stride) * h, 0);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    plane[p][y * stride + x] =
                        static_cast<unsigned char>((x * 7 + y * 3 + n * (p + 2) * 5) ^ (n * 13));
            ycbcr[p] = {w, h, stride, plane[p].data()};
        }
    }
};

th_info test_info(int keyint, int bitrate) {
    th_info ti;
    th_info_init(&ti);
    ti.frame_width = ti.pic_width = kWidth;
    ti.frame_height = ti.pic_height = kHeight;
    ti.fps_numerator = 25;
    ti.fps_denominator = 1;
    ti.quality = 40;
    ti.target_bitrate = bitrate;
    // The offset part of a granule position runs from 0 to keyint - 1, so this is the number it
    // must have bits for: 63 with an interval of 64, which takes six.
    ti.keyframe_granule_shift = bit_length(static_cast<unsigned>(keyint - 1));
    ti.pixel_fmt = TH_PF_420;
    return ti;
}

// Feeds pictures with the given repeat counts as the multiplexer does: a hand-over after each.
std::vector<data_packet> encode_segments(const th_info &ti, const theora_settings &set, int threads,
                                         const std::vector<int> &dups) {
    // Starts the encoder, adds the pictures one by one and takes out whatever is ready after each.
    // The last picture is flagged as such, and the drain that follows it has to bring out all
    // remaining packets, since no other comes later.
    segment_encoder *se = segment_encoder_start(ti, set, threads, size_t{1} << 26);
    std::vector<data_packet> out;
    for (size_t i = 0; i < dups.size(); ++i) {
        // The picture is gone at the end of each round, so the encoder has to have its own copy of
        // what it still needs.
        test_picture pic(static_cast<int>(i));
        EXPECT_EQ(segment_encoder_add(se, pic.ycbcr, dups[i], i + 1 == dups.size()), SEGMENT_OK);
        ogg_packet op;
        int r;
        while ((r = segment_encoder_packetout(se, &op)) > 0) {
            EXPECT_EQ(op.b_o_s, 0);
            // The stream's first page belongs to the headers. They take the packet numbers 0 to 2,
            // so data packets count from 3 without gaps.
            EXPECT_EQ(op.packetno, static_cast<int64_t>(out.size() + 3));
            out.push_back({std::vector<unsigned char>(op.packet, op.packet + op.bytes),
                           op.granulepos, op.e_o_s != 0});
        }
        // 0 means nothing more for now; a negative result would be an error.
        EXPECT_EQ(r, 0);
    }
    segment_encoder_free(se);
    return out;
}

TEST(SegmentEncoder, StitchedStreamsDecodeAndDoNotDependOnTheThreads) {
    auto runs = [](std::vector<int> d, int times) {
        std::vector<int> all;
        for (int i = 0; i < times; ++i) all.insert(all.end(), d.begin(), d.end());
        return all;
    };
    const struct {
        const char *name;
        int keyint, bitrate;
        std::vector<int> dups;
    } cases[] = {
        {"shorter than a segment, repeats at the end", 64, 0, {0, 0, 0, 2, 0, 5}},
        {"last segment shorter", 64, 0, runs({0}, 150)},
        // Segments of 90: runs cross boundaries, reach the keyframe interval, span segments.
        {"repeats across boundaries", 30, 0, runs({0, 3, 0, 29, 0, 40, 1, 200, 0}, 4)},
        {"every picture a keyframe", 1, 0, runs({0, 2, 0, 1}, 20)},
        {"interval above the segment", 1000, 0, runs({0}, 300)},
        {"bitrate mode", 100, 20000, runs({0, 1}, 170)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const th_info ti = test_info(c.keyint, c.bitrate);
        const theora_settings set{1, c.keyint, -1, 0};
        const std::vector<data_packet> one = encode_segments(ti, set, 1, c.dups);
        EXPECT_EQ(encode_segments(ti, set, 3, c.dups), one);
        EXPECT_EQ(encode_segments(ti, set, -1, c.dups), one) << "without worker threads";

        const stream_headers h(ti, c.keyint);

        int expected = 0;
        for (int d : c.dups) expected += d + 1;
        const int length =
            segment_layout(c.keyint, c.bitrate > 0, size_t{kWidth} * kHeight * 3 / 2);
        int pictures = 0;
        EXPECT_EQ(check_stream(h.di, h.setup, one, std::min(c.keyint, length), &pictures), "");
        EXPECT_EQ(pictures, expected);
        // Every segment opens with a keyframe.
        for (size_t i = 0; i < one.size(); i += length) {
            ogg_packet kp{};
            kp.packet = const_cast<unsigned char *>(one[i].data.data());
            kp.bytes = static_cast<long>(one[i].data.size());
            EXPECT_EQ(th_packet_iskeyframe(&kp), 1) << "picture " << i;
        }
    }
}

TEST(SegmentEncoder, CutEndsTheStreamWhereTheWorkersAre) {
    // Cut in mid-segment and at a segment's end (the last picture then begins a segment); in
    // bitrate mode too, where a worker may be in a warm-up when the cut comes.
    for (const auto &[cut_at, bitrate] :
         {std::pair{700, 0}, {768, 0}, {700, 20000}, {768, 20000}}) {
        SCOPED_TRACE(std::to_string(cut_at) + (bitrate ? " bitrate" : ""));
        const th_info ti = test_info(64, bitrate);
        const theora_settings set{1, 64, -1, 0};
        segment_encoder *se = segment_encoder_start(ti, set, 3, size_t{1} << 26);
        volatile sig_atomic_t interrupted = 0;
        segment_encoder_watch(se, &interrupted);
        std::vector<data_packet> out;
        const int total = 2000;
        for (int i = 0; i < total; ++i) {
            if (i == cut_at) interrupted = 1;
            test_picture pic(i);
            ASSERT_EQ(segment_encoder_add(se, pic.ycbcr, 0, i + 1 == total), SEGMENT_OK);
            ogg_packet op;
            while (segment_encoder_packetout(se, &op) > 0)
                out.push_back({std::vector<unsigned char>(op.packet, op.packet + op.bytes),
                               op.granulepos, op.e_o_s != 0});
        }
        segment_encoder_free(se);
        const stream_headers h(ti, 64);
        int pictures = 0;
        EXPECT_EQ(check_stream(h.di, h.setup, out, 64, &pictures), "");
        EXPECT_GT(pictures, 0);
        EXPECT_LE(pictures, cut_at + 1);
    }
}

TEST(SegmentEncoder, SegmentLengthFollowsTheKeyframeInterval) {
    // Multiples of the interval: of at least 64 pictures in quality mode and in bitrate mode with
    // a warm-up, of at least 256 where the rate control starts cold (large intervals, 2160p).
    const size_t p720 = 1280 * 720 * 3 / 2, p2160 = 3840 * 2160 * 3 / 2;
    const struct {
        int keyint;
        bool bitrate;
        size_t picture_bytes;
        int length, warmup;
    } cases[] = {
        {1, false, p720, 64, 0},    {30, false, p720, 90, 0},     {64, false, p720, 64, 0},
        {100, false, p720, 100, 0}, {1000, false, p720, 1000, 0}, {64, true, p720, 64, 64},
        {30, true, p720, 90, 90},   {100, true, p720, 100, 100},  {64, true, p2160, 256, 0},
        {256, true, p720, 256, 0},  {512, true, p720, 512, 0},    {1000, true, p720, 1000, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.keyint) + (c.bitrate ? " bitrate" : " quality"));
        EXPECT_EQ(segment_layout(c.keyint, c.bitrate, c.picture_bytes), c.length);
        EXPECT_EQ(segment_warmup(c.keyint, c.bitrate, c.picture_bytes), c.warmup);
    }
}

// --- whole conversions --------------------------------------------------------------------------

// The Theora stream of a file: decoder set-up and data packets, read with our reader.
struct file_stream {
    // Set only if exactly three headers were read; the tests check it before they use the set-up
    // data.
    bool ok = false;
    th_info info{};
    th_setup_info *setup = nullptr;
    std::vector<data_packet> packets;
    ~file_stream() {
        th_setup_free(setup);
        th_info_clear(&info);
    }
};

// Takes the first Theora stream it meets and leaves the others. Header packets go into the
// decoder's set-up until one is not a header, and the loop after it copies the rest from that very
// index.
void read_stream(const std::string &path, file_stream *fs) {
    for (const auto &entry : oggr::read_packets(oggr::read_pages(path))) {
        if (!oggr::is_theora(entry.second)) continue;
        th_info_init(&fs->info);
        th_comment tc;
        th_comment_init(&tc);
        size_t i = 0;
        for (; i < entry.second.size(); ++i) {
            const oggr::packet &pk = entry.second[i];
            ogg_packet op{};
            op.packet = const_cast<unsigned char *>(pk.data.data());
            op.bytes = static_cast<long>(pk.data.size());
            // libtheora accepts the first header only with this flag set.
            op.b_o_s = pk.bos;
            if (th_decode_headerin(&fs->info, &tc, &fs->setup, &op) <= 0) break;
        }
        th_comment_clear(&tc);
        fs->ok = i == 3;
        for (; i < entry.second.size(); ++i)
            fs->packets.push_back(
                {entry.second[i].data, entry.second[i].granulepos, entry.second[i].eos});
        return;
    }
}

class ParallelConversion : public ::testing::Test {
  protected:
    static e2e::scratch *tmp;

    static void SetUpTestSuite() {
        tmp = new e2e::scratch;
        const std::string video = "-f lavfi -i testsrc2=size=160x120:rate=25:duration=";
        ASSERT_TRUE(e2e::make_media(video + "1.6 -c:v mpeg4 -q:v 3", *tmp / "short.mkv"));
        ASSERT_TRUE(e2e::make_media(video + "12 -f lavfi -i sine=frequency=440:duration=12 -c:v "
                                            "mpeg4 -q:v 3 -c:a pcm_s16le -shortest",
                                    *tmp / "clip.mkv"));
        ASSERT_TRUE(
            e2e::make_media("-f lavfi -i testsrc2=size=160x120:rate=1:duration=4 -c:v mpeg4 -q:v 3",
                            *tmp / "slow.mkv"));
        // A scene change 31 pictures before a segment at -V: inside its warm-up.
        ASSERT_TRUE(
            e2e::make_media("-f lavfi -i testsrc2=size=160x120:rate=25:duration=9 -f lavfi -i "
                            "testsrc=size=160x120:rate=25:duration=3 -filter_complex "
                            "'[1:v]negate[b];[0:v][b]concat=n=2' -c:v mpeg4 -q:v 3",
                            *tmp / "cut.mkv"));
    }
    static void TearDownTestSuite() { delete tmp; }

    static e2e::result convert(const std::string &in, const std::string &args,
                               const std::string &out) {
        return e2e::run(q(e2e::ogvmill()) + " " + q(*tmp / in) + " " + args + " -o " + q(out));
    }
};
e2e::scratch *ParallelConversion::tmp;

TEST_F(ParallelConversion, OutputsDecodeWithTheirGranulePositions) {
    const struct {
        const char *input, *args;
        int pictures, keyint;
        bool bitrate;
    } cases[] = {
        // The last picture is shown once: its repeats come from the picture after it.
        {"short.mkv", "", 40, 64, false},  // shorter than one segment
        {"clip.mkv", "", 300, 64, false},  // the last segment shorter
        {"clip.mkv", "-F 50", 599, 64, false},
        {"slow.mkv", "-F 25 --keyint 30", 76, 30, false},   // runs of 25 across segments of 90
        {"slow.mkv", "-F 50 --keyint 30", 151, 30, false},  // runs above the keyframe interval
        {"clip.mkv", "--keyint 1", 300, 1, false},
        {"clip.mkv", "--keyint 30", 300, 30, false},
        {"clip.mkv", "--keyint 100", 300, 100, false},
        {"clip.mkv", "--keyint 1000", 300, 1000, false},
        {"clip.mkv", "-V 200", 300, 64, true},
        {"cut.mkv", "-V 200", 300, 64, true},
        {"cut.mkv", "-V 200 --threads 1", 300, 64, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.input) + " " + c.args);
        const std::string out = *tmp / "out.ogv";
        const e2e::result r = convert(c.input, c.args, out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(e2e::validate(out), "");
        EXPECT_EQ(e2e::decode_errors(out), "");
        file_stream fs;
        read_stream(out, &fs);
        ASSERT_TRUE(fs.ok);
        int pictures = 0, coded = 0;
        const int length = segment_layout(c.keyint, c.bitrate, size_t{160} * 128 * 3 / 2);
        const int gap = std::min(c.keyint, length);
        EXPECT_EQ(check_stream(fs.info, fs.setup, fs.packets, gap, &pictures, &coded), "");
        EXPECT_EQ(pictures, c.pictures);
        // Every segment opens with a keyframe, warmed up or not.
        for (size_t i = 0; i < fs.packets.size(); i += static_cast<size_t>(length)) {
            ogg_packet kp{};
            kp.packet = fs.packets[i].data.data();
            kp.bytes = static_cast<long>(fs.packets[i].data.size());
            EXPECT_EQ(th_packet_iskeyframe(&kp), 1) << "picture " << i;
        }
        // ffmpeg counts the pictures that carry data, not the repeats.
        EXPECT_EQ(e2e::probe(out, "v:0", "stream=nb_read_frames", true), std::to_string(coded));
    }
}

TEST_F(ParallelConversion, SameBytesWhateverTheThreadCount) {
    // Quality mode, and bitrate mode, whose segments read a first pass ahead (repeats included).
    for (const std::string args : {"-F 50 --seek-index", "-F 50 -V 300"}) {
        SCOPED_TRACE(args);
        const std::string one = *tmp / "t1.ogv", two = *tmp / "t2.ogv", all = *tmp / "t0.ogv";
        ASSERT_EQ(convert("clip.mkv", args + " --threads 1", one).status, 0);
        ASSERT_EQ(convert("clip.mkv", args + " --threads 2", two).status, 0);
        ASSERT_EQ(convert("clip.mkv", args, all).status, 0);
        EXPECT_EQ(e2e::validate(one), "");
        EXPECT_EQ(e2e::decode_errors(one), "");
        const std::string bytes = oggr::without_serials(one);
        EXPECT_GT(bytes.size(), 100000u);
        EXPECT_TRUE(oggr::without_serials(two) == bytes);
        EXPECT_TRUE(oggr::without_serials(all) == bytes);
    }
}

TEST_F(ParallelConversion, RefusedThreadCounts) {
    // A negative number, no number, one that is too large, and one with a letter behind it.
    for (const char *n : {"-1", "x", "1025", "2x"}) {
        const e2e::result r = convert("short.mkv", std::string("--threads ") + n, *tmp / "r.ogv");
        EXPECT_EQ(r.status, 1) << n;
        EXPECT_NE(r.err.find("valid for threads"), std::string::npos) << r.err;
    }
}

// The media position of the last console progress line in `err`; -1 when there is none.
double last_progress(const std::string &err) {
    const size_t at = err.rfind("\r  ");
    int h = 0, m = 0;
    double sec = 0;
    if (at == std::string::npos || sscanf(err.c_str() + at + 3, "%d:%d:%lf", &h, &m, &sec) != 3)
        return -1;
    return h * 3600 + m * 60 + sec;
}

TEST_F(ParallelConversion, InterruptionEndsSoundAndPictureTogether) {
    const std::string part = *tmp / "part.mkv", in = *tmp / "loop.mkv";
    ASSERT_TRUE(e2e::make_media(
        "-f lavfi -i testsrc2=size=960x540:rate=25:duration=20 -f lavfi -i "
        "sine=frequency=440:sample_rate=44100:duration=20 -c:v mpeg4 -q:v 10 -c:a aac",
        part));
    ASSERT_TRUE(e2e::make_media("-stream_loop 14 -i " + q(part) + " -c copy", in));
    // The run ends at the pictures the workers have reached, not after every one fed, and the
    // sound ends there too, though it was read far ahead. Two workers take copies of the
    // pictures, eight decode the packets; a live input small enough for one encoder has no
    // workers at all.
    const struct {
        const char *name, *args, *signal;
        double after;
        bool piped;  // input on standard input, output to a pipe
    } cases[] = {
        {"copies", "--threads 2", "INT", 1, false},
        {"packets", "--threads 8", "TERM", 1, false},
        {"every core", "", "INT", 1.5, false},
        {"live, one encoder", "-x 480 -y 270", "TERM", 1, true},
        {"live, segments", "", "INT", 1, true},
        {"sound only", "--novideo", "INT", 0.5, false},
        {"picture only", "--noaudio", "TERM", 1, false},
    };
    const std::string out = *tmp / "int.ogv", fifo = *tmp / "out.fifo";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string cmd = q(e2e::ogvmill()) + " " + (c.piped ? "- <" : "") + q(in) + " " + c.args +
                          " -o " + q(c.piped ? fifo : out);
        std::string setup, cleanup;
        if (c.piped) {
            setup = "rm -f " + q(fifo) + "; mkfifo " + q(fifo) + "; cat " + q(fifo) + " >" +
                    q(out) + " & reader=$!; ";
            cleanup = "wait $reader";
        }
        const e2e::result r =
            e2e::run(setup + e2e::interrupt_after(cmd, c.after, cleanup, c.signal));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Interrupted: `" + std::string(c.piped ? fifo : out) + "'"),
                  std::string::npos)
            << r.err;
        EXPECT_LT(std::stoi(r.out), 1000) << "ms from the signal to the end";
        EXPECT_EQ(e2e::validate(out), "");
        EXPECT_EQ(e2e::decode_errors(out), "");
        const oggr::stream_ends ends = oggr::media_ends(out);
        const bool video = strstr(c.args, "--novideo") == nullptr;
        const bool audio = strstr(c.args, "--noaudio") == nullptr;
        EXPECT_EQ(ends.video > 0, video) << ends.video;
        EXPECT_EQ(ends.audio > 0, audio) << ends.audio;
        if (video && audio) {
            // Within a picture and one Vorbis packet (a long block at 44.1 kHz).
            EXPECT_NEAR(ends.audio, ends.video, 0.04 + 2048 / 44100.0);
        }
        const double end = std::max(ends.video, ends.audio);
        EXPECT_LT(end, 300);
        // The progress shows what was converted, not how far the input was read.
        EXPECT_NEAR(last_progress(r.err), end, 0.011) << r.err.substr(r.err.size() - 200);
        if (!video) continue;
        file_stream fs;
        read_stream(out, &fs);
        ASSERT_TRUE(fs.ok);
        int pictures = 0;
        EXPECT_EQ(check_stream(fs.info, fs.setup, fs.packets, 64, &pictures), "");
        EXPECT_GT(pictures, 0);
    }
}

// Average PSNR of a file's pictures against the input's, by ffmpeg's psnr filter.
double psnr(const std::string &out, const std::string &in) {
    // The filter prints its summary to ffmpeg's log, so the log level must be info and the value
    // is looked for on standard error.
    const e2e::result r = e2e::run("ffmpeg -v info -i " + q(out) + " -i " + q(in) +
                                   " -lavfi '[0:v][1:v]psnr' -f null -");
    const size_t at = r.err.find("average:");
    // Skips the 8 characters of the label, and stod stops behind the number. The 0 for a missing
    // summary falls short of the 30 dB asked for below.
    return at == std::string::npos ? 0 : std::stod(r.err.substr(at + 8));
}

// Converts in-process with one encoder for the whole stream.
int convert_serial(const std::string &in, const std::string &words, const std::string &out) {
    std::vector<std::string> args{in, "-o", out};
    for (std::string &w : in_process::words(words)) args.push_back(w);
    oggmux_serial_theora = true;
    const int status = in_process::ogvmill(args);
    oggmux_serial_theora = false;
    return status;
}

TEST_F(ParallelConversion, SizeAndQualityOfOneEncoder) {
    // Motion and two scene cuts at 720p.
    const std::string in = *tmp / "scenes.mkv";
    ASSERT_TRUE(e2e::make_media(
        "-f lavfi -i testsrc2=size=1280x720:rate=30:duration=2.4 -f lavfi -i "
        "testsrc=size=1280x720:rate=30:duration=2.4 -f lavfi -i "
        "testsrc2=size=1280x720:rate=30:duration=2.4 -filter_complex "
        "'[1:v]hue=h=90[b];[2:v]negate,hflip[c];[0:v][b][c]concat=n=3' -c:v libx264 "
        "-preset ultrafast -crf 12",
        in));
    const std::string serial = *tmp / "serial.ogv", parallel = *tmp / "parallel.ogv";
    ASSERT_EQ(convert_serial(in, "", serial), 0);
    ASSERT_EQ(convert("scenes.mkv", "", parallel).status, 0);
    EXPECT_EQ(e2e::validate(parallel), "");

    const double serial_size = static_cast<double>(e2e::slurp(serial).size());
    const double parallel_size = static_cast<double>(e2e::slurp(parallel).size());
    EXPECT_LE(parallel_size, serial_size * 1.005);
    const double serial_psnr = psnr(serial, in), parallel_psnr = psnr(parallel, in);
    EXPECT_GT(serial_psnr, 30);
    EXPECT_GE(parallel_psnr, serial_psnr - 0.05);
    RecordProperty("size_ratio", std::to_string(parallel_size / serial_size));
    RecordProperty("psnr_delta", std::to_string(parallel_psnr - serial_psnr));
    printf("size %.0f -> %.0f (%+.3f %%), PSNR %.3f -> %.3f dB\n", serial_size, parallel_size,
           (parallel_size / serial_size - 1) * 100, serial_psnr, parallel_psnr);
}

// PSNR-Y of each picture of a stream, decoded by libtheora (repeats included), against the
// pictures of `raw` (yuv420p at the stream's picture size).
std::vector<double> psnr_y(const file_stream &f, const std::string &raw) {
    const std::string source = e2e::slurp(raw);
    const size_t w = f.info.pic_width, h = f.info.pic_height, size = w * h * 3 / 2;
    std::vector<double> values;
    th_dec_ctx *dec = th_decode_alloc(&f.info, f.setup);
    if (!dec) return values;
    for (size_t i = 0; i < f.packets.size() && (i + 1) * size <= source.size(); ++i) {
        ogg_packet op{};
        op.packet = const_cast<unsigned char *>(f.packets[i].data.data());
        op.bytes = static_cast<long>(f.packets[i].data.size());
        op.granulepos = f.packets[i].granulepos;
        th_decode_packetin(dec, &op, nullptr);
        th_ycbcr_buffer y;
        th_decode_ycbcr_out(dec, y);
        double se = 0;
        for (size_t r = 0; r < h; ++r)
            for (size_t c = 0; c < w; ++c) {
                const double d = y[0].data[static_cast<ptrdiff_t>(r) * y[0].stride + c] -
                                 static_cast<unsigned char>(source[i * size + r * w + c]);
                se += d * d;
            }
        values.push_back(se > 0 ? 10 * std::log10(255.0 * 255 * w * h / se) : 99);
    }
    th_decode_free(dec);
    return values;
}

TEST_F(ParallelConversion, BitrateModeKeepsTheRateAndQualityOfOneEncoder) {
    // Grainy detail and one still picture, at a low and a high rate: the segments' rate is as
    // close to the target as one encoder's, and their first pictures neither jump nor dip more
    // than one encoder's keyframes do. Also with a keyframe interval below the warm-up's 64
    // pictures, whose warm-up holds keyframes of the interval's own; and with every block moving
    // at a rate the coarsest quantizer overshoots, where the warm-ups run their buffers dry.
    ASSERT_TRUE(
        e2e::make_media("-f lavfi -i testsrc2=size=320x240:rate=30,noise=alls=4:allf=t "
                        "-t 9 -c:v ffv1",
                        *tmp / "grain.nut"));
    ASSERT_TRUE(
        e2e::make_media("-f lavfi -i testsrc2=size=320x240:rate=30,noise=alls=6,trim="
                        "end_frame=1,loop=loop=-1:size=1,setpts=N/30/TB -t 9 -c:v ffv1",
                        *tmp / "still.nut"));
    ASSERT_TRUE(e2e::make_media("-f lavfi -i mandelbrot=size=320x240:rate=30 -t 9 -c:v ffv1",
                                *tmp / "zoom.nut"));
    const struct {
        const char *input;
        int kbps, keyint;
    } cases[] = {{"grain.nut", 150, 64}, {"grain.nut", 600, 64}, {"still.nut", 150, 64},
                 {"still.nut", 600, 64}, {"grain.nut", 600, 30}, {"still.nut", 150, 30},
                 {"zoom.nut", 40, 64}};
    for (const auto &c : cases) {
        const std::string args = "-V " + std::to_string(c.kbps) + " -K " + std::to_string(c.keyint);
        SCOPED_TRACE(std::string(c.input) + " " + args);
        const std::string in = *tmp / c.input, serial = *tmp / "rs.ogv", parallel = *tmp / "rp.ogv";
        ASSERT_EQ(convert_serial(in, args, serial), 0);
        ASSERT_EQ(convert(c.input, args, parallel).status, 0);
        file_stream s, p;
        read_stream(serial, &s);
        read_stream(parallel, &p);
        ASSERT_TRUE(s.ok && p.ok);
        ASSERT_EQ(s.packets.size(), p.packets.size());
        auto rate_error = [&](const file_stream &f) {
            double bits = 0;
            for (const data_packet &d : f.packets) bits += 8.0 * d.data.size();
            return std::abs(bits * 30 / f.packets.size() / (c.kbps * 1000.0) - 1);
        };
        EXPECT_LE(rate_error(p), rate_error(s) + 0.02);
        const std::string raw = *tmp / "source.yuv";
        ASSERT_EQ(
            e2e::run("ffmpeg -v error -y -i " + q(in) + " -f rawvideo -pix_fmt yuv420p " + q(raw))
                .status,
            0);
        const std::vector<double> ps = psnr_y(s, raw), pp = psnr_y(p, raw);
        ASSERT_EQ(pp.size(), ps.size());
        ASSERT_EQ(pp.size(), p.packets.size());
        double key_jump = 0;
        for (size_t i = 1; i < ps.size(); ++i) {
            ogg_packet op{};
            op.packet = s.packets[i].data.data();
            op.bytes = static_cast<long>(s.packets[i].data.size());
            if (th_packet_iskeyframe(&op) == 1) key_jump = std::max(key_jump, ps[i] - ps[i - 1]);
        }
        const size_t length =
            static_cast<size_t>(segment_layout(c.keyint, true, size_t{320} * 240 * 3 / 2));
        for (size_t i = length; i < pp.size(); i += length) {
            EXPECT_LE(std::abs(pp[i] - pp[i - 1]), key_jump + 1) << "picture " << i;
        }
    }
}

TEST_F(ParallelConversion, KeyframesAsFarApartAsAsked) {
    // Long keyframe intervals give long segments, in quality and bitrate mode: keyframes where
    // one encoder puts them.
    ASSERT_TRUE(e2e::make_media("-f lavfi -i testsrc2=size=160x120:rate=25:duration=44 -c:v ffv1",
                                *tmp / "long.nut"));
    for (const std::string args : {"-K 256", "-K 512", "-K 512 -V 200"}) {
        SCOPED_TRACE(args);
        const std::string serial = *tmp / "ks.ogv", parallel = *tmp / "kp.ogv";
        ASSERT_EQ(convert_serial(*tmp / "long.nut", args, serial), 0);
        ASSERT_EQ(convert("long.nut", args, parallel).status, 0);
        auto keyframes = [](const std::string &path) {
            file_stream f;
            read_stream(path, &f);
            std::vector<size_t> at;
            for (size_t i = 0; i < f.packets.size(); ++i) {
                ogg_packet op{};
                op.packet = f.packets[i].data.data();
                op.bytes = static_cast<long>(f.packets[i].data.size());
                if (th_packet_iskeyframe(&op) == 1) at.push_back(i);
            }
            return at;
        };
        const std::vector<size_t> one = keyframes(serial);
        EXPECT_GE(one.size(), 3u);
        EXPECT_EQ(keyframes(parallel), one);
    }
}

// Converts in-process with the video fed to the workers as asked; counts the segments that took
// packets and that took copies of pictures.
int convert_fed(const std::string &words, video_feed feed, int64_t fed[2]) {
    convert_video_feed = feed;
    convert_fed_segments[0] = convert_fed_segments[1] = 0;
    const int status = in_process::ogvmill(in_process::words(words));
    convert_video_feed = VIDEO_FEED_AUTO;
    fed[0] = convert_fed_segments[0];
    fed[1] = convert_fed_segments[1];
    return status;
}

TEST_F(ParallelConversion, PacketsGiveTheSameStreamAsPictures) {
    const std::string h264 = *tmp / "bframes.mp4", mpeg2 = *tmp / "opengop.ts";
    const std::string rotated = *tmp / "rotated.mp4", longgop = *tmp / "longgop.mkv";
    const std::string sizes = *tmp / "sizes.ts", hdr = *tmp / "hdr.mp4", bff = *tmp / "bff.mpg";
    const std::string src = "-f lavfi -i testsrc2=size=320x240:rate=25:duration=";
    ASSERT_TRUE(e2e::make_media(src + "12 -f lavfi -i sine=duration=12 -c:v libx264 -bf 3 -g 50 "
                                      "-c:a aac",
                                h264));
    // Open groups: the B pictures after each I picture show before it and need the group before.
    ASSERT_TRUE(e2e::make_media(src + "9 -c:v mpeg2video -g 12 -bf 2 -q:v 4", mpeg2));
    ASSERT_TRUE(e2e::make_media(src + "6 -c:v libx264 -bf 2 -g 30", rotated));
    const int32_t one = 0x10000, w = 0x40000000;
    const int32_t quarter[9] = {0, one, 0, -one, 0, 0, 0, 0, w};
    ASSERT_TRUE(e2e::set_display_matrix(rotated, quarter));
    // One keyframe: later segments are too far from it to decode again.
    ASSERT_TRUE(e2e::make_media(src + "16 -c:v libx264 -g 1000 -bf 2", longgop));
    // The picture size changes in mid-stream: the pictures from there on are copies.
    ASSERT_TRUE(e2e::make_media(src + "5 -c:v mpeg2video -q:v 4", *tmp / "a.ts"));
    ASSERT_TRUE(e2e::make_media(
        "-f lavfi -i testsrc2=size=176x144:rate=25:duration=5 -c:v mpeg2video -q:v 4",
        *tmp / "b.ts"));
    ASSERT_EQ(
        e2e::run("cat " + q(*tmp / "a.ts") + " " + q(*tmp / "b.ts") + " > " + q(sizes)).status, 0);
    // Each worker maps HDR pictures to SDR with its own filter graph.
    ASSERT_TRUE(e2e::make_media(
        src + "6 -vf format=yuv420p,zscale=tin=709:min=709:pin=709:rin=limited:t=linear:p=709:"
              "npl=100,format=gbrpf32le,zscale=p=2020:t=smpte2084:"
              "m=2020_ncl:r=limited:npl=100,format=yuv420p10le -color_primaries bt2020 -color_trc "
              "smpte2084 -colorspace bt2020nc -c:v libx265 -x265-params log-level=error:keyint=50",
        hdr));
    ASSERT_TRUE(e2e::make_media(
        "-f lavfi -i testsrc2=size=320x240:rate=50:duration=6 -vf tinterlace=interleave_bottom "
        "-c:v mpeg2video -flags +ildct+ilme -top 0 -g 12 -q:v 4",
        bff));
    const struct {
        std::string input, args;
        bool copies;  // some segments take copies
    } cases[] = {
        {h264, "", false},
        {h264, "-s 2.3 -e 9.1", false},
        {h264, "-F 50 --keyint 30", false},
        {h264, "-V 300", false},  // the segments' warm-ups are copies
        {mpeg2, "", false},
        {rotated, "--croptop 16 -x 160 -y 120 -G 1.2 --pp de", false},
        {longgop, "", true},
        {sizes, "", true},
        {hdr, "", false},
        {bff, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input + " " + c.args);
        const std::string pictures = *tmp / "pictures.ogv";
        int64_t fed[2];
        ASSERT_EQ(
            convert_fed(c.input + " -q " + c.args + " -o " + pictures, VIDEO_FEED_PICTURES, fed),
            0);
        EXPECT_EQ(fed[0], 0);
        EXPECT_EQ(e2e::validate(pictures), "");
        EXPECT_EQ(e2e::decode_errors(pictures), "");
        const std::string bytes = oggr::without_serials(pictures);
        for (const char *threads : {"", " --threads 1", " --threads 2"}) {
            SCOPED_TRACE(threads);
            const std::string packets = *tmp / "packets.ogv";
            ASSERT_EQ(convert_fed(c.input + " -q " + c.args + threads + " -o " + packets,
                                  VIDEO_FEED_PACKETS, fed),
                      0);
            EXPECT_GT(fed[0], 0);
            EXPECT_EQ(fed[1] > 0, c.copies);
            EXPECT_TRUE(oggr::without_serials(packets) == bytes);
        }
    }
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif

// Seconds from the start of a live source on a pipe to the first page of Theora pictures our
// output gives on its pipe.
double first_video_page(const std::string &source) {
    // Taken before the programs start, so the result includes the time ffmpeg needs to get going.
    const auto start = std::chrono::steady_clock::now();
    // The -re option makes ffmpeg deliver its source at the speed of real time, like a live one.
    const std::string cmd = "ffmpeg -v error -re " + source +
                            " -c:v mpeg4 -q:v 4 -c:a pcm_s16le -f nut - | " + q(e2e::ogvmill()) +
                            " - -q -o -";
    FILE *out = popen(cmd.c_str(), "r");
    if (!out) return -1;
    std::string theora;  // serial number bytes of the Theora stream
    double at = -1;
    // Room for the largest Ogg page header, 27 fixed bytes and 255 lacing values.
    unsigned char header[27 + 255];
    // Reads the pipe page by page without libogg: the fixed part, as many lacing values as its
    // byte 26 says, then a body as long as their sum. It ends with the first page of pictures or
    // when the pipe runs dry.
    while (at < 0 && fread(header, 1, 27, out) == 27 &&
           fread(header + 27, 1, header[26], out) == header[26]) {
        size_t body = 0;
        for (int i = 0; i < header[26]; ++i) body += header[27 + i];
        std::string data(body, '\0');
        if (fread(&data[0], 1, body, out) != body) break;
        // Bytes 14 to 17 hold the serial, compared as raw bytes. Until the Theora header is seen
        // `theora` is empty and matches no page. Bit 0 of byte 5 marks a page that starts with the
        // rest of an earlier packet, whose first byte tells nothing about the packet's kind.
        const std::string serial(reinterpret_cast<char *>(header) + 14, 4);
        if (data.compare(0, 7, "\x80theora") == 0) theora = serial;
        // Header packets have the top bit set; a page that begins a picture's packet has not.
        if (serial == theora && !(header[5] & 1) && body > 0 && !(data[0] & 0x80))
            at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // The rest of the stream is not needed: closing the pipe ends both programs.
    pclose(out);
    // Still -1 if the stream ended before a picture came, which the test takes as a failure.
    return at;
}

TEST_F(ParallelConversion, LiveStreamOnAPipeGivesItsPicturesPromptly) {
    const struct {
        const char *size;
        int rate;
        // Both limits are below the 12 s that the source lasts, so output held back until the end
        // of the input would miss them.
        double within;  // seconds
    } cases[] = {
        {"640x360", 25, 3.0},   // one encoder keeps up
        {"1280x720", 30, 8.0},  // it takes several
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        const double t =
            first_video_page("-f lavfi -i testsrc2=size=" + std::string(c.size) +
                             ":rate=" + std::to_string(c.rate) + " -f lavfi -i sine -t 12");
        ASSERT_GT(t, 0);
        // A slow build still has to deliver a page of pictures; it is just not timed.
        if (!kSlowBuild) {
            EXPECT_LT(t, c.within);
        }
        printf("%s: first video page after %.2f s\n", c.size, t);
    }
}

}  // namespace
