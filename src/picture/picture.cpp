// SPDX-License-Identifier: GPL-2.0-or-later
#include "picture/picture.h"

#include <algorithm>
#include <cstring>

bool picture_alloc(picture *pic, AVPixelFormat fmt, int width, int height) {
    *pic = {};
    return av_image_alloc(pic->data, pic->linesize, width, height, fmt, 32) >= 0;
}

void picture_free(picture *pic) {
    av_freep(&pic->data[0]);
    *pic = {};
}

picture picture_crop(const picture &pic, int top, int left) {
    picture view = pic;
    view.data[0] += top * pic.linesize[0] + left;
    for (int i = 1; i < 3; ++i) view.data[i] += (top >> 1) * pic.linesize[i] + (left >> 1);
    return view;
}

namespace {

int chroma(int v) {
    return (v + 1) >> 1;
}

}  // namespace

void picture_fill(picture *pic, int width, int height, uint8_t y, uint8_t cb, uint8_t cr) {
    const uint8_t value[3] = {y, cb, cr};
    for (int p = 0; p < 3; ++p) {
        const int w = p ? chroma(width) : width;
        const int h = p ? chroma(height) : height;
        for (int r = 0; r < h; ++r) memset(pic->data[p] + r * pic->linesize[p], value[p], w);
    }
}

void picture_copy(picture *dst, const picture &src, int width, int height) {
    av_image_copy(dst->data, dst->linesize, const_cast<const uint8_t **>(src.data), src.linesize,
                  AV_PIX_FMT_YUV420P, width, height);
}

namespace {

// One plane: rows outside the plane are replaced by the nearest edge row. Odd rows r-2 and r+2
// feed the filter of row r, so the originals of the current and previous odd row are kept in
// tmp: that makes the filter work in place too.
void deinterlace_plane(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int w,
                       int h, uint8_t *tmp) {
    uint8_t *saved[2] = {tmp, tmp + w};
    auto row = [&](int r) { return src + std::clamp(r, 0, h - 1) * src_stride; };
    for (int r = 0; r < h; ++r) {
        uint8_t *out = dst + r * dst_stride;
        const uint8_t *cur = row(r);
        if (!(r & 1)) {
            if (out != cur) memcpy(out, cur, w);
            continue;
        }
        uint8_t *orig = saved[(r >> 1) & 1];
        memcpy(orig, cur, w);
        const uint8_t *m2 = r >= 3 ? saved[((r >> 1) + 1) & 1] : row(r - 2);
        const uint8_t *m1 = row(r - 1);
        const uint8_t *p1 = r + 1 < h ? row(r + 1) : orig;
        const uint8_t *p2 = std::min(r + 2, h - 1) == r ? orig : row(r + 2);
        for (int x = 0; x < w; ++x) {
            const int v = -m2[x] + 4 * m1[x] + 2 * orig[x] + 4 * p1[x] - p2[x] + 4;
            out[x] = static_cast<uint8_t>(std::clamp(v >> 3, 0, 255));
        }
    }
}

}  // namespace

void picture_deinterlace(picture *dst, const picture &src, int width, int height, uint8_t *tmp,
                         bool bottom_first) {
    for (int p = 0; p < 3; ++p) {
        const int w = p ? chroma(width) : width;
        int h = p ? chroma(height) : height;
        uint8_t *out = dst->data[p];
        const uint8_t *in = src.data[p];
        const int out_stride = dst->linesize[p], in_stride = src.linesize[p];
        if (bottom_first && h > 1) {
            // Row 0 has only row 1 above and below it; it is made first, while row 2 is still
            // the original. The rest is the top-first filter on the plane from row 1 on, which
            // never reads row 0.
            const uint8_t *r1 = in + in_stride, *r2 = in + (h > 2 ? 2 : 1) * in_stride;
            for (int x = 0; x < w; ++x) {
                const int v = -2 * r2[x] + 8 * r1[x] + 2 * in[x] + 4;
                out[x] = static_cast<uint8_t>(std::clamp(v >> 3, 0, 255));
            }
            out += out_stride;
            in += in_stride;
            --h;
        }
        deinterlace_plane(out, out_stride, in, in_stride, w, h, tmp);
    }
}
