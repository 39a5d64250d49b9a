// SPDX-License-Identifier: GPL-2.0-or-later
// Colour correction tables: their values, when they are built, their report lines, and their
// application to pictures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "picture/color_luts.h"

namespace {

// Builds lookup tables for gamma, contrast, brightness and saturation, then checks chosen entries,
// the flags that say a table is in use, the report on standard error and the effect on a small
// picture. A correction goes through build, which copies it into fresh settings, runs
// color_luts_init with standard error captured and hands both back as a built. The tests read the
// tables from those settings, and one also passes them to color_luts_apply. The settings are heap
// memory owned by the test, which releases them with free after its last look at a table.
struct correction {
    double gamma, contrast, bright, saturation;
};

// Settings with their tables filled, plus what was printed meanwhile. There is no destructor, so
// the caller of build frees s, also before the variable takes the result of another build.
struct built {
    convert_settings *s;
    std::string report;
};

built build(const correction &c) {
    convert_settings *s = convert_settings_new();
    s->video_gamma = c.gamma;
    s->video_contrast = c.contrast;
    s->video_bright = c.bright;
    s->video_saturation = c.saturation;
    // The capture spans color_luts_init alone, so the report holds only that call's output.
    // googletest allows one capture of standard error at a time.
    testing::internal::CaptureStderr();
    color_luts_init(s);
    return {s, testing::internal::GetCapturedStderr()};
}

TEST(ColorLuts, LumaEntries) {
    // Each entry pairs an input level with its corrected level. Gamma 2 takes 64 to 255 * sqrt(64
    // / 255) = 127.7, stored as 128. Brightness 0.5 adds about 12.75, so 241 gives 254; brightness
    // -1 takes about 25.5 away, so 25 stops at 0 instead of wrapping round.
    const struct {
        const char *what;
        correction c;
        std::vector<std::pair<int, int>> entries;
        const char *report;
    } cases[] = {
        {"-G 2",
         {2, 0, 0, 1},
         {{0, 0}, {16, 64}, {64, 128}, {128, 181}, {255, 255}},
         "  Video correction: gamma=2, contrast=1, brightness=0\n"},
        {"-B 0.5",
         {0, 0, 0.5, 1},
         {{0, 13}, {100, 113}, {241, 254}, {242, 255}, {255, 255}},
         "  Video correction: gamma=1, contrast=1, brightness=0.5\n"},
        {"-C 0.5",
         {0, 0.5, 0, 1},
         {{0, 0}, {128, 64}, {255, 128}},
         "  Video correction: gamma=1, contrast=0.5, brightness=0\n"},
        {"-B -1 clips to black",
         {0, 0, -1, 1},
         {{0, 0}, {25, 0}, {28, 2}, {255, 230}},
         "  Video correction: gamma=1, contrast=1, brightness=-1\n"},
    };
    for (const auto &c : cases) {
        built b = build(c.c);
        EXPECT_EQ(b.s->y_lut_used, 1) << c.what;
        EXPECT_EQ(b.s->uv_lut_used, 0) << c.what;
        for (const auto &e : c.entries)
            EXPECT_EQ(b.s->y_lut[e.first], e.second) << c.what << " entry " << e.first;
        // Gamma and contrast of 0 stand for unset and are reported as 1, so the text for -B 0.5
        // names gamma=1 and contrast=1.
        EXPECT_EQ(b.report, c.report) << c.what;
        free(b.s);
    }
}

TEST(ColorLuts, ChromaEntries) {
    built b = build({0, 0, 0, 2});
    EXPECT_EQ(b.s->uv_lut_used, 1);
    EXPECT_EQ(b.s->y_lut_used, 0);
    // Saturation scales the distance from 127: 64 becomes 127 - 2 * 63 = 1 and 190 becomes 127 + 2
    // * 63 = 253, while 63 and 191 would leave the byte range and are clipped.
    const std::pair<int, int> entries[] = {{0, 0},     {63, 0},    {64, 1},    {127, 127},
                                           {128, 129}, {190, 253}, {191, 255}, {255, 255}};
    for (const auto &e : entries) EXPECT_EQ(b.s->uv_lut[e.first], e.second) << "entry " << e.first;
    EXPECT_EQ(b.report, "  Color correction: saturation=2\n");
    free(b.s);

    // Unlike a gamma or contrast of 0, a saturation of 0 is a real setting: it builds a table that
    // turns every chroma level into 127, which removes all colour.
    b = build({0, 0, 0, 0});
    EXPECT_EQ(b.s->uv_lut_used, 1);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(b.s->uv_lut[i], 127) << "entry " << i;
    EXPECT_EQ(b.report, "  Color correction: saturation=0\n");
    free(b.s);
}

TEST(ColorLuts, NeutralOrOutOfRangeBuildsNothing) {
    const correction cases[] = {
        {0, 0, 0, 1},  // record defaults
        {1, 1, 0, 1}, {0.005, 1, 0, 1}, {200, 0.001, 0, 1}, {1, 1, 1.5, -0.5}, {1, 1, -2, 101},
    };
    // A value out of range, such as gamma 200 or saturation 101, is treated like no correction:
    // neither flag is set and nothing is reported.
    for (const auto &c : cases) {
        built b = build(c);
        EXPECT_EQ(b.s->y_lut_used, 0) << c.gamma << " " << c.contrast << " " << c.bright;
        EXPECT_EQ(b.s->uv_lut_used, 0) << c.saturation;
        EXPECT_EQ(b.report, "");
        free(b.s);
    }
}

TEST(ColorLuts, AppliedInPlaceWithinThePicture) {
    built b = build({2, 1, 0, 2});
    // A 5x3 picture (chroma 3x2) in planes with line size 8 and guard bytes after each row.
    const int width = 5, height = 3, ls = 8;
    // Chroma sizes round up, so 5x3 luma needs 3x2 chroma; halving downwards would leave the last
    // column and row uncorrected.
    std::vector<uint8_t> y(ls * height, 0xEE), cb(ls * 2, 0xEE), cr(ls * 2, 0xEE);
    for (int r = 0; r < height; ++r)
        for (int x = 0; x < width; ++x) y[r * ls + x] = static_cast<uint8_t>(r * 60 + x * 10);
    for (int r = 0; r < 2; ++r)
        for (int x = 0; x < 3; ++x) {
            cb[r * ls + x] = static_cast<uint8_t>(100 + r * 10 + x);
            cr[r * ls + x] = static_cast<uint8_t>(150 - r * 10 - x);
        }
    const std::vector<uint8_t> y0 = y, cb0 = cb, cr0 = cr;
    uint8_t *planes[3] = {y.data(), cb.data(), cr.data()};
    const int linesizes[3] = {ls, ls, ls};
    color_luts_apply(b.s, planes, linesizes, width, height, false);
    // Bytes inside the width must equal the table entry of their old value, and the bytes from
    // there to the line size must still be 0xEE.
    for (int i = 0; i < ls * height; ++i)
        EXPECT_EQ(y[i], i % ls < width ? b.s->y_lut[y0[i]] : 0xEE) << "luma byte " << i;
    for (int i = 0; i < ls * 2; ++i) {
        EXPECT_EQ(cb[i], i % ls < 3 ? b.s->uv_lut[cb0[i]] : 0xEE) << "cb byte " << i;
        EXPECT_EQ(cr[i], i % ls < 3 ? b.s->uv_lut[cr0[i]] : 0xEE) << "cr byte " << i;
    }
    free(b.s);
}

TEST(ColorLuts, PadColourThroughTheTables) {
    built b = build({2, 1, 0, 0});
    // Video black, luma 16 with chroma 128, is changed by the tables like any other colour.
    EXPECT_EQ(b.s->y_lut[16], 64);
    EXPECT_EQ(b.s->uv_lut[128], 127);
    free(b.s);
}

TEST(ColorLuts, FullRangeTablesMapToLimitedRangeBeforeTheCorrections) {
    const struct {
        const char *what;
        correction c;
        std::vector<std::pair<int, int>> luma, chroma;
    } cases[] = {
        // Black, white and the neutral chroma land on Theora's limits; 16-235 and 16-240.
        {"neutral",
         {0, 0, 0, 1},
         {{0, 16}, {128, 126}, {255, 235}},
         {{0, 16}, {128, 128}, {255, 240}}},
        // The corrections see the limited-range value: -G 2 maps 16 to 64, -Z 0 makes all 127.
        {"-G 2 -Z 0", {2, 0, 0, 0}, {{0, 64}, {255, 245}}, {{0, 127}, {255, 127}}},
    };
    for (const auto &c : cases) {
        built b = build(c.c);
        for (const auto &e : c.luma)
            EXPECT_EQ(b.s->y_full_lut[e.first], e.second) << c.what << " luma " << e.first;
        for (const auto &e : c.chroma)
            EXPECT_EQ(b.s->uv_full_lut[e.first], e.second) << c.what << " chroma " << e.first;
        // Monotonic: no full-range level is lost to a wrong ordering.
        for (int i = 1; i < 256; ++i) {
            // Equal neighbours are allowed, because 256 full-range levels are squeezed into 220
            // luma and 225 chroma levels.
            EXPECT_GE(b.s->y_full_lut[i], b.s->y_full_lut[i - 1]) << c.what << " " << i;
            EXPECT_GE(b.s->uv_full_lut[i], b.s->uv_full_lut[i - 1]) << c.what << " " << i;
        }
        free(b.s);
    }
}

}  // namespace
