// SPDX-License-Identifier: GPL-2.0-or-later
// Pictures keep their look: full-range video comes out in Theora's limited range, video with a
// display matrix comes out upright, HDR video as SDR, interlaced video in its own field order.
// Outputs are decoded by the ffmpeg CLI and compared with what ffmpeg's own filters make of the
// source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "e2e.h"
#include "ogg_reader.h"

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

// ffmpeg's mean saturation (signalstats SATAVG) over the pictures of a file, 8-bit scale.
double mean_saturation(const std::string &file) {
    const e2e::result r =
        e2e::run("ffmpeg -v error -i " + e2e::q(file) +
                 " -vf format=yuv420p,signalstats,metadata=print:key=lavfi.signalstats.SATAVG:"
                 "file=- -f null -");
    double sum = 0;
    int n = 0;
    const std::string key = "SATAVG=";
    for (size_t at = r.out.find(key); at != std::string::npos; at = r.out.find(key, at + 1)) {
        sum += std::atof(r.out.c_str() + at + key.size());
        ++n;
    }
    return n ? sum / n : 0;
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

TEST_F(PictureFidelity, PicturesOfAnySizeDecodeAtTheirSizeInPlace) {
    // Sizes that are not multiples of 16 leave padding in the frame; FFmpeg's decoder crops it only
    // at the right and bottom, so a picture placed anywhere else decodes wider and shifted.
    const struct {
        const char *size, *args, *filters;
        int width, height;
    } cases[] = {
        {"1080x1920", "", "", 1080, 1920},
        {"1366x768", "", "", 1366, 768},
        {"1080x1920", "-x 360", "scale=360:640", 360, 640},
    };
    for (const auto &c : cases) {
        const std::string what = std::string(c.size) + " " + c.args;
        const std::string in = dir / (std::string(c.size) + ".mp4"), out = dir / "placed.ogv";
        ASSERT_TRUE(e2e::make_media(std::string("-f lavfi -i testsrc2=size=") + c.size +
                                        ":rate=25:duration=0.2 -c:v libx264 -crf 12",
                                    in))
            << what;
        convert(in, std::string("-v 10 ") + c.args, out);
        EXPECT_EQ(e2e::probe(out, "v:0", "frame=width,height -read_intervals %+#1"),
                  std::to_string(c.width) + "\n" + std::to_string(c.height))
            << what;
        EXPECT_GT(psnr(raw(out, "", ""), raw(in, "", c.filters), c.width * c.height * 3 / 2), 35)
            << what;
    }
}

TEST_F(PictureFidelity, RotatedVideoComesOutUpright) {
    const std::string src = dir / "src.mp4";
    ASSERT_TRUE(e2e::make_media(
        "-f lavfi -i testsrc2=size=320x176:rate=25:duration=0.4 -c:v libx264 -crf 12", src));
    const int32_t one = 0x10000, w = 0x40000000;
    const struct {
        const char *rotation;  // as ffprobe shows it
        int32_t matrix[9];
        const char *args, *filters;
        int width, height;
        const char *report;
    } cases[] = {
        {"-90",
         {0, one, 0, -one, 0, 0, 0, 0, w},
         "",
         "transpose=clock",
         176,
         320,
         "  Rotating the video by 90 degrees.\n"},
        {"90",
         {0, -one, 0, one, 0, 0, 0, 0, w},
         "",
         "transpose=cclock",
         176,
         320,
         "  Rotating the video by 270 degrees.\n"},
        {"-180",
         {-one, 0, 0, 0, -one, 0, 0, 0, w},
         "",
         "hflip,vflip",
         320,
         176,
         "  Rotating the video by 180 degrees.\n"},
        // Sizes apply to the upright picture.
        {"-90",
         {0, one, 0, -one, 0, 0, 0, 0, w},
         "-x 96",
         "transpose=clock,scale=96:174",
         96,
         174,
         "  Resize: 176x320 => 96x174\n"},
        {"-90", {0, one, 0, -one, 0, 0, 0, 0, w}, "--no-autorotate", "", 320, 176, ""},
        // Mirror images: the reference is the ffmpeg CLI's own turning of the file.
        {"-90",
         {0, one, 0, one, 0, 0, 0, 0, w},
         "",
         nullptr,
         176,
         320,
         "  Rotating the video by 90 degrees and flipping it.\n"},
        {"-180",
         {-one, 0, 0, 0, one, 0, 0, 0, w},
         "",
         nullptr,
         320,
         176,
         "  Flipping the video left to right.\n"},
        // An odd angle keeps the size; the corners are lost.
        {"-45",
         {46341, 46341, 0, -46341, 46341, 0, 0, 0, w},
         "",
         nullptr,
         320,
         176,
         "  Rotating the video by 45 degrees.\n"},
    };
    for (const auto &c : cases) {
        const std::string what = std::string(c.rotation) + " " + c.args + " " + c.report;
        const std::string in = dir / "rotated.mp4", out = dir / "rotated.ogv";
        ASSERT_EQ(e2e::run("cp " + e2e::q(src) + " " + e2e::q(in)).status, 0);
        ASSERT_TRUE(e2e::set_display_matrix(in, c.matrix));
        ASSERT_EQ(e2e::probe(in, "v:0", "stream_side_data=rotation"), c.rotation);
        const e2e::result r = convert(in, std::string("-v 10 ") + c.args, out);
        EXPECT_NE(r.err.find(c.report), std::string::npos) << what << ":\n" << r.err;
        if (!c.report[0]) {
            EXPECT_EQ(r.err.find("Rotating"), std::string::npos) << what;
        }
        const std::string reference = c.filters ? raw(src, "", c.filters) : raw(in, "", "");
        EXPECT_EQ(e2e::probe(out, "v:0", "stream=width,height"),
                  std::to_string(c.width) + "\n" + std::to_string(c.height))
            << what;
        EXPECT_GT(psnr(raw(out, "", ""), reference, c.width * c.height * 3 / 2), 35) << what;
    }
}

// SDR content made HDR as phones record it (HEVC, 10-bit, BT.2020 with PQ or HLG), and made
// wide-gamut only, comes back near the SDR original; with --no-tonemap as the code values.
TEST_F(PictureFidelity, HdrVideoIsMappedToSdr) {
    const std::string sdr = dir / "sdr.mkv";
    ASSERT_TRUE(
        e2e::make_media("-f lavfi -i smptehdbars=size=320x180:rate=25:duration=0.4 "
                        "-f lavfi -i mandelbrot=size=320x180:rate=25 -t 0.4 -filter_complex "
                        "[0][1]vstack,format=yuv420p -c:v ffv1 -color_primaries bt709 "
                        "-color_trc bt709 -colorspace bt709",
                        sdr));
    const double sdr_saturation = mean_saturation(sdr);
    const std::string reference = raw(sdr, "", "");
    const size_t picture = 320 * 360 * 3 / 2;
    const struct {
        const char *name, *transfer, *zscale_transfer, *report;
    } cases[] = {
        {"pq.mp4", "smpte2084", "smpte2084", "  HDR video (PQ, BT.2020) mapped to SDR BT.709\n"},
        {"hlg.mov", "arib-std-b67", "arib-std-b67",
         "  HDR video (HLG, BT.2020) mapped to SDR BT.709\n"},
        {"wide.mkv", "bt2020-10", "2020_10", "  Wide-gamut video (BT.2020) mapped to SDR BT.709\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir / c.name, out = in + ".ogv";
        ASSERT_TRUE(e2e::make_media(
            "-i " + e2e::q(sdr) +
                " -vf zscale=t=linear:p=709:npl=100,format=gbrpf32le,zscale=p=2020:t=" +
                c.zscale_transfer +
                ":m=2020_ncl:r=limited:npl=100,format=yuv420p10le -color_primaries bt2020 "
                "-color_trc " +
                c.transfer +
                " -colorspace bt2020nc -c:v libx265 -crf 8 -x265-params log-level=error",
            in));
        const e2e::result r = convert(in, "-v 10", out);
        EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
        const double db = psnr(raw(out, "", ""), reference, picture);
        const double saturation = mean_saturation(out);
        EXPECT_GE(db, 30);
        EXPECT_NEAR(saturation, sdr_saturation, 0.15 * sdr_saturation);
        printf("%s: %.2f dB, saturation %.1f of %.1f\n", c.name, db, saturation, sdr_saturation);

        // The code values, read as BT.709, as ffmpeg's converter makes them 8-bit; no report.
        const e2e::result kept = convert(in, "-v 10 --no-tonemap", out);
        EXPECT_EQ(kept.err.find("mapped"), std::string::npos) << kept.err;
        EXPECT_GT(psnr(raw(out, "", ""), raw(in, "", ""), picture), 40);
        const e2e::result quiet = convert(in, "-v 10 -q", out);
        EXPECT_EQ(quiet.err.find("mapped"), std::string::npos) << quiet.err;
    }
}

// SDR video takes the path it took before the mapping existed: the option changes no byte.
TEST_F(PictureFidelity, SdrVideoIsNotMapped) {
    const std::string src = "-f lavfi -i testsrc2=size=176x144:rate=25:duration=0.4 ";
    const struct {
        const char *name, *args;
    } cases[] = {
        {"sdr8.mkv",
         "-pix_fmt yuv420p -c:v ffv1 -color_primaries bt709 -color_trc bt709 "
         "-colorspace bt709"},
        {"sdr10.mkv",
         "-pix_fmt yuv420p10le -c:v ffv1 -color_primaries bt709 -color_trc bt709 "
         "-colorspace bt709"},
        {"untagged10.mp4", "-pix_fmt yuv420p10le -c:v libx265 -x265-params log-level=error"},
        {"pal.mp4",
         "-pix_fmt yuv422p -c:v libx264 -color_primaries bt470bg -color_trc gamma28 "
         "-colorspace bt470bg"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir / c.name, out = in + ".ogv", kept = in + ".kept.ogv";
        ASSERT_TRUE(e2e::make_media(src + c.args, in));
        const e2e::result r = convert(in, "", out);
        EXPECT_EQ(r.err.find("mapped"), std::string::npos) << r.err;
        convert(in, "--no-tonemap", kept);
        EXPECT_TRUE(oggr::without_serials(out) == oggr::without_serials(kept));
    }
}

// Each picture is its first field, made whole: the bottom one when the bottom field comes first.
TEST_F(PictureFidelity, InterlacedVideoFollowsItsFieldOrder) {
    const struct {
        const char *name, *size, *args, *parity, *other;
    } cases[] = {
        {"bff.mpg", "320x240",
         "-vf tinterlace=interleave_bottom,setfield=bff -c:v mpeg2video -flags +ildct+ilme -top 0 "
         "-q:v 2",
         "bff", "tff"},
        {"tff.mpg", "320x240",
         "-vf tinterlace=interleave_top,setfield=tff -c:v mpeg2video -flags +ildct+ilme -top 1 "
         "-q:v 2",
         "tff", "bff"},
        // PAL DV: bottom field first.
        {"pal.dv", "720x576",
         "-vf tinterlace=interleave_bottom,setfield=bff -pix_fmt yuv420p -c:v dvvideo", "bff",
         "tff"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir / c.name, out = in + ".ogv";
        // Two pictures at 50 per second make one interlaced picture.
        ASSERT_TRUE(e2e::make_media(
            std::string("-f lavfi -i testsrc2=size=") + c.size + ":rate=50:duration=0.4 " + c.args,
            in));
        ASSERT_EQ(e2e::probe(in, "v:0", "frame=interlaced_frame -read_intervals %+#1"), "1");
        convert(in, "-v 10", out);
        int w = 0, h = 0;
        sscanf(c.size, "%dx%d", &w, &h);
        const std::string ours = raw(out, "", "");
        const double same =
            psnr(ours, raw(in, "", std::string("yadif=parity=") + c.parity), w * h * 3 / 2);
        const double other =
            psnr(ours, raw(in, "", std::string("yadif=parity=") + c.other), w * h * 3 / 2);
        EXPECT_GT(same, other + 3) << same << " dB against " << other << " dB";
    }
}

}  // namespace
