// Pictures keep their look: full-range video comes out in Theora's limited range. Outputs are
// decoded by the ffmpeg CLI and compared with what ffmpeg's own filters make of the source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "e2e.h"

namespace {

// Peak signal-to-noise ratio of two files of raw pictures (all planes), in dB, over the pictures
// both have: ffmpeg leaves out the empty packets that repeat a still picture.
double psnr(const std::string &a, const std::string &b, size_t picture_bytes) {
    const size_t n = std::min(a.size(), b.size());
    if (n < picture_bytes || n % picture_bytes) return 0;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = static_cast<uint8_t>(a[i]) - static_cast<uint8_t>(b[i]);
        sum += d * d;
    }
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * n / sum);
}

class PictureFidelity : public ::testing::Test {
  protected:
    e2e::scratch dir;

    e2e::result convert(const std::string &in, const std::string &args, const std::string &out) {
        e2e::result r =
            e2e::run(e2e::ogvmill() + " " + args + " -o " + e2e::q(out) + " " + e2e::q(in));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(e2e::validate(out), "");
        EXPECT_EQ(e2e::decode_errors(out), "");
        return r;
    }

    // Every picture of a file as raw YUV 4:2:0, after the filters `vf` (none: "").
    std::string raw(const std::string &file, const std::string &options, const std::string &vf) {
        const std::string yuv = file + ".yuv";
        const std::string filters = vf.empty() ? "" : " -vf " + e2e::q(vf);
        EXPECT_EQ(e2e::run("ffmpeg -v error -y " + options + " -i " + e2e::q(file) + filters +
                           " -f rawvideo -pix_fmt yuv420p " + e2e::q(yuv))
                      .status,
                  0)
            << file;
        return e2e::slurp(yuv);
    }
};

TEST_F(PictureFidelity, FullRangeVideoComesOutInLimitedRange) {
    const std::string bars = "-f lavfi -i smptehdbars=size=256x144:rate=25:duration=0.4 ";
    const struct {
        const char *name, *args, *range;
    } cases[] = {
        {"yuvj.mp4", "-pix_fmt yuvj420p -c:v libx264 -crf 12", "pc"},
        {"tagged.mp4",
         "-vf scale=out_range=pc -pix_fmt yuv420p -color_range pc -c:v libx264 -crf 12", "pc"},
        {"limited.mp4", "-pix_fmt yuv420p -c:v libx264 -crf 12", "tv"},
        // Not 4:2:0: the format converter runs before the range is mapped.
        {"yuvj422.mkv", "-pix_fmt yuvj422p -c:v mjpeg -q:v 2", "pc"},
    };
    for (const auto &c : cases) {
        const std::string in = dir / c.name, out = in + ".ogv";
        ASSERT_TRUE(e2e::make_media(bars + c.args, in)) << c.name;
        convert(in, "-v 10", out);
        const std::string reference =
            raw(in, "", std::string("scale=in_range=") + c.range + ":out_range=tv");
        EXPECT_GT(psnr(raw(out, "", ""), reference, 256 * 144 * 3 / 2), 40) << c.name;
    }
}

}  // namespace
