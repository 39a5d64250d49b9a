// SPDX-License-Identifier: GPL-2.0-or-later
// The picture chain. Buffers and scalers are made once; the format converter is made again only
// when the decoder changes its output, so a picture allocates nothing.
#include "picture/picture_chain.h"

#include <cstdio>
#include <cstring>

#include "picture/color_luts.h"

struct picture_chain {
    picture_chain_config config;
    SwsContext *format_scaler = nullptr;
    int format_width = 0, format_height = 0, format_source = AV_PIX_FMT_NONE;
    SwsContext *resize_scaler = nullptr;
    picture converted{};     // format conversion or working copy (display size)
    picture deinterlaced{};  // deinterlace output (display size)
    picture frame{};         // the frame-size result; its border is painted once
    uint8_t *deint_tmp = nullptr;
    rotation *rotate = nullptr;
    tone_map *tone = nullptr;
    pp_context *pp_ctx = nullptr;
    pp_mode *pp = nullptr;
};

namespace {

AVPixelFormat full_range_equivalent(AVPixelFormat fmt, bool *full_range) {
    *full_range = true;
    switch (fmt) {
        case AV_PIX_FMT_YUVJ420P:
            return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P:
            return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P:
            return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P:
            return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ411P:
            return AV_PIX_FMT_YUV411P;
        default:
            *full_range = false;
            return fmt;
    }
}

// Full-range YUV: the JPEG formats, or a YUV format the decoder tags so. Grey and RGB pictures are
// left to the format converter, which knows their range.
bool full_range_yuv(const AVFrame *f) {
    bool jpeg;
    full_range_equivalent(static_cast<AVPixelFormat>(f->format), &jpeg);
    if (jpeg) return true;
    if (f->color_range != AVCOL_RANGE_JPEG) return false;
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    return d && d->nb_components >= 3 && !(d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL));
}

void frame_planes(const picture &frame, const convert_settings *s, th_ycbcr_buffer out) {
    out[0] = {s->frame_width, s->frame_height, frame.linesize[0], frame.data[0]};
    for (int p = 1; p < 3; ++p)
        out[p] = {s->frame_width / 2, s->frame_height / 2, frame.linesize[p], frame.data[p]};
}

// A display-size working picture, made when a picture first needs it.
bool working_picture(picture *pic, const picture_chain_config &config) {
    return pic->data[0] ||
           picture_alloc(pic, AV_PIX_FMT_YUV420P, config.display_width, config.display_height);
}

// The frame-size result, made with the first picture. The border never changes, so it is painted
// once, in its corrected colour; only the picture area is corrected later.
bool frame_picture(picture_chain *c) {
    if (c->frame.data[0]) return true;
    const convert_settings *s = c->config.settings;
    if (!picture_alloc(&c->frame, AV_PIX_FMT_YUV420P, s->frame_width, s->frame_height))
        return false;
    uint8_t y = 16, u = 128;
    if (s->y_lut_used) y = s->y_lut[y];
    if (s->uv_lut_used) u = s->uv_lut[u];
    picture_fill(&c->frame, s->frame_width, s->frame_height, y, u, u);
    return true;
}

void correct_colours(picture_chain *c, bool full_range) {
    const convert_settings *s = c->config.settings;
    if (!s->y_lut_used && !s->uv_lut_used && !full_range) return;
    const picture area = picture_crop(c->frame, s->frame_y_offset, s->frame_x_offset);
    color_luts_apply(s, area.data, area.linesize, s->picture_width, s->picture_height, full_range);
}

}  // namespace

picture_chain *picture_chain_open(const picture_chain_config &config, char *error,
                                  size_t error_size) {
    auto *c = new picture_chain;
    c->config = config;
    const convert_settings *s = config.settings;
    const int dw = config.display_width, dh = config.display_height;
    c->deint_tmp = static_cast<uint8_t *>(av_malloc(2 * dw));
    if (!c->deint_tmp) {
        snprintf(error, error_size, "Out of memory.");
        picture_chain_close(&c);
        return nullptr;
    }
    if (config.pp_mode[0]) {
        // CPU flags: without them libpostproc takes a C path whose filters read the wrong rows.
        c->pp_ctx = pp_get_context(dw, dh, PP_FORMAT_420 | PP_CPU_CAPS_AUTO);
        c->pp = pp_get_mode_by_name_and_quality(config.pp_mode, PP_QUALITY_MAX);
    }
    if (config.tone_map.active) {
        c->tone = tone_map_open(config.tone_map);
        if (!c->tone) {
            snprintf(error, error_size, "Out of memory.");
            picture_chain_close(&c);
            return nullptr;
        }
    }
    if (config.rotate.filters[0]) {
        char why[200];
        c->rotate = rotation_open(config.rotate, dw, dh, why, sizeof why);
        if (!c->rotate) {
            snprintf(error, error_size, "Could not set up the video rotation (%s).", why);
            picture_chain_close(&c);
            return nullptr;
        }
    }
    if (s->picture_width != config.cropped_width || s->picture_height != config.cropped_height) {
        c->resize_scaler = sws_getContext(
            config.cropped_width, config.cropped_height, AV_PIX_FMT_YUV420P, s->picture_width,
            s->picture_height, AV_PIX_FMT_YUV420P, config.scaler_flags, nullptr, nullptr, nullptr);
        if (!c->resize_scaler) {
            snprintf(error, error_size, "Could not create the picture scaler.");
            picture_chain_close(&c);
            return nullptr;
        }
    }
    return c;
}

void picture_chain_close(picture_chain **chain) {
    picture_chain *c = *chain;
    if (!c) return;
    sws_freeContext(c->format_scaler);
    sws_freeContext(c->resize_scaler);
    picture_free(&c->converted);
    picture_free(&c->deinterlaced);
    picture_free(&c->frame);
    av_freep(&c->deint_tmp);
    rotation_close(&c->rotate);
    tone_map_close(&c->tone);
    if (c->pp) pp_free_mode(c->pp);
    if (c->pp_ctx) pp_free_context(c->pp_ctx);
    delete c;
    *chain = nullptr;
}

bool picture_chain_run(picture_chain *c, const AVFrame *f, th_ycbcr_buffer out, char *error,
                       size_t error_size) {
    const picture_chain_config &config = c->config;
    const convert_settings *s = config.settings;
    const int dw = config.display_width, dh = config.display_height;
    picture current;
    bool owned = false;  // current points into a buffer of ours, not the decoder's

    // The range is mapped by the colour tables, which costs nothing per sample when they are in
    // use anyway; the format converter only converts the layout. The tone map gives limited range.
    const bool full_range = !c->tone && full_range_yuv(f);
    const bool interlaced = f->interlaced_frame || config.deinterlace;
    const bool bottom_first = f->interlaced_frame ? !f->top_field_first : config.bottom_field_first;
    if (!frame_picture(c) || (c->pp && !interlaced && !working_picture(&c->converted, config)) ||
        (interlaced && !working_picture(&c->deinterlaced, config))) {
        snprintf(error, error_size, "Out of memory.");
        return false;
    }
    if (c->tone) {
        if (!tone_map_apply(c->tone, f, &current, error, error_size)) return false;
        owned = true;  // the graph's frame, which nothing else reads
    } else if ((f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) &&
               f->width == dw && f->height == dh) {
        memcpy(current.data, f->data, sizeof current.data);
        memcpy(current.linesize, f->linesize, sizeof current.linesize);
    } else {
        bool jpeg;  // the plain format avoids libswscale's warning on the JPEG ones
        const AVPixelFormat src =
            full_range_equivalent(static_cast<AVPixelFormat>(f->format), &jpeg);
        if (!c->format_scaler || f->width != c->format_width || f->height != c->format_height ||
            f->format != c->format_source) {
            sws_freeContext(c->format_scaler);
            c->format_scaler = sws_getContext(f->width, f->height, src, dw, dh, AV_PIX_FMT_YUV420P,
                                              config.scaler_flags, nullptr, nullptr, nullptr);
            if (!c->format_scaler) {
                snprintf(error, error_size, "Could not create the picture format converter.");
                return false;
            }
            c->format_width = f->width;
            c->format_height = f->height;
            c->format_source = f->format;
        }
        if (!working_picture(&c->converted, config)) {
            snprintf(error, error_size, "Out of memory.");
            return false;
        }
        sws_scale(c->format_scaler, f->data, f->linesize, 0, f->height, c->converted.data,
                  c->converted.linesize);
        current = c->converted;
        owned = true;
    }

    if (interlaced) {
        picture_deinterlace(&c->deinterlaced, current, dw, dh, c->deint_tmp, bottom_first);
        current = c->deinterlaced;
        owned = true;
    }
    if (c->pp) {
        // Filtering works in place and must not touch the decoder's reference pictures.
        if (!owned) {
            picture_copy(&c->converted, current, dw, dh);
            current = c->converted;
        }
        pp_postprocess(const_cast<const uint8_t **>(current.data), current.linesize, current.data,
                       current.linesize, dw, dh, nullptr, 0, c->pp, c->pp_ctx, 0);
    }
    // Upright after deinterlacing and filtering, which work on the picture as it was recorded.
    if (c->rotate) {
        picture upright;
        if (!rotation_apply(c->rotate, current, &upright)) {
            snprintf(error, error_size, "Could not rotate a picture.");
            return false;
        }
        current = upright;
    }

    const picture view = picture_crop(current, s->crop_top, s->crop_left);
    picture area = picture_crop(c->frame, s->frame_y_offset, s->frame_x_offset);
    if (c->resize_scaler)
        sws_scale(c->resize_scaler, view.data, view.linesize, 0, config.cropped_height, area.data,
                  area.linesize);
    else
        picture_copy(&area, view, s->picture_width, s->picture_height);
    correct_colours(c, full_range);
    frame_planes(c->frame, s, out);
    return true;
}

bool picture_chain_blank(picture_chain *c, th_ycbcr_buffer out) {
    const convert_settings *s = c->config.settings;
    if (!frame_picture(c)) return false;
    picture_fill(&c->frame, s->frame_width, s->frame_height, 16, 128, 128);
    correct_colours(c, false);
    frame_planes(c->frame, s, out);
    return true;
}
