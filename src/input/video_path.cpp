// SPDX-License-Identifier: GPL-2.0-or-later
// The video path: decoded pictures placed on the output timeline and handed to the encoder.
#include "input/video_path.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "picture/color_luts.h"
#include "picture/geometry.h"
#include "ogg/page_writer.h"
#include "ogg/progress.h"
#include "picture/rotation.h"
#include "encode/segment_encoder.h"
#include "input/stream_decoder.h"
#include "encode/encoders.h"
#include "input/timeline.h"
#include "picture/tone_map.h"
#include "split/plan_file.h"

namespace {

bool valid_rate(AVRational r) {
    return r.num > 0 && r.den > 0;
}

// The input frame rate: the override, the stream time base when it is coarse enough to be one
// frame, or FFmpeg's guess; never above the stream's base rate.
AVRational input_frame_rate(const convert_settings *s, AVFormatContext *ctx, AVStream *st) {
    AVRational rate;
    if (s->force_input_fps.num > 0) {
        rate = s->force_input_fps;
    } else if (st->time_base.num && st->time_base.den && av_q2d(st->time_base) > 0.001) {
        rate = {st->time_base.den, st->time_base.num};
    } else {
        rate = av_guess_frame_rate(ctx, st, nullptr);
    }
    if (valid_rate(st->r_frame_rate) && av_q2d(rate) > av_q2d(st->r_frame_rate))
        rate = st->r_frame_rate;
    if (!valid_rate(rate)) rate = {25, 1};  // nothing in the input says: the common default
    return rate;
}

// Whether a worker decoding the same packets again can tell this picture by its timestamp;
// once one cannot, no later one is named either. A plan needs every picture named: it is refused.
void check_named(video_state *v, const convert_settings *s, const oggmux_info *info,
                 const AVFrame *f) {
    if (!v->named) return;
    const bool first = v->last_pts == AV_NOPTS_VALUE;
    if (v->last_pts == AV_NOPTS_VALUE) {
        v->first_width = f->width;
        v->first_height = f->height;
        v->first_format = f->format;
    }
    v->named = f->pts != AV_NOPTS_VALUE && f->best_effort_timestamp == f->pts &&
               (v->last_pts == AV_NOPTS_VALUE || f->pts > v->last_pts) &&
               f->width == v->first_width && f->height == v->first_height &&
               f->format == v->first_format;
    if (!v->named && info->split == SPLIT_PLAN) {
        const char *reason =
            f->pts == AV_NOPTS_VALUE || f->best_effort_timestamp != f->pts
                ? "its pictures have no timestamps of their own, by which a part finds them"
            : !first && f->pts <= v->last_pts ? "its pictures' timestamps repeat or run backward"
                                              : "its pictures change size or format midway";
        fprintf(stderr, "\nCannot plan `%s': %s.\n", s->context->url, reason);
        exit(1);
    }
    v->last_pts = f->pts;
}

// Holds the decoded picture in v->frame back; the one held before must have been submitted.
void hold_frame(video_state *v, AVFrame *f) {
    av_frame_unref(v->held);
    av_frame_move_ref(v->held, f);
    v->holding = true;
}

bool held_picture(void *context, th_ycbcr_buffer ycbcr) {
    auto *v = static_cast<video_state *>(context);
    char error[256];
    if (picture_chain_run(v->chain, v->held, ycbcr, error, sizeof error)) return true;
    fprintf(stderr, "%s\n", error);
    exit(1);
}

// One submission of the held picture shown dups + 1 times.
void add_held(video_state *v, oggmux_info *info, int dups, int last, th_ycbcr_buffer ycbcr,
              bool *made) {
    if (v->named && (info->segments || info->split == SPLIT_PLAN)) {
        oggmux_add_video_frame(info, v->held->pts, dups, last, held_picture, v);
        return;
    }
    if (!*made) *made = held_picture(v, ycbcr);
    oggmux_add_video(info, ycbcr, dups, last);
}

// Submits the held picture with its pending duplicates.
void submit_held(video_state *v, convert_settings *s, oggmux_info *info, int last) {
    th_ycbcr_buffer ycbcr;
    bool made = false;
    int dups = v->pending_dups;
    v->pending_dups = 0;
    if (dups >= v->keyint) {
        // The encoder takes no such count in one request: one submission per repeat, so that an
        // interruption ends a long run of repeats at once.
        for (; dups > 0 && !*info->interrupted; --dups) {
            add_held(v, info, 0, 0, ycbcr, &made);
            ++s->frame_count;
        }
        dups = 0;
    }
    add_held(v, info, dups, last, ycbcr, &made);
    s->frame_count += dups + 1;
    if (info->passno == 1) info->videotime = s->frame_count / av_q2d(s->output_fps);
    if (last) v->done = true;
}

// Decides whether a decoded picture is kept; adds the duplicates of the held picture.
bool av_sync_keep(video_state *v, convert_settings *s, double t) {
    if (!s->sync || std::isnan(t)) return true;
    const double rate = av_q2d(s->output_fps);
    const double packet_time = t - v->base;
    // Repeats already owed to the held picture (a late first picture) count as encoded.
    const double encoded_time = (s->frame_count + v->pending_dups - s->sync_origin_frame) / rate;
    const int dups = av_sync_decision(packet_time, encoded_time, rate);
    if (dups < 0) return false;
    // A gap longer than the whole input is broken timing: the time beyond the cap is left out,
    // and the pictures after it follow on.
    if (dups > v->max_gap) v->base += (dups - v->max_gap) / rate;
    v->pending_dups = static_cast<int>(v->pending_dups + clamp_repeats(dups, v->max_gap));
    return true;
}

// Gives the first picture its place: time 0 of the sync rule, and with audio beside it, a late
// first picture repeated from output time 0.
void place_first(video_state *v, convert_settings *s, double t) {
    v->placed = true;
    s->sync_origin_dts = frame_timestamp(v->frame);
    s->sync_origin_frame = s->frame_count;
    if (std::isnan(t)) return;
    if (!v->lead || !s->sync || t < 0) {
        v->base = std::max(t, 0.0);
        return;
    }
    v->base = 0.0;
    v->pending_dups = static_cast<int>(clamp_repeats(t * av_q2d(s->output_fps) + 0.5, v->max_gap));
}

// Handles one decoded picture: start, limit, sync, chain, submission of the previous one.
void video_picture(video_state *v, convert_settings *s, oggmux_info *info) {
    const double t = output_time(s, v->st, frame_timestamp(v->frame));
    if (!v->placed) {
        const double slot = std::floor(t * av_q2d(s->output_fps) + 0.5);
        if (slot < 0) {
            // Before the start: kept aside in case it is the picture shown at the start time.
            av_frame_unref(v->before_start);
            av_frame_move_ref(v->before_start, v->frame);
            return;
        }
        if (v->before_start->buf[0] && !(slot < 1)) {
            // The picture before the start is shown from output time 0 up to this one.
            std::swap(v->frame, v->before_start);
            place_first(v, s, 0.0);
            std::swap(v->frame, v->before_start);
            hold_frame(v, v->before_start);
        } else {
            place_first(v, s, t);
        }
        av_frame_unref(v->before_start);
    }
    if (v->frame_limit > 0 && s->frame_count >= v->frame_limit) {
        v->end = v->end_by_limit = true;
    }
    // The picture's sync decision gives the repeats of the held one, also of the last.
    if (!av_sync_keep(v, s, t)) return;
    if (v->end_by_limit) {
        if (v->holding) submit_held(v, s, info, 1);
        v->done = true;
        return;
    }
    if (v->holding) submit_held(v, s, info, 0);
    hold_frame(v, v->frame);
}

// Threads for the video decoder: one more than the workers, or FFmpeg's default; for large
// pictures no more than the memory set aside for them allows, which leaves it for more workers.
int video_decoder_threads(const AVStream *st, const oggmux_info *info) {
    int threads = info->threads > 0 ? info->threads + 1 : std::min(av_cpu_count() + 1, 16);
    const int64_t picture = int64_t{st->codecpar->width} * st->codecpar->height * 3 / 2;
    if (picture > 0)
        threads = std::min<int64_t>(threads, std::max<int64_t>(2, kDecoderThreadBytes / picture));
    return threads;
}

}  // namespace

void video_prepare(video_state *v, convert_settings *s, oggmux_info *info, AVRational *input_rate) {
    AVStream *st = s->context->streams[s->video_index];
    v->st = st;
    *input_rate = input_frame_rate(s, s->context, st);
    s->fps = av_q2d(*input_rate);
    v->dec = open_decoder(st, video_decoder_threads(st, info));
    const int dw = st->codecpar->width, dh = st->codecpar->height;
    if (!v->dec || dw <= 0 || dh <= 0) {
        avcodec_free_context(&v->dec);
        s->video_index = -1;
    }
    v->display_width = dw;
    v->display_height = dh;

    const bool quiet = quiet_report(info);
    rotation_plan plan;
    if (s->video_index >= 0 && !s->no_autorotate) plan = rotation_plan_for(st);
    AVRational stream_sar = st->sample_aspect_ratio,
               decoder_sar = st->codecpar->sample_aspect_ratio;
    if (plan.swaps_sides) {
        // A quarter turn swaps the pixel's sides too.
        if (stream_sar.num) stream_sar = av_inv_q(stream_sar);
        if (decoder_sar.num) decoder_sar = av_inv_q(decoder_sar);
    }
    const int uw = plan.swaps_sides ? dh : dw, uh = plan.swaps_sides ? dw : dh;
    if (!quiet) fputs(plan.report, stderr);
    const int primaries = static_cast<int>(st->codecpar->color_primaries);
    geometry_input in{uw, uh, stream_sar, decoder_sar, primaries, *input_rate};
    picture_geometry(s, in, quiet);
    picture_chain_config &chain = v->chain_config;
    chain.display_width = dw;
    chain.display_height = dh;
    chain.deinterlace = s->deinterlace != 0;
    chain.bottom_field_first =
        st->codecpar->field_order == AV_FIELD_BB || st->codecpar->field_order == AV_FIELD_TB;
    chain.rotate = plan;
    if (s->video_index >= 0 && !s->no_tonemap) {
        chain.tone_map = tone_map_plan_for(st, dw, dh);
        // The workers that decode again have the other cores; this chain may use them.
        chain.tone_map.threads = info->threads > 0 ? info->threads : std::min(av_cpu_count(), 16);
        if (!quiet) fputs(chain.tone_map.report, stderr);
    }
    if (s->pp_mode[0]) {
        snprintf(chain.pp_mode, sizeof chain.pp_mode, "%s", s->pp_mode);
        if (!quiet) fprintf(stderr, "  Postprocessing: %s\n", s->pp_mode);
    }
    if (s->picture_width == 0) s->picture_width = uw;
    if (s->picture_height == 0) s->picture_height = uh;
    frame_geometry(s->picture_width, s->picture_height, &s->frame_width, &s->frame_height,
                   &s->frame_x_offset, &s->frame_y_offset);

    v->cropped_width = uw - s->crop_left - s->crop_right;
    v->cropped_height = uh - s->crop_top - s->crop_bottom;
    v->pad = s->frame_width != s->picture_width || s->frame_height != s->picture_height;
    chain.cropped_width = v->cropped_width;
    chain.cropped_height = v->cropped_height;
    if (s->picture_width > v->cropped_width || s->picture_height > v->cropped_height)
        chain.scaler_flags = SWS_BICUBIC;
    if (s->video_index >= 0 && (v->cropped_width <= 0 || v->cropped_height <= 0)) {
        fprintf(stderr, "Cropping leaves no picture of the %dx%d input.\n", uw, uh);
        exit(1);
    }
    report_resize(s, uw, uh, quiet);
    color_luts_init(s);
    if (s->video_index < 0) return;
    char error[256];
    chain.settings = s;
    v->chain = picture_chain_open(chain, error, sizeof error);
    if (!v->chain) {
        fprintf(stderr, "%s\n", error);
        exit(1);
    }
}

bool video_alloc(video_state *v) {
    v->frame = av_frame_alloc();
    v->before_start = av_frame_alloc();
    v->held = av_frame_alloc();
    return v->frame && v->before_start && v->held;
}

void video_free(video_state *v) {
    avcodec_free_context(&v->dec);
    av_frame_free(&v->frame);
    av_frame_free(&v->before_start);
    av_frame_free(&v->held);
    av_buffer_unref(&v->timing_mark);
    v->timing.reset();
    picture_chain_close(&v->chain);
}

void receive_pictures(video_state *v, convert_settings *s, oggmux_info *info) {
    while (!v->done && avcodec_receive_frame(v->dec, v->frame) == 0) {
        check_named(v, s, info, v->frame);
        video_picture(v, s, info);
    }
}

// The packets differ from those the plan's check read before.
[[noreturn]] void input_changed(const convert_settings *s) {
    fprintf(stderr, "\nCannot plan `%s': it changed while it was read.\n", s->context->url);
    exit(1);
}

// The pictures a decoder would give now, told by the packets' timestamps.
void timed_pictures(video_state *v, convert_settings *s, oggmux_info *info) {
    const AVCodecParameters *par = v->st->codecpar;
    int64_t pts;
    while (!v->done && (pts = packet_timing_next(v->timing.get(), v->drained)) != AV_NOPTS_VALUE) {
        AVFrame *f = v->frame;
        av_frame_unref(f);
        f->buf[0] = av_buffer_ref(v->timing_mark);
        if (!f->buf[0]) fatal("Out of memory.\n");
        f->pts = f->best_effort_timestamp = pts;
        f->width = par->width;
        f->height = par->height;
        f->format = par->format;
        check_named(v, s, info, f);
        video_picture(v, s, info);
    }
}

void video_step(video_state *v, convert_settings *s, oggmux_info *info, const AVPacket *pkt) {
    const bool video_packet = pkt && pkt->stream_index == s->video_index;
    if (v->end_by_limit && !video_packet) {
        if (v->holding) submit_held(v, s, info, 1);
        v->done = true;
        return;
    }
    if (video_packet && !v->drained) {
        // Also once pictures go as copies: the segment in progress may still need packets for
        // the pictures it was given by name.
        if (info->segments) segment_encoder_packet(info->segments, pkt, v->dec->has_b_frames);
        if (info->split == SPLIT_PLAN) plan_add_packet(info->plan, pkt, v->dec->has_b_frames);
        if (v->timing) {
            if (!packet_timing_packet(v->timing.get(), pkt)) input_changed(s);
            timed_pictures(v, s, info);
        } else {
            avcodec_send_packet(v->dec, pkt);  // a corrupt packet is skipped, later ones decode
            receive_pictures(v, s, info);
        }
    }
    if (v->end && !v->done) {
        if (!v->drained) {
            if (!v->timing) avcodec_send_packet(v->dec, nullptr);
            v->drained = true;
            if (v->timing && v->timing->taken < v->timing->packets.size() && !*info->interrupted)
                input_changed(s);
        }
        if (v->timing)
            timed_pictures(v, s, info);
        else
            receive_pictures(v, s, info);
        if (!v->done && v->holding) {
            submit_held(v, s, info, 1);
        } else if (!v->done && s->frame_count == 0 && s->audio_index >= 0) {
            // A Theora stream without a single picture would never end, leaving a broken file.
            // The blank picture goes in before the last sound pages are written, so the pages
            // stay in time order.
            th_ycbcr_buffer ycbcr;
            if (!picture_chain_blank(v->chain, ycbcr)) fatal("Out of memory.\n");
            oggmux_add_video(info, ycbcr, 0, 1);
            s->frame_count += 1;
            if (info->passno == 1) info->videotime = s->frame_count / av_q2d(s->output_fps);
            v->blank = true;
        }
        v->done = true;
    }
}
