// SPDX-License-Identifier: GPL-2.0-or-later
// The audio path: decoding, conversion to the requested rate and channels, the end-time cut, the
// Vorbis modes, and interleaving with video.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "e2e.h"
#include "ogg_reader.h"

namespace {

struct vorbis_id {
    bool found = false;
    int channels = 0;
    uint32_t rate = 0;
    int32_t nominal = 0;
    int serial = 0;
    int64_t last_granule = -1;
};

int32_t le32(const unsigned char *p) {
    return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// The identification header of the Vorbis stream and the granule position of its last page.
vorbis_id read_vorbis(const std::string &path) {
    vorbis_id v;
    const auto pages = oggr::read_pages(path);
    for (const auto &p : pages) {
        const unsigned char *body = p.bytes.data() + 27 + p.bytes[26];
        if (p.bos && p.bytes.size() >= 27u + p.bytes[26] + 30 && body[0] == 1 &&
            std::string(body + 1, body + 7) == "vorbis") {
            v.found = true;
            v.channels = body[11];
            v.rate = static_cast<uint32_t>(le32(body + 12));
            v.nominal = le32(body + 20);
            v.serial = p.serial;
        }
        if (v.found && p.serial == v.serial && p.granulepos != -1) v.last_granule = p.granulepos;
    }
    return v;
}

class Audio : public ::testing::Test {
  protected:
    e2e::scratch dir;
    std::string path(const std::string &name) { return dir / name; }
    e2e::result convert(const std::string &args) { return e2e::run(e2e::ogvmill() + " " + args); }
    std::string sine(const std::string &extra = "") {
        return "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 " + extra;
    }
};

TEST_F(Audio, KeepsRateAndChannelsOf16BitInput) {
    const std::string in = path("in.wav"), out = path("in.ogv");
    ASSERT_TRUE(e2e::make_media(sine("-ac 2 -c:a pcm_s16le"), in));
    const auto r = convert(e2e::q(in));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Resample:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Channels:"), std::string::npos) << r.err;
    EXPECT_EQ(e2e::validate(out), "");
    EXPECT_EQ(e2e::decode_errors(out), "");
    EXPECT_EQ(e2e::probe(out, "a:0", "stream=codec_name,sample_rate,channels"), "vorbis\n44100\n2");
    // An audio-only input gives an audio-only output, ending where the input ends.
    const vorbis_id v = read_vorbis(out);
    EXPECT_EQ(v.last_granule, 88200);
}

TEST_F(Audio, ConvertsRateAndChannelsOnRequest) {
    const std::string in = path("in.wav"), out = path("out.ogv");
    ASSERT_TRUE(e2e::make_media(sine("-ac 2 -c:a pcm_s16le"), in));
    const auto r = convert(e2e::q(in) + " -H 48000 -c 1 -o " + e2e::q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("  Resample: 44100Hz => 48000Hz\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  Channels: 2 => 1\n"), std::string::npos) << r.err;
    EXPECT_EQ(e2e::validate(out), "");
    EXPECT_EQ(e2e::probe(out, "a:0", "stream=sample_rate,channels"), "48000\n1");
    // The resampler holds back a few samples of its filter: the output is at most that short.
    const vorbis_id v = read_vorbis(out);
    EXPECT_LE(v.last_granule, 96000);
    EXPECT_GT(v.last_granule, 96000 - 64);
}

TEST_F(Audio, PlanarFloatAndSurroundInputs) {
    const struct {
        const char *name, *args, *expected;
    } cases[] = {
        {"float.mka",
         "-f lavfi -i sine=sample_rate=48000:duration=1 -ac 2 -c:a flac -sample_fmt s32",
         "48000\n2"},
        {"fltp.mka", "-f lavfi -i sine=sample_rate=48000:duration=1 -ac 2 -c:a aac", "48000\n2"},
        {"six.mka", "-f lavfi -i sine=sample_rate=48000:duration=1 -ac 6 -c:a aac", "48000\n6"},
        {"u8.wav", "-f lavfi -i sine=sample_rate=22050:duration=1 -ac 1 -c:a pcm_u8", "22050\n1"},
    };
    for (const auto &c : cases) {
        const std::string in = path(c.name), out = in + ".ogv";
        ASSERT_TRUE(e2e::make_media(c.args, in)) << c.name;
        const auto r = convert(e2e::q(in) + " -o " + e2e::q(out));
        ASSERT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_EQ(r.err.find("Resample:"), std::string::npos) << c.name;
        EXPECT_EQ(e2e::validate(out), "") << c.name;
        EXPECT_EQ(e2e::decode_errors(out), "") << c.name;
        EXPECT_EQ(e2e::probe(out, "a:0", "stream=sample_rate,channels"), c.expected) << c.name;
    }
}

TEST_F(Audio, LargeUpsamplingNeverOverrunsTheBuffer) {
    // 8 kHz mono in big frames to 96 kHz and 6 channels: 72 output values per input sample.
    const std::string in = path("low.wav"), out = path("low.ogv");
    ASSERT_TRUE(e2e::make_media(
        "-f lavfi -i sine=sample_rate=8000:duration=3:samples_per_frame=16384 -c:a pcm_s16le", in));
    const auto r = convert(e2e::q(in) + " -H 96000 -c 6 -o " + e2e::q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::validate(out), "");
    EXPECT_EQ(e2e::probe(out, "a:0", "stream=sample_rate,channels"), "96000\n6");
}

TEST_F(Audio, BitrateMode) {
    const std::string in = path("in.wav"), out = path("br.ogv");
    ASSERT_TRUE(e2e::make_media(sine("-ac 2 -c:a pcm_s16le"), in));
    const auto r = convert(e2e::q(in) + " -A 128 -o " + e2e::q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::validate(out), "");
    EXPECT_EQ(read_vorbis(out).nominal, 128000);
}

TEST_F(Audio, EndTimeCutsExactly) {
    const std::string in = path("long.mka"), out = path("cut.ogv");
    ASSERT_TRUE(e2e::make_media("-f lavfi -i sine=sample_rate=48000:duration=12 -c:a flac", in));
    // 50000 s is 2.4e9 samples: more than an int holds. The FLAC decoder runs threaded and
    // still holds over a second of sound when the input ends.
    const struct {
        const char *args;
        int64_t granule;
    } cases[] = {{"--endtime 10", 480000}, {"--endtime 50000", 576000}, {"", 576000}};
    for (const auto &c : cases) {
        const auto r = convert(e2e::q(in) + " " + c.args + " -o " + e2e::q(out));
        ASSERT_EQ(r.status, 0) << c.args << r.err;
        EXPECT_EQ(e2e::validate(out), "") << c.args;
        EXPECT_EQ(read_vorbis(out).last_granule, c.granule) << c.args;
    }
}

TEST_F(Audio, ChannelCountChangesInMidStream) {
    // A broadcast recording that switches from 5.1 to stereo: the stream was set up for six
    // channels, and the stereo part is converted to them.
    const std::string six = path("six.ts"), two = path("two.ts"), in = path("both.ts");
    const std::string out = path("both.ogv");
    ASSERT_TRUE(
        e2e::make_media("-f lavfi -i sine=sample_rate=48000:duration=1 -ac 6 -c:a ac3", six));
    ASSERT_TRUE(
        e2e::make_media("-f lavfi -i sine=sample_rate=48000:duration=1 -ac 2 -c:a ac3", two));
    ASSERT_EQ(e2e::run("cat " + e2e::q(six) + " " + e2e::q(two) + " > " + e2e::q(in)).status, 0);
    const auto r = convert(e2e::q(in) + " -o " + e2e::q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::validate(out), "");
    EXPECT_EQ(e2e::decode_errors(out), "");
    EXPECT_EQ(e2e::probe(out, "a:0", "stream=channels"), "6");
    const vorbis_id v = read_vorbis(out);
    EXPECT_NEAR(static_cast<double>(v.last_granule) / v.rate, 2.0, 0.1);
}

TEST_F(Audio, UndecodableStreamAndNoAudio) {
    const std::string in = path("av.mkv"), out = path("av.ogv");
    ASSERT_TRUE(e2e::make_media(
        "-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 " + sine("-c:v mpeg4 -c:a flac"),
        in));
    auto r = convert(e2e::q(in) + " --noaudio -o " + e2e::q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(read_vorbis(out).found);
    EXPECT_EQ(e2e::probe(out, "v:0", "stream=nb_read_frames", true), "25");
}

TEST_F(Audio, RefusedVorbisMode) {
    const std::string in = path("in.wav"), out = path("bad.ogv");
    ASSERT_TRUE(e2e::make_media(sine("-ac 2 -c:a pcm_s16le"), in));
    const auto r = convert(e2e::q(in) + " -A 2 -o " + e2e::q(out));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("The Vorbis encoder could not set up a mode according to\nthe requested "
                         "quality or bitrate.\n\n"),
              std::string::npos)
        << r.err;
}

// Time of a page: the end of its last complete packet, from the granule position.
struct timed_page {
    int serial;
    double time;
};

TEST_F(Audio, PagesInterleaveByTime) {
    const std::string in = path("av.mp4"), out = path("av.ogv");
    ASSERT_TRUE(e2e::make_media("-f lavfi -i testsrc2=size=320x240:rate=25:duration=6 " +
                                    std::string("-f lavfi -i sine=sample_rate=48000:duration=6 ") +
                                    "-c:v libx264 -c:a aac",
                                in));
    const auto r = convert(e2e::q(in) + " -o " + e2e::q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::validate(out), "");
    EXPECT_EQ(e2e::decode_errors(out), "");

    const auto pages = oggr::read_pages(out);
    const auto ts = oggr::theora_header(out);
    const vorbis_id v = read_vorbis(out);
    ASSERT_TRUE(ts.ok && v.found);
    const int shift = ts.info.keyframe_granule_shift;
    std::vector<timed_page> timed;
    for (const auto &p : pages) {
        if (p.granulepos <= 0) continue;
        if (p.serial == v.serial) {
            timed.push_back({p.serial, static_cast<double>(p.granulepos) / v.rate});
        } else {
            const int64_t frames = (p.granulepos >> shift) + (p.granulepos & ((1 << shift) - 1));
            timed.push_back({p.serial, static_cast<double>(frames) * ts.info.fps_denominator /
                                           ts.info.fps_numerator});
        }
    }
    // When a page of one stream goes out, no page already written of the other stream may lie
    // beyond the next page of this stream: at most one page out of time order.
    int checked = 0;
    for (size_t i = 0; i < timed.size(); ++i) {
        double next = std::numeric_limits<double>::infinity();
        for (size_t j = i + 1; j < timed.size(); ++j)
            if (timed[j].serial == timed[i].serial) {
                next = timed[j].time;
                break;
            }
        double other_max = -1;
        for (size_t j = 0; j < i; ++j)
            if (timed[j].serial != timed[i].serial) other_max = std::max(other_max, timed[j].time);
        EXPECT_LE(other_max, next) << "page " << i << " at " << timed[i].time;
        ++checked;
    }
    EXPECT_GT(checked, 20);
    // Decoding gives the input's duration to within one Vorbis block.
    const double duration = std::stod(e2e::probe(out, "a:0", "stream=duration"));
    EXPECT_NEAR(duration, 6.0, 2048.0 / 48000);
}

}  // namespace
