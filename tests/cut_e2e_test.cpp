// SPDX-License-Identifier: GPL-2.0-or-later
// Cuts of broadcast and camera containers (MPEG-TS, M2TS, MPEG-PS) whose demuxers seek by
// timestamps alone and land on any picture: the output's first picture is the input picture shown
// at the start time, whatever the GOP, and picture and sound are as long as the cut.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

using e2e::q;

const int WIDTH = 320, HEIGHT = 240;
const double FPS = 25.0;
const int RATE = 8000;  // the sound is compared at this rate

// A picture with a moving pattern (testsrc2) and a rising tone, so that every picture and every
// stretch of sound differs from its neighbours.
std::string source(double seconds) {
    const std::string d = std::to_string(seconds);
    return "-f lavfi -i testsrc2=size=320x240:rate=25:duration=" + d +
           " -f lavfi -i \"aevalsrc='0.5*sin(2*PI*(200*t+40*t*t))':s=44100:d=" + d + "\" ";
}

std::vector<std::string> pictures(const std::string &file, const std::string &filter,
                                  int max_frames = 0) {
    return e2e::grey_pictures(file, WIDTH, HEIGHT, filter, max_frames);
}

// The shift in samples of `got` against `want` at which the two match best over half a second,
// within 20 ms either way.
int best_lag(const std::vector<int16_t> &want, const std::vector<int16_t> &got, double *match) {
    const int span = RATE / 2, reach = RATE / 50;
    int best = 0;
    *match = -1;
    for (int lag = -reach; lag <= reach; ++lag) {
        double dot = 0, ww = 0, gg = 0;
        for (int i = reach; i < span + reach; ++i) {
            const size_t j = static_cast<size_t>(i + lag);
            if (static_cast<size_t>(i) >= got.size() || j >= want.size()) break;
            dot += static_cast<double>(got[i]) * want[j];
            ww += static_cast<double>(want[j]) * want[j];
            gg += static_cast<double>(got[i]) * got[i];
        }
        const double c = ww > 0 && gg > 0 ? dot / std::sqrt(ww * gg) : 0;
        if (c > *match) {
            *match = c;
            best = lag;
        }
    }
    return best;
}

double stream_seconds(const std::string &file, const std::string &stream) {
    return atof(e2e::probe(file, stream, "stream=duration").c_str());
}

struct cut_case {
    const char *name;
    std::string make;  // ffmpeg arguments before the output name
    double start, end;
};

TEST(Cut, FirstPictureIsTheOneShownAtTheStart) {
    e2e::scratch dir;
    const std::string h264 = "-c:v libx264 -pix_fmt yuv420p -sc_threshold 0 -c:a mp2 ";
    const std::string mpeg2 = "-c:v mpeg2video -g 12 -bf 2 -c:a mp2 ";  // open GOPs
    const cut_case cases[] = {
        {"TS with one keyframe", source(5) + h264 + "-g 1000 -f mpegts", 1.5, 4.5},
        {"TS with 10 s GOPs", source(24) + h264 + "-g 250 -keyint_min 250 -f mpegts", 12.5, 18},
        // Indexed: the demuxer lands on the keyframe, whose picture the decoder holds back.
        {"MP4 with 10 s GOPs", source(24) + h264 + "-g 250 -keyint_min 250 -f mp4", 12.5, 18},
        {"TS starting on a keyframe", source(12) + h264 + "-g 50 -keyint_min 50 -f mpegts", 8, 10},
        {"M2TS with GOPs of 15", source(6) + h264 + "-g 15 -f mpegts -mpegts_m2ts_mode 1", 2.3, 4},
        {"MPEG-2 TS, open GOPs of 12", source(6) + mpeg2 + "-f mpegts", 2.3, 4},
        {"MPEG-2 PS, open GOPs of 12", source(6) + mpeg2 + "-f mpeg", 2.3, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir / "in", out = dir / "out.ogv";
        ASSERT_TRUE(e2e::make_media(c.make, in));
        const auto r = e2e::run(e2e::ogvmill() + " -s " + std::to_string(c.start) + " -e " +
                                std::to_string(c.end) + " " + q(in) + " -o " + q(out));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(e2e::validate(out), "");
        EXPECT_EQ(e2e::decode_errors(out), "");
        const double length = c.end - c.start, frame = 1 / FPS;
        EXPECT_NEAR(stream_seconds(out, "v:0"), length, frame + 0.001);
        EXPECT_NEAR(stream_seconds(out, "a:0"), length, frame + 0.001);

        // The picture shown at the start is the last one less than half a frame after it (the
        // nearest output slot); ffmpeg's timeline starts where ours does.
        const std::string at = std::to_string(c.start + frame / 2);
        const auto before = pictures(in, "select='lt(t\\," + at + ")',");
        const auto after = pictures(in, "select='gte(t\\," + at + ")',", 1);
        const auto first = pictures(out, "", 1);
        ASSERT_GE(before.size(), 2u);
        ASSERT_EQ(after.size(), 1u);
        ASSERT_EQ(first.size(), 1u);
        const double shown = e2e::psnr(first[0], before.back());
        EXPECT_GT(shown, 35.0);  // neighbouring pictures of the pattern differ by 25 dB or less
        EXPECT_GT(shown, e2e::psnr(first[0], before[before.size() - 2]) + 6);
        EXPECT_GT(shown, e2e::psnr(first[0], after[0]) + 6);

        // The sound starts at the cut to the sample (a Vorbis block's smear aside).
        double match = 0;
        const auto want = e2e::mono_sound(in, RATE, "atrim=start=" + std::to_string(c.start));
        const int lag = best_lag(want, e2e::mono_sound(out, RATE), &match);
        EXPECT_LE(std::abs(lag), 1) << "samples at 8 kHz";
        EXPECT_GT(match, 0.9);
    }
}

}  // namespace
