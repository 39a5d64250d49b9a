// SPDX-License-Identifier: GPL-2.0-or-later
#include "picture/color_luts.h"

#include <cmath>
#include <cstdio>

namespace {

// Rounds half up into a byte, saturating at 255; v is never negative here.
uint8_t to_byte(double v) {
    // The test comes before the cast because converting a double above the byte range is
    // undefined; 254.7 becomes 255.2 and is cut to 255.
    return v >= 255 ? 255 : static_cast<uint8_t>(v + 0.5);
}

}  // namespace

void luma_lut_init(convert_settings *s) {
    double g = s->video_gamma, c = s->video_contrast, b = s->video_bright;
    // Values out of range fall back to neutral instead of being clamped; this also keeps 1 / g
    // away from a division by zero.
    if (g < 0.01 || g > 100) g = 1.0;
    if (c < 0.01 || c > 100) c = 1.0;
    if (b < -1 || b > 1) b = 0.0;
    // The table stays unfilled here, so users must test y_lut_used before reading it.
    if (g == 1.0 && c == 1.0 && b == 0.0) return;
    s->y_lut_used = 1;
    fprintf(stderr, "  Video correction: gamma=%g, contrast=%g, brightness=%g\n", g, c, b);
    for (int i = 0; i < 256; ++i) {
        double v = c * (i / 255.0) + b * 0.1;
        // Clamped before pow, which gives NaN for a negative base and a fractional exponent.
        if (v < 0) v = 0;
        v = pow(v, 1 / g) * 255.0;
        s->y_lut[i] = to_byte(v);
    }
}

void chroma_lut_init(convert_settings *s) {
    double sat = s->video_saturation;
    if (sat < 0 || sat > 100) sat = 1.0;
    if (sat == 1.0) return;
    s->uv_lut_used = 1;
    fprintf(stderr, "  Color correction: saturation=%g\n", sat);
    for (int i = 0; i < 256; ++i) {
        // The distance from 127 is scaled: saturation 2 turns 100 into 73, and 200 into 273, which
        // to_byte saturates.
        double v = (i - 127.0) * sat + 127.0;
        if (v < 0) v = 0;
        s->uv_lut[i] = to_byte(v);
    }
}

void color_luts_init(convert_settings *s) {
    luma_lut_init(s);
    chroma_lut_init(s);
    // Runs after both tables are settled, since it reads them and their flags. Range mapping and
    // correction merge into one lookup; without corrections, luma 0 gives 16 and 255 gives 235.
    for (int i = 0; i < 256; ++i) {
        const uint8_t y = to_byte(16 + i * (219 / 255.0));
        const uint8_t c = to_byte(128 + (i - 128) * (224 / 255.0));
        s->y_full_lut[i] = s->y_lut_used ? s->y_lut[y] : y;
        s->uv_full_lut[i] = s->uv_lut_used ? s->uv_lut[c] : c;
    }
}

void lut_apply(const uint8_t table[256], const uint8_t *src, uint8_t *dst, int width, int height,
               int linesize) {
    for (int r = 0; r < height; ++r) {
        const uint8_t *in = src + static_cast<ptrdiff_t>(r) * linesize;
        uint8_t *out = dst + static_cast<ptrdiff_t>(r) * linesize;
        for (int x = 0; x < width; ++x) out[x] = table[in[x]];
    }
}

void color_luts_apply(const convert_settings *s, uint8_t *const planes[3], const int linesizes[3],
                      int width, int height, bool full_range) {
    // A null table means the plane is left untouched.
    const uint8_t *y = full_range ? s->y_full_lut : s->y_lut_used ? s->y_lut : nullptr;
    const uint8_t *uv = full_range ? s->uv_full_lut : s->uv_lut_used ? s->uv_lut : nullptr;
    if (y) lut_apply(y, planes[0], planes[0], width, height, linesizes[0]);
    if (uv) {
        const int cw = (width + 1) >> 1, ch = (height + 1) >> 1;
        for (int p = 1; p < 3; ++p) lut_apply(uv, planes[p], planes[p], cw, ch, linesizes[p]);
    }
}
