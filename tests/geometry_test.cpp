// SPDX-License-Identifier: GPL-2.0-or-later
// Output picture size, pixel aspect ratio, colour space and frame-rate decisions, their report
// lines, the A/V sync rule and the soft-target buffer, all in-process on made-up inputs.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "input/convert.h"
#include "picture/geometry.h"

namespace {

struct input {
    int dw, dh;
    AVRational stream_sar;
    double fps;
};

// The defaults stand for nothing asked for: size 0, aspect 0/1 and a box of -1. settings_for
// copies all of these fields, so a default here overwrites whatever convert_settings_new put
// there.
struct options {
    int x = 0, y = 0;
    int crop_top = 0, crop_bottom = 0;
    int preset = PRESET_NONE;
    AVRational aspect{0, 1};
    int max_w = -1, max_h = -1;
    bool no_upscaling = false;
};

struct outcome {
    int pw, ph;  // picture size after the display-size fallback
    int an, ad;  // pixel aspect ratio as decided
    std::string report;
};

// The caller owns the result and releases it with free(). Fields that options lacks, such as
// pixel_aspect, framerate and deinterlace, keep their initial values, so a test that needs them
// sets them afterwards, before calling decide.
convert_settings *settings_for(const options &o) {
    convert_settings *s = convert_settings_new();
    s->picture_width = o.x;
    s->picture_height = o.y;
    s->crop_top = o.crop_top;
    s->crop_bottom = o.crop_bottom;
    s->preset = o.preset;
    s->frame_aspect = o.aspect;
    s->max_size_width = o.max_w;
    s->max_size_height = o.max_h;
    s->no_upscaling = o.no_upscaling;
    return s;
}

geometry_input geometry_of(const input &in) {
    AVRational rate = av_d2q(in.fps, 100000);
    return {in.dw, in.dh, in.stream_sar, in.stream_sar, AVCOL_PRI_UNSPECIFIED, rate};
}

// Runs picture_geometry on s and reads the answer back from it. The settings stay with the caller
// and keep what was decided, so the report tests can pass them on.
outcome decide(const input &in, convert_settings *s, bool quiet = false) {
    s->fps = in.fps;
    testing::internal::CaptureStderr();
    picture_geometry(s, geometry_of(in), quiet);
    outcome r;
    r.report = testing::internal::GetCapturedStderr();
    // A picture size of 0 is read as the source's own size on that axis.
    r.pw = s->picture_width ? s->picture_width : in.dw;
    r.ph = s->picture_height ? s->picture_height : in.dh;
    r.an = s->aspect_numerator;
    r.ad = s->aspect_denominator;
    return r;
}

outcome decide(const input &in, const options &o) {
    convert_settings *s = settings_for(o);
    outcome r = decide(in, s);
    free(s);
    return r;
}

const AVRational SQUARE{1, 1};
const AVRational UNSET{0, 1};

options x(int w) {
    options o;
    o.x = w;
    return o;
}
options y(int h) {
    options o;
    o.y = h;
    return o;
}
options crop(int top, int bottom) {
    options o;
    o.crop_top = top;
    o.crop_bottom = bottom;
    return o;
}
options preset(int p) {
    options o;
    o.preset = p;
    return o;
}
options box(int w, int h) {
    options o;
    o.max_w = w;
    o.max_h = h;
    return o;
}

// The expected sizes pin the rounding. Width 321 on 640x480 gives a height of 240.75, expected as
// 240; width 325 gives 243.75, expected as 242, so the height drops to an even number while the
// width stays odd. Non-square pixels count too: 720x576 at 16:15 shows as 768x576, which is 4:3
// and fills a 640x480 box.
TEST(PictureSize, FromOptionsPresetsAndBox) {
    options preview_with_size = preset(PRESET_PREVIEW);
    preview_with_size.x = 640;
    preview_with_size.y = 480;
    options no_upscale = x(1280);
    no_upscale.no_upscaling = true;
    options tessel_16_9 = preset(PRESET_TESSEL);
    tessel_16_9.aspect = {16, 9};

    const struct {
        const char *what;
        input in;
        options o;
        int pw, ph;
    } cases[] = {
        {"width only", {640, 480, SQUARE, 25}, x(320), 320, 240},
        {"odd width, height truncated", {640, 480, SQUARE, 25}, x(321), 321, 240},
        {"height only", {640, 480, SQUARE, 25}, y(240), 320, 240},
        {"height even, down", {640, 480, SQUARE, 25}, x(325), 325, 242},
        {"crop only", {640, 480, SQUARE, 25}, crop(10, 10), 640, 460},
        {"nothing", {640, 480, SQUARE, 25}, options{}, 640, 480},
        {"preview ~30 fps", {640, 480, SQUARE, 29.97}, preset(PRESET_PREVIEW), 320, 240},
        {"preview ~30 fps at its size",
         {320, 240, SQUARE, 29.97},
         preset(PRESET_PREVIEW),
         384,
         288},
        {"preview 25 fps", {640, 480, SQUARE, 25}, preset(PRESET_PREVIEW), 384, 288},
        {"preview over -x -y", {640, 480, SQUARE, 25}, preview_with_size, 384, 288},
        {"pro ~30 fps at its size", {720, 480, SQUARE, 29.97}, preset(PRESET_PRO), 720, 576},
        {"pro ~30 fps", {640, 480, SQUARE, 29.97}, preset(PRESET_PRO), 720, 480},
        {"pro 25 fps", {1920, 1080, SQUARE, 25}, preset(PRESET_PRO), 720, 576},
        {"pro 31 fps is not ~30", {640, 480, SQUARE, 31}, preset(PRESET_PRO), 720, 576},
        {"marlow 16:9", {1280, 720, SQUARE, 25}, preset(PRESET_MARLOW), 512, 288},
        {"marlow 4:3", {640, 480, SQUARE, 25}, preset(PRESET_MARLOW), 448, 336},
        {"marlow small", {400, 300, SQUARE, 25}, preset(PRESET_MARLOW), 400, 300},
        {"marlow 1.43", {2000, 1400, SQUARE, 25}, preset(PRESET_MARLOW), 448, 336},
        {"tessel 16:9", {1920, 1080, SQUARE, 25}, preset(PRESET_TESSEL), 640, 360},
        {"tessel small", {320, 240, SQUARE, 25}, preset(PRESET_TESSEL), 320, 240},
        {"tessel 800x450", {800, 450, SQUARE, 25}, preset(PRESET_TESSEL), 640, 360},
        {"tessel anamorphic", {720, 576, {64, 45}, 25}, preset(PRESET_TESSEL), 640, 360},
        {"tessel given aspect", {640, 480, SQUARE, 25}, tessel_16_9, 640, 360},
        {"tessel-stream 16:9", {1280, 720, SQUARE, 25}, preset(PRESET_TESSEL_STREAM), 128, 72},
        {"tessel-stream 4:3", {640, 480, SQUARE, 25}, preset(PRESET_TESSEL_STREAM), 128, 96},
        {"box 16:9", {1920, 1080, SQUARE, 25}, box(640, 480), 640, 360},
        {"box SAR 16:15", {720, 576, {16, 15}, 25}, box(640, 480), 640, 480},
        {"box portrait", {480, 640, SQUARE, 25}, box(640, 480), 360, 480},
        {"box one number", {1920, 1080, SQUARE, 25}, box(320, 320), 320, 180},
        {"no upscaling", {640, 480, SQUARE, 25}, no_upscale, 640, 480},
    };
    for (const auto &c : cases) {
        const outcome r = decide(c.in, c.o);
        EXPECT_EQ(r.pw, c.pw) << c.what;
        EXPECT_EQ(r.ph, c.ph) << c.what;
    }
}

// The picture keeps its odd width of 321 while the frame grows to the next multiple of 16, which
// is 21 * 16 = 336. The height of 240 is already 15 * 16.
TEST(PictureSize, FrameAroundOddPicture) {
    const outcome r = decide({640, 480, SQUARE, 25}, x(321));
    int fw, fh, xo, yo;
    frame_geometry(r.pw, r.ph, &fw, &fh, &xo, &yo);
    EXPECT_EQ(fw, 336);
    EXPECT_EQ(fh, 240);
    EXPECT_EQ(xo, 0);
    EXPECT_EQ(yo, 0);
}

// The pixel ratio is the frame's shape divided by the picture's. With 16:9 asked for and 720x576
// scaled evenly to 640 wide, the picture is 5:4, and 16/9 over 5/4 is 64/45, printed as 1.42.
// Squeezing 1920x1080 into 720x576 gives the same ratio. Rows with 0 and 0 expect no ratio to be
// set and no report line.
TEST(PixelAspect, RatiosAndReportLine) {
    options aspect_x = x(640);
    aspect_x.aspect = {16, 9};
    options half_anamorphic = x(360);

    const struct {
        const char *what;
        input in;
        options o;
        int an, ad;
        const char *report;
    } cases[] = {
        {"--aspect 16:9 -x 640",
         {720, 576, SQUARE, 25},
         aspect_x,
         64,
         45,
         "  Pixel Aspect Ratio: 1.42/1   Frame Aspect Ratio: 1.78/1\n"},
        {"square pixels",
         {640, 480, SQUARE, 25},
         options{},
         1,
         1,
         "  Pixel Aspect Ratio: 1.00/1   Frame Aspect Ratio: 1.33/1\n"},
        {"SAR 16:15 kept",
         {720, 576, {16, 15}, 25},
         options{},
         16,
         15,
         "  Pixel Aspect Ratio: 1.07/1   Frame Aspect Ratio: 1.33/1\n"},
        {"SAR 16:15 scaled evenly",
         {720, 576, {16, 15}, 25},
         half_anamorphic,
         16,
         15,
         "  Pixel Aspect Ratio: 1.07/1   Frame Aspect Ratio: 1.33/1\n"},
        {"square pixels squeezed by the preset",
         {1920, 1080, SQUARE, 25},
         preset(PRESET_PRO),
         64,
         45,
         "  Pixel Aspect Ratio: 1.42/1   Frame Aspect Ratio: 1.78/1\n"},
        {"preset sets the shape",
         {1920, 1080, SQUARE, 25},
         preset(PRESET_TESSEL),
         1,
         1,
         "  Pixel Aspect Ratio: 1.00/1   Frame Aspect Ratio: 1.78/1\n"},
        {"box squares SAR 16:15", {720, 576, {16, 15}, 25}, box(640, 480), 0, 0, ""},
        {"nothing known", {640, 480, UNSET, 25}, options{}, 0, 0, ""},
    };
    for (const auto &c : cases) {
        const outcome r = decide(c.in, c.o);
        EXPECT_EQ(r.an, c.an) << c.what;
        EXPECT_EQ(r.ad, c.ad) << c.what;
        EXPECT_EQ(r.report, c.report) << c.what;
    }
}

// The explicit ratio replaces the source's 1:1. On the 320x240 picture, 4/3 times 4/3 gives a
// frame of 16/9, the 1.78 in the report.
TEST(PixelAspect, ExplicitPixelAspectWins) {
    convert_settings *s = settings_for(x(320));
    s->pixel_aspect = {4, 3};
    const outcome r = decide({640, 480, SQUARE, 25}, s);
    EXPECT_EQ(r.an, 4);
    EXPECT_EQ(r.ad, 3);
    EXPECT_EQ(r.report, "  Pixel Aspect Ratio: 1.33/1   Frame Aspect Ratio: 1.78/1\n");
    free(s);
}

// The input is filled by hand because geometry_of would make both ratios equal. The stream's is
// unset and the decoder's is 16:15, which survives the even scaling to 360x288.
TEST(PixelAspect, DecoderRatioStandsInForMissingStreamRatio) {
    convert_settings *s = settings_for(x(360));
    s->fps = 25;
    geometry_input in{720, 576, UNSET, {16, 15}, AVCOL_PRI_UNSPECIFIED, {25, 1}};
    testing::internal::CaptureStderr();
    picture_geometry(s, in, false);
    // Ends the capture and drops the text. Google Test allows one stderr capture at a time, so
    // leaving it open would break the next test that starts one.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s->aspect_numerator, 16);
    EXPECT_EQ(s->aspect_denominator, 15);
    free(s);
}

TEST(ColourSpace, FromPrimaries) {
    const struct {
        int primaries, colorspace;
    } cases[] = {{AVCOL_PRI_BT470M, 1},
                 {AVCOL_PRI_BT470BG, 2},
                 {AVCOL_PRI_BT709, 0},
                 {AVCOL_PRI_UNSPECIFIED, 0}};
    for (const auto &c : cases) {
        convert_settings *s = convert_settings_new();
        s->fps = 25;
        geometry_input in{320, 240, SQUARE, SQUARE, c.primaries, {25, 1}};
        testing::internal::CaptureStderr();
        picture_geometry(s, in, true);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(s->colorspace, c.colorspace) << c.primaries;
        free(s);
    }
}

// Crop, scaling, aspect, deinterlacing and a new frame rate are switched on together, so the
// reporting functions have something to say and silence has to come from the quiet flag.
TEST(Reports, QuietPrintsNothing) {
    options o = crop(8, 8);
    o.x = 320;
    o.aspect = {4, 3};
    convert_settings *s = settings_for(o);
    s->deinterlace = 1;
    s->framerate = {50, 1};
    EXPECT_EQ(decide({640, 480, SQUARE, 25}, s, true).report, "");
    testing::internal::CaptureStderr();
    report_resize(s, 640, 480, true);
    report_frame_rate(s, {25, 1}, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    free(s);
}

TEST(Reports, DeinterlaceLine) {
    convert_settings *s = settings_for(options{});
    s->deinterlace = 1;
    EXPECT_EQ(decide({640, 480, UNSET, 25}, s).report, "  Deinterlace: on\n");
    free(s);
}

// The line shows a stage per change: cropping 10 rows at top and bottom turns 480 into 460, and
// scaling adds the last size. With no change a bare line feed is still printed.
TEST(Reports, ResizeLine) {
    const struct {
        options o;
        const char *line;
    } cases[] = {
        {options{}, "\n"},
        {x(320), "  Resize: 640x480 => 320x240\n"},
        {crop(10, 10), "  Resize: 640x480 => 640x460\n"},
        {[] {
             options o = crop(10, 10);
             o.x = 320;
             o.y = 230;
             return o;
         }(),
         "  Resize: 640x480 => 640x460 => 320x230\n"},
    };
    for (const auto &c : cases) {
        convert_settings *s = settings_for(c.o);
        decide({640, 480, UNSET, 25}, s);
        // report_resize gets the final size from the settings, so an axis left at 0 needs the
        // source size filled in first.
        if (!s->picture_width) s->picture_width = 640;
        if (!s->picture_height) s->picture_height = 480;
        testing::internal::CaptureStderr();
        report_resize(s, 640, 480, false);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        free(s);
    }
}

// With no_upscaling, 50 is brought down to the source's 25 and the line disappears because nothing
// changes, while 15 is below the source and stays. A rate of -1/1 passes through untouched and
// prints nothing.
TEST(FrameRate, ReportAndNoUpscaling) {
    const struct {
        AVRational framerate;
        bool no_upscaling;
        AVRational expected;
        const char *line;
    } cases[] = {
        {{50, 1}, false, {50, 1}, "  Resample Framerate: 25.000 => 50.000\n"},
        {{15, 1}, false, {15, 1}, "  Resample Framerate: 25.000 => 15.000\n"},
        {{25, 1}, false, {25, 1}, ""},
        {{-1, 1}, false, {-1, 1}, ""},
        {{50, 1}, true, {25, 1}, ""},
        {{15, 1}, true, {15, 1}, "  Resample Framerate: 25.000 => 15.000\n"},
    };
    for (const auto &c : cases) {
        options o;
        o.no_upscaling = c.no_upscaling;
        convert_settings *s = settings_for(o);
        s->framerate = c.framerate;
        decide({320, 240, UNSET, 25}, s);
        EXPECT_EQ(s->framerate.num, c.expected.num);
        EXPECT_EQ(s->framerate.den, c.expected.den);
        testing::internal::CaptureStderr();
        report_frame_rate(s, {25, 1}, false);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        free(s);
    }
}

// Frames the converter submits for pictures at the given times: it holds one picture back and
// hands it over, with the repeats the next picture asked for, when the next one is kept.
int64_t frames_for(const std::vector<double> &times, double rate, std::vector<int> *decisions) {
    // The count leaves out the held picture, so frame_count / rate is the time at which that
    // picture will start. In a steady stream the next picture is therefore one duration ahead,
    // which av_sync_decision answers with 0.
    int64_t frame_count = 0;
    bool holding = false;
    for (double t : times) {
        const int d = av_sync_decision(t, frame_count / rate, rate);
        decisions->push_back(d);
        if (d < 0) continue;
        // The repeats belong to the held picture: it goes out once plus d times, filling the time
        // up to the new one.
        if (holding) frame_count += d + 1;
        holding = true;
    }
    // The last picture has no successor to ask for repeats, so it counts once.
    return frame_count + (holding ? 1 : 0);
}

std::vector<double> steady(int count, double rate) {
    std::vector<double> t;
    for (int i = 0; i < count; ++i) t.push_back(i / rate);
    return t;
}

TEST(AvSync, DoublesHalvesAndFillsGaps) {
    std::vector<int> d;
    EXPECT_EQ(frames_for(steady(25, 25), 50, &d), 49);  // each picture twice but the last
    for (size_t i = 1; i < d.size(); ++i) EXPECT_EQ(d[i], 1) << i;

    d.clear();
    const int64_t halved = frames_for(steady(50, 50), 25, &d);
    // The first four pictures are kept. At i = 3 the time is 1.5 output durations against a clock
    // of 2, which is half a duration late and within the 0.6 limit. At i = 4 it is 2 against 3, so
    // that picture is dropped. From then on the odd ones lag by a half and stay, which makes 4 +
    // 23 = 27.
    for (size_t i = 4; i < d.size(); ++i)
        EXPECT_EQ(d[i], i % 2 ? 0 : -1) << i;  // every second picture dropped
    EXPECT_EQ(halved, 27);

    d.clear();
    // At 0.20 the new picture is 5 durations in while the clock stands at 2. One of those 3 is the
    // normal step, so 2 repeats are asked for, and the total is 1 + 1 + 3 + 1 + 1 = 7.
    EXPECT_EQ(frames_for({0, 0.04, 0.08, 0.20, 0.24}, 25, &d), 7);
    EXPECT_EQ(d, (std::vector<int>{0, 0, 0, 2, 0}));  // a gap of three durations: two repeats

    d.clear();
    EXPECT_EQ(frames_for(steady(25, 25), 25, &d), 25);
    EXPECT_EQ(d, std::vector<int>(25, 0));
}

// A picture more than 0.6 of a duration behind the clock is dropped; one more than 1.5 ahead asks
// for repeats. Each limit is probed 0.001 s to either side, so the test does not depend on how
// exact equality rounds.
TEST(AvSync, Thresholds) {
    const double rate = 25, d = 0.04;
    EXPECT_EQ(av_sync_decision(0, 0.6 * d + 0.001, rate), -1);
    EXPECT_EQ(av_sync_decision(0, 0.6 * d - 0.001, rate), 0);
    EXPECT_EQ(av_sync_decision(1.5 * d - 0.001, 0, rate), 0);
    EXPECT_EQ(av_sync_decision(1.5 * d + 0.001, 0, rate), 1);
    EXPECT_EQ(av_sync_decision(71 * d, 0, rate), 70);
    // Timestamps a year apart, or broken beyond that, still give a count that fits an int.
    EXPECT_EQ(av_sync_decision(365 * 86400.0, 0, rate), 788399999);
    // The cap matters because converting a double beyond the range of int is undefined. Half of
    // INT_MAX also leaves room for the + 1 that frames_for adds.
    EXPECT_EQ(av_sync_decision(1e300, 0, rate), INT_MAX / 2);
}

// The figures agree with the larger of 3.5 times the first argument and five seconds of frames,
// rounded down: 64 at 25 fps gives 224 against 125, 32 at 60 fps gives 112 against 300, and 16 at
// 30000/1001 gives 56 against 149.85, hence 149.
TEST(SoftTarget, BufferFigures) {
    EXPECT_EQ(soft_target_buffer(64, {25, 1}), 224);
    EXPECT_EQ(soft_target_buffer(32, {60, 1}), 300);
    EXPECT_EQ(soft_target_buffer(64, {30000, 1001}), 224);
    EXPECT_EQ(soft_target_buffer(16, {30000, 1001}), 149);
}

}  // namespace
