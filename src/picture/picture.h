// SPDX-License-Identifier: GPL-2.0-or-later
// Planar picture buffers and the per-picture helpers of the video chain.
#pragma once

#include <cstdint>

#include "common/ffmpeg.h"

// Planes and line sizes of a picture; either owned (picture_alloc) or a view into another.
struct picture {
    uint8_t *data[4];
    int linesize[4];
};

// Allocates a picture of the given format and size with 32-byte aligned planes; false when memory
// is exhausted.
bool picture_alloc(picture *pic, AVPixelFormat fmt, int width, int height);
void picture_free(picture *pic);

// A view of a YUV 4:2:0 picture starting `top` rows down and `left` columns in; no copy.
picture picture_crop(const picture &pic, int top, int left);

// Fills a YUV 4:2:0 picture with one colour (chroma planes at half size).
void picture_fill(picture *pic, int width, int height, uint8_t y, uint8_t cb, uint8_t cr);

// Copies a YUV 4:2:0 picture.
void picture_copy(picture *dst, const picture &src, int width, int height);

// Deinterlaces a YUV 4:2:0 picture from src into dst (which may be the same picture): the rows of
// the field shown first are kept (even rows, or odd ones when the bottom field comes first), each
// row of the other field is filtered vertically from its neighbours. `tmp` holds 2 * width bytes.
void picture_deinterlace(picture *dst, const picture &src, int width, int height, uint8_t *tmp,
                         bool bottom_first = false);
