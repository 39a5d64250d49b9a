// SPDX-License-Identifier: GPL-2.0-or-later
// Gamma, contrast, brightness and saturation correction tables.
#pragma once

#include <cstdint>

#include "common/settings.h"

// Builds the luma table from gamma, contrast and brightness and sets y_lut_used, printing its
// report line on standard error; neutral values build nothing and leave the flag as it was.
void luma_lut_init(convert_settings *settings);

// Builds the chroma table from the saturation and sets uv_lut_used, printing its report line;
// a neutral saturation builds nothing.
void chroma_lut_init(convert_settings *settings);

// Both tables: luma_lut_init, then chroma_lut_init; then the full-range tables, which map full
// range (0-255) to Theora's limited range (Y 16-235, Cb/Cr 16-240) before the corrections.
void color_luts_init(convert_settings *settings);

// Replaces each of the first `width` bytes of `height` rows by table[byte]; src and dst may be the
// same plane.
void lut_apply(const uint8_t table[256], const uint8_t *src, uint8_t *dst, int width, int height,
               int linesize);

// Applies the active tables in place to a YUV 4:2:0 picture of the given size (chroma planes
// rounded up to half size); a full-range picture always gets the full-range tables.
void color_luts_apply(const convert_settings *settings, uint8_t *const planes[3],
                      const int linesizes[3], int width, int height, bool full_range);
