// SPDX-License-Identifier: GPL-2.0-or-later
#include "picture/geometry.h"

#include <theora/codec.h>

#include <climits>
#include <cstdio>

namespace {

// Largest numerator or denominator that av_reduce may return; a ratio that does not fit is
// approximated.
constexpr int64_t DAR_LIMIT = 1048576;
constexpr int64_t SAR_LIMIT = 10000;

int even_down(int v) {
    return v - v % 2;
}
int even_up(int v) {
    return v + v % 2;
}

// Cropped width and height of the input picture.
struct cropped {
    int w, h;
};

cropped cropped_size(const convert_settings *s, int dw, int dh) {
    return {dw - s->crop_left - s->crop_right, dh - s->crop_top - s->crop_bottom};
}

// The cropped size with the height corrected to square pixels by the chosen sample aspect ratio,
// which then counts as 1/1: what the presets and the bounding box measure.
cropped square_pixel_size(cropped c, AVRational *sar) {
    // A ratio with a zero term is unspecified and leaves the size alone. Otherwise 720x576 at
    // 16/15 becomes 720x540: the width stays and only the height changes.
    if (sar->num && sar->den) {
        c.h = static_cast<int>(c.h * static_cast<double>(sar->den) / sar->num);
        *sar = {1, 1};
    }
    return c;
}

bool any_crop(const convert_settings *s) {
    return s->crop_top || s->crop_bottom || s->crop_left || s->crop_right;
}

void set_picture(convert_settings *s, int w, int h) {
    s->picture_width = w;
    s->picture_height = h;
}

// Presets choose the picture size from the frame rate or the shape of the material.
void preset_size(convert_settings *s, const geometry_input &in, cropped c, AVRational *sar) {
    const int dw = in.display_width, dh = in.display_height;
    // The cast cuts toward zero, so any rate strictly between 29 and 31 counts, 29.97 included.
    const bool near_30 = static_cast<int>(s->fps - 30) == 0;
    switch (s->preset) {
        case PRESET_PREVIEW:
            if (near_30 && !(dw == 320 && dh == 240))
                set_picture(s, 320, 240);
            else
                set_picture(s, 384, 288);
            // Returning skips the frame_aspect assignment after the switch, so the pixel shape
            // still comes from a given frame aspect or from the input.
            return;
        case PRESET_PRO:
            if (near_30 && !(dw == 720 && dh == 480))
                set_picture(s, 720, 480);
            else
                set_picture(s, 720, 576);
            return;
        case PRESET_TESSEL:
        case PRESET_TESSEL_STREAM: {
            const cropped sq = square_pixel_size(c, sar);
            // A frame aspect that is already set decides between the narrow and wide box;
            // otherwise the square-pixel shape does. 4:3 gives 1.33 and the 480-line box, 16:9
            // gives 1.78 and the 360-line one.
            if (s->frame_aspect.num == 0) s->frame_aspect = {sq.w, sq.h};
            const bool narrow = av_q2d(s->frame_aspect) <= 1.5;
            const int box_h = narrow ? 480 : 360;
            if (s->preset == PRESET_TESSEL_STREAM)
                set_picture(s, 128, narrow ? 96 : 72);
            else if (sq.w > 640 || sq.h > box_h)
                set_picture(s, 640, box_h);
            else
                set_picture(s, sq.w, sq.h);
            break;
        }
        case PRESET_MARLOW: {
            const cropped sq = square_pixel_size(c, sar);
            // Unlike the presets above, the shape is measured on the material itself, whatever
            // frame_aspect holds.
            if (static_cast<double>(sq.w) / sq.h <= 1.5) {
                if (sq.w > 448)
                    set_picture(s, 448, 336);
                else
                    set_picture(s, sq.w, sq.h);
            } else if (sq.w > 512) {
                set_picture(s, 512, 288);
            } else {
                set_picture(s, sq.w, sq.h);
            }
            break;
        }
        default:
            return;
    }
    // Makes the frame aspect equal the chosen size, so picture_geometry works out a pixel aspect
    // of 1/1. A frame aspect given beforehand is replaced.
    s->frame_aspect = {s->picture_width, s->picture_height};
}

// Frame aspect value of the report: the picture shape the pixel aspect ratio gives.
float frame_aspect_value(const convert_settings *s, int dw, int dh) {
    // A picture height of 0 still stands for the display size.
    const int w = s->picture_height ? s->picture_width : dw;
    const int h = s->picture_height ? s->picture_height : dh;
    const double den = static_cast<double>(s->aspect_denominator) * h;
    // The result 0 tells picture_geometry that there is no shape to report.
    return den ? static_cast<float>(static_cast<double>(s->aspect_numerator) * w / den) : 0.0f;
}

// Terms come in as 64-bit products, because size times ratio can exceed an int before it is
// reduced.
void reduce(int *num, int *den, int64_t n, int64_t d, int64_t limit) {
    if (d == 0) {  // no shape to express; leave the ratio unspecified
        *num = *den = 0;
        return;
    }
    av_reduce(num, den, n, d, limit);
}

}  // namespace

// Works in steps whose order matters, since later ones overwrite earlier ones: missing dimension,
// cropping, preset, frame aspect, bounding box, upscaling limit, input pixel shape, and last an
// explicit pixel aspect. Until a step sets them, a picture width or height of 0 means the display
// size.
void picture_geometry(convert_settings *s, const geometry_input &in, bool quiet) {
    const int dw = in.display_width, dh = in.display_height;
    const cropped c = cropped_size(s, dw, dh);
    AVRational sar = in.stream_sar.num ? in.stream_sar : in.decoder_sar;
    // Kept apart because square_pixel_size may reset sar to 1/1.
    const AVRational input_sar = sar;
    AVRational dar;
    {
        // An unspecified ratio counts as square pixels. For example, 1440x1080 at 4/3 gives
        // 5760/3240, reduced to 16/9. A zero display height gives 0/0, which the upscaling limit
        // tests for.
        AVRational r = in.decoder_sar.num ? in.decoder_sar : in.stream_sar;
        if (r.num == 0 || r.den == 0) r = {1, 1};
        reduce(&dar.num, &dar.den, static_cast<int64_t>(dw) * r.num,
               static_cast<int64_t>(dh) * r.den, DAR_LIMIT);
    }
    float frame_aspect = 0.0f;

    // One dimension given: the other follows the display shape.
    if (dw > 0 && dh > 0) {
        // The shape is that of the stored pixels, without the sample aspect ratio. For a 1280x720
        // input, width 500 gives 281.25, cut to 281 and then to the even 280.
        const double shape = static_cast<double>(dw) / dh;
        if (s->picture_width != 0 && s->picture_height == 0)
            s->picture_height = even_down(static_cast<int>(s->picture_width / shape));
        else if (s->picture_height != 0 && s->picture_width == 0)
            s->picture_width = even_down(static_cast<int>(s->picture_height * shape));
    }
    // With cropping, 0 can no longer stand for the display size, so the cropped size is written
    // out.
    if (any_crop(s)) {
        if (s->picture_height == 0) s->picture_height = c.h;
        if (s->picture_width == 0) s->picture_width = c.w;
    }

    preset_size(s, in, c, &sar);

    // Pixel aspect is frame aspect times height over width: 16/9 at 720x576 gives 9216/6480, or
    // 64/45.
    if (s->frame_aspect.num != 0) {
        const int w = s->picture_height ? s->picture_width : dw;
        const int h = s->picture_height ? s->picture_height : dh;
        reduce(&s->aspect_numerator, &s->aspect_denominator,
               static_cast<int64_t>(s->frame_aspect.num) * h,
               static_cast<int64_t>(s->frame_aspect.den) * w, DAR_LIMIT);
        frame_aspect = static_cast<float>(av_q2d(s->frame_aspect));
    }

    if (s->max_size_width > 0) {
        const cropped sq = square_pixel_size(c, &sar);
        // Filling in frame_aspect also keeps the input's pixel shape from being applied further
        // down.
        if (s->frame_aspect.num == 0) s->frame_aspect = {sq.w, sq.h};
        const double a = av_q2d(s->frame_aspect);
        // Width is the limit when a landscape picture then fits in height: 16:9 in a 640x480 box
        // gives 640x360. In a 640x360 box, 4:3 would need 480 lines, so height is the limit and
        // the result is 480x360.
        if (sq.w > sq.h && s->max_size_width / a <= s->max_size_height) {
            s->picture_width = s->max_size_width;
            s->picture_height = even_up(static_cast<int>(s->max_size_width / a));
        } else {
            s->picture_height = s->max_size_height;
            s->picture_width = even_up(static_cast<int>(s->max_size_height * a));
        }
    }

    if (s->no_upscaling) {
        if (dar.num <= 0 || dar.den <= 0) {
            // no display shape: nothing to scale against
        } else if (s->picture_height != 0 && s->picture_height > dh) {
            // Width is derived again from the display aspect: for a 1280x720 input, a requested
            // height of 1080 falls back to 1280x720. The product is 64-bit because dar.num can
            // reach DAR_LIMIT.
            s->picture_width = static_cast<int>(static_cast<int64_t>(dar.num) * dh / dar.den);
            s->picture_height = dh;
        } else if (s->picture_width != 0 && s->picture_width > dw) {
            s->picture_width = dw;
            s->picture_height = static_cast<int>(static_cast<int64_t>(dar.den) * dw / dar.num);
        }
        // Only a requested rate above the input's is replaced: 50 asked for a 25 fps input becomes
        // the input rate.
        if (s->framerate.num > 0 && av_q2d(s->framerate) > s->fps) s->framerate = in.input_rate;
    }

    // Reached only when no frame aspect was given or chosen above. Scaling 720x576 at 16/15 to
    // 360x576 doubles the pixel width, giving 32/15.
    if (sar.num != 0 && s->frame_aspect.num == 0) {
        s->aspect_numerator = sar.num;
        s->aspect_denominator = sar.den;
        if (s->picture_height != 0) {
            // The input's pixel shape, corrected for what cropping and scaling did to it. When only
            // the decoder knows the pixel shape, its ratio stands in for the stream's.
            reduce(&s->aspect_numerator, &s->aspect_denominator,
                   static_cast<int64_t>(input_sar.num) * c.w * s->picture_height,
                   static_cast<int64_t>(input_sar.den) * c.h * s->picture_width, SAR_LIMIT);
        }
        frame_aspect = frame_aspect_value(s, dw, dh);
    }

    // Comes last so that an explicit pixel aspect overrides the ratios derived above; the reported
    // frame aspect is computed again to match.
    if (s->pixel_aspect.num > 0) {
        s->aspect_numerator = s->pixel_aspect.num;
        s->aspect_denominator = s->pixel_aspect.den;
        frame_aspect = frame_aspect_value(s, dw, dh);
    }

    if (!quiet && frame_aspect != 0.0f && s->aspect_denominator != 0) {
        fprintf(stderr, "  Pixel Aspect Ratio: %.2f/1 ",
                static_cast<float>(s->aspect_numerator) / s->aspect_denominator);
        fprintf(stderr, "  Frame Aspect Ratio: %.2f/1\n", frame_aspect);
    }
    if (!quiet && s->deinterlace == 1) fprintf(stderr, "  Deinterlace: on\n");

    // Other primaries leave colorspace as it was.
    if (in.color_primaries == AVCOL_PRI_BT470M)
        s->colorspace = TH_CS_ITU_REC_470M;
    else if (in.color_primaries == AVCOL_PRI_BT470BG)
        s->colorspace = TH_CS_ITU_REC_470BG;
}

void report_resize(const convert_settings *s, int dw, int dh, bool quiet) {
    if (quiet) return;
    const cropped c = cropped_size(s, dw, dh);
    const bool crop = any_crop(s);
    // Compared with the cropped size, so cropping alone does not count as a resize. Cropping and
    // scaling together print, for example, 720x576 => 704x576 => 352x288.
    const bool resize = s->picture_width != c.w || s->picture_height != c.h;
    if (crop || resize) fprintf(stderr, "  Resize: %dx%d", dw, dh);
    if (crop) fprintf(stderr, " => %dx%d", c.w, c.h);
    if (resize) fprintf(stderr, " => %dx%d", s->picture_width, s->picture_height);
    fprintf(stderr, "\n");
}

void report_frame_rate(const convert_settings *s, AVRational input_rate, bool quiet) {
    if (quiet || s->framerate.num <= 0 || s->framerate.den <= 0) return;
    // Compared as fractions, so 50/2 equals 25/1 and prints nothing. An input rate with a zero
    // denominator cannot be compared, and the line is printed.
    if (input_rate.den != 0 && av_cmp_q(input_rate, s->framerate) == 0) return;
    fprintf(stderr, "  Resample Framerate: %0.3f => %0.3f\n", s->fps, av_q2d(s->framerate));
}

int av_sync_decision(double packet_time, double encoded_time, double rate) {
    const double d = 1 / rate;
    const double drift = packet_time - encoded_time;
    if (drift < -0.6 * d) return -1;
    if (drift >= 1.5 * d) {
        // Broken timestamps can ask for any count; it must still fit an int.
        const double n = rate * drift + 0.5;
        // The limit is tested on the double, since casting a value too large for an int is
        // undefined.
        return n < INT_MAX / 2 ? static_cast<int>(n) - 1 : INT_MAX / 2;
    }
    return 0;
}

// With keyint 64, the intervals give 224 frames; that wins at 30 fps (150 frames), while 60 fps
// gives 300. A zero rate denominator leaves only the intervals.
int soft_target_buffer(int keyint, AVRational output_fps) {
    const int intervals = keyint * 7 / 2;
    const int five_seconds =
        output_fps.den ? static_cast<int>(5LL * output_fps.num / output_fps.den) : 0;
    return intervals > five_seconds ? intervals : five_seconds;
}

// Adding 15 and clearing the low four bits rounds up: 1080 becomes 1088, while 1920 stays.
void frame_geometry(int picture_width, int picture_height, int *frame_width, int *frame_height,
                    int *x_offset, int *y_offset) {
    *frame_width = (picture_width + 15) & ~0xF;
    *frame_height = (picture_height + 15) & ~0xF;
    // Top left, padding at the right and bottom: FFmpeg's decoder cannot crop a left or top
    // offset and some players show the whole frame.
    *x_offset = 0;
    *y_offset = 0;
}
