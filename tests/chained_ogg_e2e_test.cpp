// SPDX-License-Identifier: GPL-2.0-or-later
// Chained Ogg inputs (Ogg files joined end to end, as `cat a.ogv b.ogv` and stream recordings
// make them): every link is converted, one after the other on one timeline, and a link that
// cannot be converted is reported.
#include <gtest/gtest.h>

#include <cctype>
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
const int RATE = 8000;  // the sound is measured at this rate

// An Ogg file of Theora pictures and a Vorbis tone.
std::string link(const std::string &size, double seconds, const std::string &flip, int hz,
                 const std::string &sound) {
    const std::string d = std::to_string(seconds);
    return "-f lavfi -i testsrc2=size=" + size + ":rate=25:duration=" + d + flip +
           " -f lavfi -i sine=frequency=" + std::to_string(hz) + ":duration=" + d + sound +
           " -c:v libtheora -q:v 7 -c:a libvorbis -f ogg";
}

// Grey 320x240 pictures of a file's video.
std::vector<std::string> pictures(const std::string &file) {
    return e2e::grey_pictures(file, WIDTH, HEIGHT, "scale=320:240,");
}

// The picture `at` of `got` is picture `want_at` of `want`, not one of its neighbours.
void expect_picture(const std::vector<std::string> &got, size_t at,
                    const std::vector<std::string> &want, size_t want_at) {
    ASSERT_LT(at, got.size());
    ASSERT_LT(want_at + 1, want.size());
    const double same = e2e::psnr(got[at], want[want_at]);
    EXPECT_GT(same, 30.0) << "picture " << at;
    EXPECT_GT(same, e2e::psnr(got[at], want[want_at - 1]) + 6) << "picture " << at;
    EXPECT_GT(same, e2e::psnr(got[at], want[want_at + 1]) + 6) << "picture " << at;
}

// Pitch in Hz of a stretch of sound, from its zero crossings.
double pitch(const std::vector<int16_t> &s, double from, double to) {
    int crossings = 0;
    const size_t a = static_cast<size_t>(from * RATE), b = static_cast<size_t>(to * RATE);
    for (size_t i = a + 1; i < b && i < s.size(); ++i)
        if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
    return crossings / 2.0 / (to - from);
}

double stream_seconds(const std::string &file, const std::string &stream) {
    return atof(e2e::probe(file, stream, "stream=duration").c_str());
}

TEST(ChainedOgg, EveryLinkIsConverted) {
    e2e::scratch dir;
    const std::string first = dir / "first.ogv";
    ASSERT_TRUE(e2e::make_media(link("320x240", 3, "", 440, ""), first));
    struct chain_case {
        const char *name;
        std::string second;  // ffmpeg arguments of the second link
    };
    const chain_case cases[] = {
        {"same size and sound", link("320x240", 2, ",hflip", 880, "")},
        {"new size and sound format",
         link("176x144", 2, ",hflip", 880, ":sample_rate=22050 -ac 2")},
    };
    const auto want_first = pictures(first);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string second = dir / "second.ogv", in = dir / "chain.ogv",
                          out = dir / "out.ogv";
        ASSERT_TRUE(e2e::make_media(c.second, second));
        ASSERT_EQ(e2e::run("cat " + q(first) + " " + q(second) + " > " + q(in)).status, 0);
        const auto r = e2e::run(e2e::ogvmill() + " " + q(in) + " -o " + q(out));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(e2e::validate(out), "");
        EXPECT_EQ(e2e::decode_errors(out), "");
        EXPECT_NEAR(stream_seconds(out, "v:0"), 5.0, 1 / FPS + 0.001);
        EXPECT_NEAR(stream_seconds(out, "a:0"), 5.0, 0.03);

        const auto got = pictures(out), want_second = pictures(second);
        expect_picture(got, 25, want_first, 25);
        expect_picture(got, 100, want_second, 25);
        const auto s = e2e::mono_sound(out, RATE);
        EXPECT_NEAR(pitch(s, 0.5, 2.5), 440, 5);
        EXPECT_NEAR(pitch(s, 3.2, 4.8), 880, 5);
    }
}

// A link without the video the output carries, and a chain read from a pipe (which cannot be
// opened again at the next link): one line, a non-zero status, and a valid file with the links
// before it.
TEST(ChainedOgg, LinkThatCannotBeConvertedIsReported) {
    e2e::scratch dir;
    const std::string first = dir / "first.ogv", sound_only = dir / "sound.ogg",
                      video = dir / "video.ogv", out = dir / "out.ogv";
    ASSERT_TRUE(e2e::make_media(link("320x240", 3, "", 440, ""), first));
    ASSERT_TRUE(e2e::make_media("-f lavfi -i sine=duration=2 -c:a libvorbis", sound_only));
    ASSERT_TRUE(e2e::make_media(link("320x240", 2, "", 880, ""), video));
    const std::string without_video = dir / "a.ogv", chain = dir / "b.ogv";
    ASSERT_EQ(e2e::run("cat " + q(first) + " " + q(sound_only) + " > " + q(without_video) +
                       "; cat " + q(first) + " " + q(video) + " > " + q(chain))
                  .status,
              0);
    const std::string runs[] = {
        e2e::ogvmill() + " " + q(without_video) + " -o " + q(out),
        "cat " + q(chain) + " | " + e2e::ogvmill() + " - -o " + q(out),
    };
    for (const std::string &cmd : runs) {
        SCOPED_TRACE(cmd);
        const auto r = e2e::run(cmd);
        EXPECT_EQ(r.status, 1);
        const size_t last = r.err.rfind('\n', r.err.size() - 2);
        std::string line = r.err.substr(last + 1);
        for (char &ch : line) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        EXPECT_NE(line.find("link"), std::string::npos) << r.err;
        EXPECT_EQ(e2e::validate(out), "");
        EXPECT_EQ(e2e::decode_errors(out), "");
        EXPECT_NEAR(stream_seconds(out, "v:0"), 3.0, 1 / FPS + 0.001);
    }
}

}  // namespace
