// SPDX-License-Identifier: GPL-2.0-or-later
// The picture chain: the deinterlace filter against the plain formula, and whole conversions
// whose Theora headers, frame counts and pixels are read back by libtheora and the ffmpeg CLI.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "e2e.h"
#include "ogg_reader.h"
#include "picture/picture.h"

namespace {

// The filter as written down: the first field's rows kept (even rows, or odd ones when the bottom
// field comes first), the other rows from five rows of the original, rows outside the plane
// replaced by the nearest edge row. Bottom first, the rows from row 1 on are filtered so, with
// row 0 left out; row 0 takes rows 1 and 2 for the rows above it.
std::vector<uint8_t> deinterlaced_plane(const std::vector<uint8_t> &p, int w, int h,
                                        bool bottom_first) {
    std::vector<uint8_t> out = p;
    const int top = bottom_first && h > 1 ? 1 : 0;
    auto at = [&](int r, int x) { return int{p[std::clamp(r, top, h - 1) * w + x]}; };
    auto put = [&](int r, int x, int v) {
        out[r * w + x] = static_cast<uint8_t>(std::clamp(v < 0 ? 0 : v >> 3, 0, 255));
    };
    if (top)
        for (int x = 0; x < w; ++x) put(0, x, -2 * at(2, x) + 8 * at(1, x) + 2 * p[x] + 4);
    for (int r = top + 1; r < h; r += 2)
        for (int x = 0; x < w; ++x)
            put(r, x,
                -at(r - 2, x) + 4 * at(r - 1, x) + 2 * at(r, x) + 4 * at(r + 1, x) - at(r + 2, x) +
                    4);
    return out;
}

// Planes with a line size larger than the width, filled with random bytes.
struct planes {
    int w[3], h[3], ls[3];
    std::vector<uint8_t> bytes[3];
    // The returned picture points into this object's vectors and owns nothing, so the object must
    // outlive it and the vectors must not be resized meanwhile.
    picture pic() {
        picture p{};
        for (int i = 0; i < 3; ++i) {
            p.data[i] = bytes[i].data();
            p.linesize[i] = ls[i];
        }
        return p;
    }
    // Drops the padding at the end of the rows, because deinterlaced_plane() takes the width as
    // its line size.
    std::vector<uint8_t> packed(int i) const {
        std::vector<uint8_t> out;
        for (int r = 0; r < h[i]; ++r)
            out.insert(out.end(), bytes[i].begin() + r * ls[i],
                       bytes[i].begin() + r * ls[i] + w[i]);
        return out;
    }
};

// Chroma sizes round up, so a 17x11 picture has 9x6 chroma planes. The 7 extra bytes per row make
// a filter that mistakes the width for the line size fail the comparison.
planes random_planes(int width, int height, std::mt19937 *rng) {
    planes p;
    for (int i = 0; i < 3; ++i) {
        p.w[i] = i ? (width + 1) / 2 : width;
        p.h[i] = i ? (height + 1) / 2 : height;
        p.ls[i] = p.w[i] + 7;
        p.bytes[i].resize(p.ls[i] * p.h[i]);
        for (auto &b : p.bytes[i]) b = static_cast<uint8_t>((*rng)());
    }
    return p;
}

TEST(Deinterlace, MatchesTheFormulaInPlaceAndOutOfPlace) {
    std::mt19937 rng(7);
    const int sizes[][2] = {{1, 1}, {2, 2}, {3, 5}, {7, 3}, {17, 11}, {33, 6}, {66, 14}, {64, 48}};
    for (const auto &size : sizes) {
        const int w = size[0], h = size[1];
        for (int run = 0; run < 4; ++run) {
            const bool in_place = run & 1, bottom_first = run & 2;
            planes src = random_planes(w, h, &rng);
            const planes original = src;
            planes dst = random_planes(w, h, &rng);
            std::vector<uint8_t> tmp(2 * w);
            picture s = src.pic(), d = in_place ? src.pic() : dst.pic();
            picture_deinterlace(&d, s, w, h, tmp.data(), bottom_first);
            const planes &result = in_place ? src : dst;
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(result.packed(i), deinterlaced_plane(original.packed(i), original.w[i],
                                                               original.h[i], bottom_first))
                    << w << "x" << h << " plane " << i << (in_place ? " in place" : "")
                    << (bottom_first ? " bottom first" : "");
                if (!in_place) {
                    EXPECT_EQ(src.bytes[i], original.bytes[i]) << "source changed";
                }
            }
        }
    }
}

// Shared steps of the conversion tests: clip() makes an input in the scratch directory, convert()
// runs the program on it and validates the output, and raw_frames() decodes that output to bytes.
// The helpers return values, so they use EXPECT, as gtest's ASSERT macros need a void function;
// after a failure the calling test carries on.
class VideoChain : public ::testing::Test {
  protected:
    e2e::scratch dir;

    // Makes a short test picture clip; `filters` go after the source size and rate.
    std::string clip(const std::string &name, const std::string &size, int rate, double seconds,
                     const std::string &extra = "-c:v mpeg4 -q:v 2") {
        const std::string path = dir / name;
        const std::string src = "-f lavfi -i testsrc=size=" + size +
                                ":rate=" + std::to_string(rate) +
                                ":duration=" + std::to_string(seconds);
        EXPECT_TRUE(e2e::make_media(src + " " + extra, path)) << name;
        return path;
    }

    e2e::result convert(const std::string &in, const std::string &args, const std::string &out) {
        e2e::result r =
            e2e::run(e2e::ogvmill() + " " + args + " -o " + e2e::q(out) + " " + e2e::q(in));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(e2e::validate(out), "");
        return r;
    }

    // The frame-size planes of every picture, as ffmpeg decodes them without cropping.
    std::string raw_frames(const std::string &ogv) {
        // The decoded file lies next to the input under a longer name. In yuv420p each picture is
        // a full luma plane followed by Cb and Cr at a quarter of its size, which callers rely on
        // when indexing.
        const std::string yuv = ogv + ".yuv";
        EXPECT_EQ(e2e::run("ffmpeg -v error -y -flags2 +ignorecrop -i " + e2e::q(ogv) +
                           " -f rawvideo -pix_fmt yuv420p " + e2e::q(yuv))
                      .status,
                  0);
        return e2e::slurp(yuv);
    }
};

// Theora data packets of a file: pictures and zero-byte repeats.
std::vector<oggr::packet> theora_data_packets(const std::string &path) {
    // The first three packets of a Theora stream are its headers (identification, comment, setup),
    // so index 0 of the result is the first picture. The stream must hold at least these three; a
    // file without Theora gives an empty list.
    for (auto &entry : oggr::read_packets(oggr::read_pages(path)))
        if (oggr::is_theora(entry.second)) return {entry.second.begin() + 3, entry.second.end()};
    return {};
}

bool is_keyframe(const oggr::packet &p) {
    // In a Theora data packet bit 0x40 of the first byte is clear for an intra picture. The empty
    // check comes first because a repeat has no byte to look at.
    return !p.data.empty() && !(p.data[0] & 0x40);
}

TEST_F(VideoChain, TheoraHeaderGeometry) {
    const std::string sar_16_15 = "-vf setsar=16/15 -color_primaries bt470bg -c:v mpeg4 -q:v 2";
    // pw to y are the picture size, the frame size and the picture's offset in the frame; an/ad is
    // the pixel aspect, 0/0 when unspecified. Frame sides are the picture's rounded up to a
    // multiple of 16, so 321 becomes 336 and 360 becomes 368. For the first case, 16:9 shown on
    // 640x512 needs pixels of (16/9) / (640/512) = 64/45. For the second, 4:3 on 321x240 gives
    // 320/321.
    const struct {
        const char *name, *size, *extra, *args;
        unsigned pw, ph, fw, fh, x, y, an, ad;
        int colorspace;
        const char *report;
    } cases[] = {
        {"aspect.mp4", "720x576", nullptr, "--aspect 16:9 -x 640", 640, 512, 640, 512, 0, 0, 64, 45,
         0, "  Pixel Aspect Ratio: 1.42/1   Frame Aspect Ratio: 1.78/1\n"},
        {"odd.mp4", "640x480", nullptr, "-x 321", 321, 240, 336, 240, 0, 0, 320, 321, 0,
         "  Resize: 640x480 => 321x240\n"},
        {"tessel.mp4", "1280x720", nullptr, "-p tessel", 640, 360, 640, 368, 0, 0, 0, 0, 0,
         "  Resize: 1280x720 => 640x360\n"},
        {"pal.mkv", "720x576", sar_16_15.c_str(), "", 720, 576, 720, 576, 0, 0, 16, 15, 2,
         "  Pixel Aspect Ratio: 1.07/1   Frame Aspect Ratio: 1.33/1\n"},
        {"cropbox.mp4", "640x480", nullptr, "--croptop 10 --cropbottom 10 --max_size 320x240", 320,
         230, 320, 240, 0, 0, 0, 0, 0, "  Resize: 640x480 => 640x460 => 320x230\n"},
        {"portrait.mp4", "480x640", nullptr, "--max_size 640x480", 360, 480, 368, 480, 0, 0, 0, 0,
         0, "  Resize: 480x640 => 360x480\n"},
        {"small.mp4", "640x480", nullptr, "--no-upscaling -x 1280", 640, 480, 640, 480, 0, 0, 0, 0,
         0, "  Pixel Aspect Ratio: 1.00/1   Frame Aspect Ratio: 1.33/1\n"},
    };
    for (const auto &c : cases) {
        // A null `extra` must not reach clip(), whose std::string parameter cannot be built from a
        // null pointer; leaving it out selects the default encoder options.
        const std::string in =
            c.extra ? clip(c.name, c.size, 25, 0.2, c.extra) : clip(c.name, c.size, 25, 0.2);
        const std::string out = dir / (std::string(c.name) + ".ogv");
        const e2e::result r = convert(in, c.args, out);
        EXPECT_NE(r.err.find(c.report), std::string::npos) << c.name << ":\n" << r.err;
        const oggr::theora_stream ts = oggr::theora_header(out);
        ASSERT_TRUE(ts.ok) << c.name;
        EXPECT_EQ(ts.info.pic_width, c.pw) << c.name;
        EXPECT_EQ(ts.info.pic_height, c.ph) << c.name;
        EXPECT_EQ(ts.info.frame_width, c.fw) << c.name;
        EXPECT_EQ(ts.info.frame_height, c.fh) << c.name;
        EXPECT_EQ(ts.info.pic_x, c.x) << c.name;
        EXPECT_EQ(ts.info.pic_y, c.y) << c.name;
        EXPECT_EQ(ts.info.aspect_numerator, c.an) << c.name;
        EXPECT_EQ(ts.info.aspect_denominator, c.ad) << c.name;
        EXPECT_EQ(ts.info.colorspace, c.colorspace) << c.name;
        const std::string sar = c.an ? std::to_string(c.an) + ":" + std::to_string(c.ad) : "N/A";
        // A second reading through ffprobe, which must report the picture size, such as 321, and
        // not the padded frame size 336.
        EXPECT_EQ(e2e::probe(out, "v:0", "stream=width,height,sample_aspect_ratio"),
                  std::to_string(c.pw) + "\n" + std::to_string(c.ph) + "\n" + sar)
            << c.name;
    }
}

TEST_F(VideoChain, FrameRateConversionCounts) {
    const std::string in25 = clip("25.mp4", "64x48", 25, 1);
    const std::string in50 = clip("50.mp4", "64x48", 50, 1);
    const struct {
        // Refers to the strings declared above, which live until the test ends.
        const std::string &in;
        const char *args, *rate;
        size_t frames;
    } cases[] = {
        {in25, "-F 50", "50/1", 49},                // every picture twice, the last once
        {in25, "-F 50 --endtime 0.5", "50/1", 26},  // limit 24: the last picture twice too
        {in50, "-F 25", "25/1", 27},  // every second picture dropped after the first ones
        {in25, "--nosync -F 50", "50/1", 25},
        {in25, "", "25/1", 25},
    };
    for (const auto &c : cases) {
        const std::string out = dir / "rate.ogv";
        convert(c.in, c.args, out);
        EXPECT_EQ(e2e::probe(out, "v:0", "stream=r_frame_rate"), c.rate) << c.args;
        const auto packets = theora_data_packets(out);
        EXPECT_EQ(packets.size(), c.frames) << c.args;
        // ffprobe skips the encoder's empty repeat packets but numbers the pictures after them.
        size_t pictures = 0, last_picture = 0;
        // The index of the last non-empty packet is kept as well as the count, because the two
        // drift apart once repeats lie between pictures.
        for (size_t i = 0; i < packets.size(); ++i)
            if (!packets[i].data.empty()) {
                ++pictures;
                last_picture = i;
            }
        EXPECT_EQ(e2e::probe(out, "v:0", "stream=nb_read_frames", true), std::to_string(pictures))
            << c.args;
        const std::string pts = e2e::probe(out, "v:0", "packet=pts");
        // Takes the last line of the list. If there is just one line, rfind() returns npos, and
        // npos + 1 wraps to 0, which selects the whole string. With pictures at packets 0, 2, ...
        // 48 the last timestamp must be 48, not 24.
        EXPECT_EQ(pts.substr(pts.rfind('\n') + 1), std::to_string(last_picture)) << c.args;
        EXPECT_EQ(e2e::decode_errors(out), "") << c.args;
    }
}

TEST_F(VideoChain, GapRepeatsThePreviousPicture) {
    // Ten pictures at 25 per second with the sixth delayed by `gap` frame durations: the fifth is
    // repeated gap - 1 times. Below the keyframe frequency 64 the encoder makes the repeats
    // (empty packets); from 64 on it refuses and every repeat is a picture of its own.
    const struct {
        int gap;
        bool by_encoder;
    } cases[] = {{31, true}, {71, false}};
    for (const auto &c : cases) {
        const std::string in = dir / "gap.mkv";
        // Pictures from number 5 on move by gap - 1 frame durations. With a gap of 31, picture 5
        // lands at 35 instead of 5, leaving places 5 to 34 for 30 repeats.
        const std::string delay =
            "setpts=N/(25*TB)+gte(N\\,5)*" + std::to_string(c.gap - 1) + "/(25*TB)";
        // Passthrough keeps ffmpeg from filling or dropping pictures itself, so the gap survives
        // into the input file.
        ASSERT_TRUE(e2e::make_media("-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 10 -vf " +
                                        e2e::q(delay) + " -fps_mode passthrough -c:v mpeg4",
                                    in));
        const std::string out = dir / "gap.ogv";
        convert(in, "", out);
        const auto packets = theora_data_packets(out);
        const int repeats = c.gap - 1;
        ASSERT_EQ(packets.size(), static_cast<size_t>(10 + repeats)) << c.gap;
        int empty = 0, keyframes = 0;
        // Packets 0 to 4 are the pictures before the gap, so the repeats start at index 5.
        for (int i = 5; i < 5 + repeats; ++i) {
            empty += packets[i].data.empty();
            keyframes += is_keyframe(packets[i]);
        }
        if (c.by_encoder) {
            EXPECT_EQ(empty, repeats);
        } else {
            EXPECT_EQ(keyframes, 1) << "the keyframe frequency forces one among the repeats";
        }
        EXPECT_EQ(e2e::decode_errors(out), "");
    }
}

TEST_F(VideoChain, CorrectionTablesReachEveryPictureSample) {
    // A flat grey 400x180 (20:9) picture, Y 126 and Cb/Cr 128, in a 400x192 frame. The encoder
    // fills the frame outside the picture itself (edge extension), so only the picture is read.
    const std::string in = dir / "grey.mp4";
    ASSERT_TRUE(e2e::make_media(
        "-f lavfi -i color=c=0x808080:size=400x180:rate=25:duration=0.2 -c:v mpeg4 -q:v 1", in));
    // Expected luma and chroma after each correction: 179 is 255 * sqrt(126 / 255), and 63 is half
    // of 126.
    const struct {
        const char *args;
        int y, c;
    } cases[] = {{"-v 10", 126, 128}, {"-v 10 -G 2 -Z 0", 179, 127}, {"-v 10 -C 0.5", 63, 128}};
    for (const auto &c : cases) {
        const std::string out = dir / "grey.ogv";
        convert(in, c.args, out);
        const oggr::theora_stream ts = oggr::theora_header(out);
        EXPECT_EQ(ts.info.frame_height, 192u);
        EXPECT_EQ(ts.info.pic_y, 0u);
        const std::string yuv = out + ".yuv";
        ASSERT_EQ(
            e2e::run("ffmpeg -v error -y -i " + e2e::q(out) + " -f rawvideo " + e2e::q(yuv)).status,
            0);
        const std::string raw = e2e::slurp(yuv);
        // The decoder crops to the picture here, so a frame is 400 * 180 = 72000 luma bytes plus
        // 36000 for both chroma planes.
        const size_t luma = 400 * 180, frame = luma * 3 / 2;
        // Without this an empty decode would pass, as the loop below would have nothing to
        // compare.
        ASSERT_GT(raw.size(), 0u);
        ASSERT_EQ(raw.size() % frame, 0u);
        // The cast matters where char is signed: 179 would otherwise read as -77. A difference of
        // 1 is allowed for lossy coding.
        for (size_t i = 0; i < raw.size(); ++i)
            ASSERT_NEAR(static_cast<uint8_t>(raw[i]), i % frame < luma ? c.y : c.c, 1)
                << c.args << " byte " << i % frame << " of frame " << i / frame;
    }
}

TEST_F(VideoChain, InterlacedPicturesAreDeinterlacedWithoutTheOption) {
    // Rows alternating between black and white: the filter turns them black, since each odd row
    // is rebuilt from its black neighbours.
    const std::string lines =
        "-f lavfi -i color=c=black:size=64x64:rate=25:duration=0.4,format=yuv420p,"
        "geq=lum='if(mod(Y\\,2)\\,235\\,16)':cb=128:cr=128 -c:v mpeg2video -q:v 2 ";
    const std::string interlaced = dir / "interlaced.mpg", progressive = dir / "progressive.mpg";
    // Both clips get the same source pixels; only the interlaced coding flags differ, so a
    // different outcome comes from how the input is marked.
    ASSERT_TRUE(e2e::make_media(lines + "-flags +ilme+ildct -top 1", interlaced));
    ASSERT_TRUE(e2e::make_media(lines, progressive));
    const struct {
        const std::string &in;
        const char *args;
        bool deinterlaced;
    } cases[] = {
        {interlaced, "", true},
        {progressive, "", false},
        {progressive, "--deinterlace", true},
    };
    for (const auto &c : cases) {
        const std::string out = dir / "lines.ogv";
        const e2e::result r = convert(c.in, std::string("-v 10 ") + c.args, out);
        // The report line is expected just when the option is given; the interlaced clip is
        // filtered without it.
        EXPECT_EQ(r.err.find("  Deinterlace: on\n") != std::string::npos, c.args[0] != 0);
        const std::string raw = raw_frames(out);
        ASSERT_GE(raw.size(), 64u * 64u);
        double sum = 0;
        // Sums the luma of the first picture, which leads the raw data; 64x64 is already a
        // multiple of 16, so no padding is mixed in.
        for (int i = 0; i < 64 * 64; ++i) sum += static_cast<uint8_t>(raw[i]);
        const double mean = sum / (64 * 64);
        // Untouched rows average (16 + 235) / 2 = 125.5. By the formula above, filtered ones
        // average about 18: row 1 gives 43, row 63 gives 126 because of the edge clamping, and the
        // others 16. The limits leave room for coding loss.
        if (c.deinterlaced)
            EXPECT_LT(mean, 40) << c.in << " " << c.args;
        else
            EXPECT_GT(mean, 100) << c.in << " " << c.args;
    }
}

}  // namespace
