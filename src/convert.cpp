// SPDX-License-Identifier: GPL-2.0-or-later
// One conversion pass: selects the input streams, decodes, transforms and hands pictures, samples
// and subtitle events to the multiplexer.
#include "convert.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <string>
#include <vector>

#include "color_luts.h"
#include "geometry.h"
#include "metadata.h"
#include "picture.h"
#include "picture_chain.h"
#include "rotation.h"
#include "skeleton.h"
#include "subtitle_input.h"
#include "twopass.h"
#include "vorbis_channels.h"

volatile sig_atomic_t convert_interrupted = 0;
video_feed convert_video_feed = VIDEO_FEED_AUTO;
int64_t convert_fed_segments[2] = {0, 0};

namespace {

bool quiet_report(const oggmux_info *info) {
    return info->frontend || info->quiet || (info->twopass == 3 && info->passno == 2);
}

AVCodecContext *open_decoder(const AVStream *st, int threads = 0) {
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return nullptr;
    AVCodecContext *c = avcodec_alloc_context3(codec);
    if (!c) return nullptr;
    if (avcodec_parameters_to_context(c, st->codecpar) < 0) {
        avcodec_free_context(&c);
        return nullptr;
    }
    c->pkt_timebase = st->time_base;
    // Decoder threads are free: frames and their dts come out unchanged. Each holds pictures of
    // its own, so a run given few threads gives its decoder few too.
    c->thread_count = threads;
    if (avcodec_open2(c, codec, nullptr) < 0) avcodec_free_context(&c);
    return c;
}

// A frame or sample limit: truncated toward zero, and wide enough for end times of days at any
// sample rate (an int wraps negative after about 12 hours at 48 kHz).
int64_t limit_count(double v) {
    if (!(v < 9e18)) return INT64_MAX;
    if (v <= 0) return 0;
    return static_cast<int64_t>(v);
}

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

// --- video ------------------------------------------------------------------------------------

struct video_state {
    AVCodecContext *dec = nullptr;
    AVStream *st = nullptr;
    AVFrame *frame = nullptr;
    int display_width = 0, display_height = 0;  // of the decoded pictures
    int cropped_width = 0, cropped_height = 0;
    bool pad = false;  // frame size differs from the picture size
    picture_chain_config chain_config;
    picture_chain *chain = nullptr;

    // The decoded picture held back, so that the final one can be flagged; the chain runs on it
    // when it is submitted, unless the segment it goes to decodes it again itself.
    AVFrame *held = nullptr;
    bool holding = false;
    // Pictures are named by their timestamps to workers that decode again: each decoded picture
    // so far had a timestamp of its own, rising, and the size and format of the first.
    bool named = false;
    int64_t last_pts = AV_NOPTS_VALUE;
    int first_width = 0, first_height = 0, first_format = AV_PIX_FMT_NONE;

    bool end = false;           // no more input for the decoder
    bool end_by_limit = false;  // the frame limit was reached
    bool drained = false;       // the empty packet was sent
    bool done = false;
    int64_t frame_limit = 0;
    int pending_dups = 0;  // duplicates to request when the held picture is submitted
    bool blank = false;    // no picture came: the stream holds one blank picture
    // Before the first picture is placed, the latest picture before the start: it is the one
    // shown at the start time when the next one comes a frame or more after it.
    AVFrame *before_start = nullptr;
    bool placed = false;  // the first picture has its place on the timeline
    bool lead = false;    // a late first picture is shown from output time 0 (audio runs too)
    double base = 0.0;    // output time of encoded frame 0 for the sync rule
    int64_t max_gap = 0;  // most repeats one gap may get: the input's own duration in frames
    int keyint = 0;       // the encoder takes repeat counts below this in one request
};

// Output time in seconds of a timestamp of stream st, NAN when there is none.
double output_time(const convert_settings *s, const AVStream *st, int64_t ts) {
    if (ts == AV_NOPTS_VALUE) return NAN;
    return ts * av_q2d(st->time_base) - s->origin - s->start_time;
}

int64_t frame_timestamp(const AVFrame *f) {
    return f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pkt_dts;
}

// A repeat count from a time span, clamped so that no count overflows and no gap is filled beyond
// what the input's duration allows.
int64_t clamp_repeats(double frames, int64_t max_gap) {
    if (!(frames > 0)) return 0;
    if (frames >= static_cast<double>(max_gap)) return max_gap;
    return static_cast<int64_t>(frames);
}

void video_free(video_state *v) {
    avcodec_free_context(&v->dec);
    av_frame_free(&v->frame);
    av_frame_free(&v->before_start);
    av_frame_free(&v->held);
    picture_chain_close(&v->chain);
}

bool video_alloc(video_state *v) {
    v->frame = av_frame_alloc();
    v->before_start = av_frame_alloc();
    v->held = av_frame_alloc();
    return v->frame && v->before_start && v->held;
}

// Whether a worker decoding the same packets again can tell this picture by its timestamp;
// once one cannot, no later one is named either.
void check_named(video_state *v, const AVFrame *f) {
    if (!v->named) return;
    if (v->last_pts == AV_NOPTS_VALUE) {
        v->first_width = f->width;
        v->first_height = f->height;
        v->first_format = f->format;
    }
    v->named = f->pts != AV_NOPTS_VALUE && f->best_effort_timestamp == f->pts &&
               (v->last_pts == AV_NOPTS_VALUE || f->pts > v->last_pts) &&
               f->width == v->first_width && f->height == v->first_height &&
               f->format == v->first_format;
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
    if (v->named && info->segments) {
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
        for (; dups > 0 && !convert_interrupted; --dups) {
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

void receive_pictures(video_state *v, convert_settings *s, oggmux_info *info) {
    while (!v->done && avcodec_receive_frame(v->dec, v->frame) == 0) {
        check_named(v, v->frame);
        video_picture(v, s, info);
    }
}

// The video step of one loop iteration; pkt is null when no packet was read.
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
        avcodec_send_packet(v->dec, pkt);  // a corrupt packet is skipped, later ones decode
        receive_pictures(v, s, info);
    }
    if (v->end && !v->done) {
        if (!v->drained) {
            avcodec_send_packet(v->dec, nullptr);
            v->drained = true;
        }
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

// --- audio ------------------------------------------------------------------------------------

struct audio_state {
    AVCodecContext *dec = nullptr;
    AVFrame *frame = nullptr;
    int in_channels = 0, in_rate = 0, in_format = AV_SAMPLE_FMT_NONE;  // what the path expects
    bool unusable = false;  // decoder output that no resampler could be made for
    vorbis_channels out;    // the output layout and its way to Vorbis order
    uint8_t *converted = nullptr;
    int converted_bytes = 0;
    bool end = false;
    bool drained = false;
    bool done = false;
    int64_t sample_limit = 0;
    AVStream *st = nullptr;
    bool placed = false;      // the first samples have their place on the timeline
    bool lead = false;        // late sound starts with silence (video runs too)
    int64_t skip = 0;         // output samples before the start still to leave out
    int64_t max_silence = 0;  // samples per channel: the input's own duration
};

void audio_free(audio_state *a, convert_settings *s) {
    swr_free(&s->audio_resampler);
    avcodec_free_context(&a->dec);
    av_frame_free(&a->frame);
    av_freep(&a->converted);
    av_channel_layout_uninit(&a->out.layout);
}

// Makes the resampler from decoded samples to 16-bit interleaved samples at the output rate and
// channel count, on the speakers Vorbis has for the count; null when it cannot be made.
SwrContext *make_resampler(const convert_settings *s, const audio_state *a,
                           const AVChannelLayout &layout, int channels, AVSampleFormat fmt,
                           int rate) {
    AVChannelLayout in_layout{};  // copy() releases what dst held first
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC || layout.nb_channels != channels)
        av_channel_layout_default(&in_layout, channels);
    else
        av_channel_layout_copy(&in_layout, &layout);
    AVChannelLayout out_layout{};
    av_channel_layout_copy(&out_layout, &a->out.layout);
    SwrContext *swr = nullptr;
    int r = swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_S16, s->sample_rate, &in_layout,
                                fmt, rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    if (r >= 0) {
        av_opt_set_int(swr, "filter_size", 16, 0);
        av_opt_set_int(swr, "phase_shift", 10, 0);
        av_opt_set_int(swr, "linear_interp", 0, 0);
        av_opt_set_double(swr, "cutoff", 0.8, 0);
        r = swr_init(swr);
    }
    if (r < 0) swr_free(&swr);
    return swr;
}

void audio_prepare(audio_state *a, convert_settings *s, const oggmux_info *info) {
    AVStream *st = s->context->streams[s->audio_index];
    const int ic = st->codecpar->ch_layout.nb_channels;
    const int ir = st->codecpar->sample_rate;
    if (s->channels < 1) s->channels = ic;
    if (s->sample_rate == -1) s->sample_rate = ir;
    if (s->no_upscaling) {
        if (s->sample_rate > ir) s->sample_rate = ir;
        if (s->channels > ic) s->channels = ic;
    }
    a->dec = open_decoder(st);
    if (!a->dec || ic < 1 || ir < 1) {
        avcodec_free_context(&a->dec);
        s->audio_index = -1;
        return;
    }
    a->in_channels = ic;
    a->in_rate = ir;
    const AVSampleFormat fmt = a->dec->sample_fmt;
    a->in_format = fmt;
    vorbis_channels_for(s->channels, &a->out);
    if (s->sample_rate != ir || s->channels != ic || fmt != AV_SAMPLE_FMT_S16 ||
        !in_vorbis_order(a->dec->ch_layout, ic, a->out)) {
        SwrContext *swr = make_resampler(s, a, a->dec->ch_layout, ic, fmt, ir);
        if (!swr && s->channels != ic) {
            // Without the asked-for count the sound would be dropped: better no output at all.
            fprintf(stderr, "Cannot convert the sound of `%s' from %d to %d channels.\n",
                    s->context->url, ic, s->channels);
            exit(1);
        }
        if (!swr) {
            s->channels = ic;
            vorbis_channels_for(s->channels, &a->out);
            // Unconverted samples can only be passed on when they already are 16-bit.
            if (fmt != AV_SAMPLE_FMT_S16 || s->sample_rate != ir) {
                avcodec_free_context(&a->dec);
                s->audio_index = -1;
                return;
            }
        }
        s->audio_resampler = swr;
        if (!info->frontend && !info->quiet) {
            if (ir != s->sample_rate)
                fprintf(stderr, "  Resample: %dHz => %dHz\n", ir, s->sample_rate);
            if (ic != s->channels) fprintf(stderr, "  Channels: %d => %d\n", ic, s->channels);
        }
    }
}

void audio_block(audio_state *a, convert_settings *s, oggmux_info *info, const int16_t *block,
                 int samples) {
    if (a->skip > 0) {
        const int n = static_cast<int>(std::min<int64_t>(a->skip, samples));
        a->skip -= n;
        block += static_cast<ptrdiff_t>(n) * s->channels;
        samples -= n;
        if (samples == 0) return;
    }
    bool cut = false;
    if (a->sample_limit > 0 && s->sample_count + samples > a->sample_limit) {
        a->end = cut = true;
        samples = static_cast<int>(a->sample_limit - s->sample_count);
        if (samples <= 0) return;
    }
    // Only a block cut by the limit is the last one: blocks a decoder still gives after the end
    // of the input (FLAC runs threaded, some seconds behind) are followed by the final call.
    oggmux_add_audio(info, block, s->channels * samples, samples, cut);
    s->sample_count += samples;
    if (cut) a->done = true;
}

// Converts n samples per channel (none: what the resampler still holds) and submits them.
void audio_convert(audio_state *a, convert_settings *s, oggmux_info *info, const uint8_t **in,
                   int n) {
    // Sized from the conversion ratio, buffered samples included, so swr never writes past it.
    const int bound = swr_get_out_samples(s->audio_resampler, n);
    const int bytes = bound * s->channels * 2;
    if (bytes > a->converted_bytes) {
        av_freep(&a->converted);
        a->converted = static_cast<uint8_t *>(av_malloc(bytes));
        if (!a->converted) fatal("Out of memory.\n");
        a->converted_bytes = bytes;
    }
    const int out = swr_convert(s->audio_resampler, &a->converted, bound, in, n);
    if (out > 0 && a->out.reorder)
        vorbis_reorder(reinterpret_cast<int16_t *>(a->converted), out, a->out);
    if (out > 0) audio_block(a, s, info, reinterpret_cast<const int16_t *>(a->converted), out);
}

// The decoder changed its output in mid-stream (a broadcast switching between stereo and 5.1):
// samples laid out for the old input would be misread. The resampler is made again for the new
// input; the output stays as the multiplexer was set up.
void audio_input_changed(audio_state *a, convert_settings *s, oggmux_info *info) {
    if (s->audio_resampler) {
        audio_convert(a, s, info, nullptr, 0);
        swr_free(&s->audio_resampler);
    }
    const AVFrame *f = a->frame;
    a->in_channels = f->ch_layout.nb_channels;
    a->in_rate = f->sample_rate;
    a->in_format = f->format;
    a->unusable = false;
    if (a->in_channels == s->channels && a->in_rate == s->sample_rate &&
        a->in_format == AV_SAMPLE_FMT_S16 && in_vorbis_order(f->ch_layout, a->in_channels, a->out))
        return;
    if (a->in_channels > 0 && a->in_rate > 0)
        s->audio_resampler = make_resampler(s, a, f->ch_layout, a->in_channels,
                                            static_cast<AVSampleFormat>(a->in_format), a->in_rate);
    a->unusable = !s->audio_resampler;
}

// Submits `samples` per channel of silence, at most the input's own duration.
void audio_silence(audio_state *a, convert_settings *s, oggmux_info *info, double samples) {
    int64_t silence = clamp_repeats(samples, a->max_silence);
    static const int16_t zeros[4096] = {};
    const int per_block = static_cast<int>(sizeof zeros / sizeof zeros[0]) / s->channels;
    while (silence > 0 && !a->done) {
        const int n = static_cast<int>(std::min<int64_t>(silence, per_block));
        audio_block(a, s, info, zeros, n);
        silence -= n;
    }
}

// Places the first decoded samples on the timeline: sound before the start is cut off, and sound
// that starts after the video is preceded by silence.
void audio_place(audio_state *a, convert_settings *s, oggmux_info *info) {
    a->placed = true;
    const AVFrame *f = a->frame;
    const int64_t ts = f->pts != AV_NOPTS_VALUE ? f->pts : f->best_effort_timestamp;
    const double t = output_time(s, a->st, ts);
    if (std::isnan(t)) return;
    const double samples = std::floor(std::fabs(t) * s->sample_rate + 0.5);
    if (t < 0) {
        a->skip = samples < 9e18 ? static_cast<int64_t>(samples) : INT64_MAX;
        return;
    }
    if (a->lead) audio_silence(a, s, info, samples);
}

void audio_frame(audio_state *a, convert_settings *s, oggmux_info *info) {
    AVFrame *f = a->frame;
    if (!a->placed) audio_place(a, s, info);
    if (f->ch_layout.nb_channels != a->in_channels || f->sample_rate != a->in_rate ||
        f->format != a->in_format)
        audio_input_changed(a, s, info);
    if (a->unusable || a->done)
        return;  // samples of an input that cannot be converted are left out
    if (!s->audio_resampler) {
        audio_block(a, s, info, reinterpret_cast<const int16_t *>(f->data[0]), f->nb_samples);
        return;
    }
    audio_convert(a, s, info, const_cast<const uint8_t **>(f->extended_data), f->nb_samples);
}

void audio_receive(audio_state *a, convert_settings *s, oggmux_info *info) {
    while (!a->done && avcodec_receive_frame(a->dec, a->frame) == 0) audio_frame(a, s, info);
}

void audio_step(audio_state *a, convert_settings *s, oggmux_info *info, const AVPacket *pkt) {
    if (pkt && pkt->stream_index == s->audio_index && !a->drained) {
        if (avcodec_send_packet(a->dec, pkt) == 0) audio_receive(a, s, info);
    }
    if (a->end && !a->done) {
        // Frames a decoder still holds at the end of the input are samples of the input too.
        if (!a->drained && pkt == nullptr) {
            avcodec_send_packet(a->dec, nullptr);
            a->drained = true;
            audio_receive(a, s, info);
        }
        if (!a->done) {
            oggmux_add_audio(info, nullptr, 0, 0, 1);
            a->done = true;
        }
    }
}

// --- encoder set-up ---------------------------------------------------------------------------

void configure_encoder(convert_settings *s, oggmux_info *info) {
    th_enc_ctx *td = info->td;
    if (info->speed_level >= 0) {
        int max = 0;
        th_encode_ctl(td, TH_ENCCTL_GET_SPLEVEL_MAX, &max, sizeof max);
        if (info->speed_level > max) info->speed_level = max;
        th_encode_ctl(td, TH_ENCCTL_SET_SPLEVEL, &info->speed_level, sizeof info->speed_level);
    }
    const int wanted_keyint = s->keyint;
    if (th_encode_ctl(td, TH_ENCCTL_SET_KEYFRAME_FREQUENCY_FORCE, &s->keyint, sizeof s->keyint) < 0)
        fprintf(stderr, "Could not set keyframe interval to %d.\n", wanted_keyint);
    if (s->soft_target) {
        int flags = TH_RATECTL_CAP_UNDERFLOW;
        if (th_encode_ctl(td, TH_ENCCTL_SET_RATE_FLAGS, &flags, sizeof flags) < 0)
            fprintf(stderr, "Could not set encoder flags for --soft-target\n");
        if (info->twopass == 0 && s->buf_delay < 0) {
            int buffer = soft_target_buffer(s->keyint, s->output_fps);
            if (th_encode_ctl(td, TH_ENCCTL_SET_RATE_BUFFER, &buffer, sizeof buffer) < 0)
                fprintf(stderr, "Could not set rate control buffer for --soft-target\n");
        }
    }
    if (info->passno == 1) twopass_first_pass_setup(info);
    if (info->passno == 2) {
        twopass_second_pass_setup(info);
        if (info->twopass == 3) {
            info->videotime = 0.0;
            s->frame_count = 0;
        }
    }
    if (info->passno != 1 && s->buf_delay >= 0) {
        const int wanted = s->buf_delay;
        const int r =
            th_encode_ctl(td, TH_ENCCTL_SET_RATE_BUFFER, &s->buf_delay, sizeof s->buf_delay);
        if (s->buf_delay != wanted)
            fprintf(stderr,
                    "Warning: could not set desired buffer delay of %d, using %d instead.\n",
                    wanted, s->buf_delay);
        if (r < 0) fprintf(stderr, "Warning: could not set desired buffer delay.\n");
    }
    // Segment encoders of a parallel run repeat these settings.
    info->theora_set = {info->speed_level, s->keyint,
                        info->passno != 1 && s->buf_delay >= 0 ? s->buf_delay : -1,
                        s->soft_target || info->twopass != 0};
}

// --- the pass ---------------------------------------------------------------------------------

void select_streams(convert_settings *s, bool quiet) {
    AVFormatContext *ctx = s->context;
    const int n = static_cast<int>(ctx->nb_streams);
    auto type = [&](int i) { return ctx->streams[i]->codecpar->codec_type; };
    if (s->audiostream >= 0 && s->audiostream < n) {
        if (type(s->audiostream) == AVMEDIA_TYPE_AUDIO) {
            s->audio_index = s->audiostream;
            if (!quiet) fprintf(stderr, "  Using stream #0.%d as audio input\n", s->audio_index);
        } else {
            fprintf(stderr,
                    "  The selected stream is not audio, falling back to automatic selection\n");
        }
    }
    if (s->videostream >= 0 && s->videostream < n) {
        if (type(s->videostream) == AVMEDIA_TYPE_VIDEO) {
            s->video_index = s->videostream;
            if (!quiet) fprintf(stderr, "  Using stream #0.%d as video input\n", s->video_index);
        } else {
            fprintf(stderr,
                    "  The selected stream is not video, falling back to automatic selection\n");
        }
    }
    // A cover picture is not video: it goes with the sound as a comment, and only when named
    // with --videostream becomes a video stream.
    int cover = -1;
    for (int i = 0; i < n; ++i) {
        const bool picture = is_attached_picture(ctx->streams[i]);
        if (picture && cover < 0) cover = i;
        if (type(i) == AVMEDIA_TYPE_VIDEO && !picture && s->video_index < 0 && !s->disable_video)
            s->video_index = i;
        if (type(i) == AVMEDIA_TYPE_AUDIO && s->audio_index < 0 && !s->disable_audio)
            s->audio_index = i;
    }
    if (!quiet && cover >= 0 && s->video_index < 0 && !s->disable_video)
        fprintf(stderr,
                "  Stream #0.%d is a cover picture, not video%s (--videostream %d converts the "
                "picture as video)\n",
                cover, s->audio_index >= 0 ? ": the output has sound only" : "", cover);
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

void fill_theora_info(convert_settings *s, oggmux_info *info) {
    th_info *ti = &info->ti;
    th_info_init(ti);
    ti->frame_width = s->frame_width;
    ti->frame_height = s->frame_height;
    ti->pic_width = s->picture_width;
    ti->pic_height = s->picture_height;
    ti->pic_x = s->frame_x_offset;
    ti->pic_y = s->frame_y_offset;
    ti->fps_numerator = s->output_fps.num;
    ti->fps_denominator = s->output_fps.den;
    if (s->aspect_numerator == 1 && s->aspect_denominator == 1)
        s->aspect_numerator = s->aspect_denominator = 0;
    ti->aspect_numerator = s->aspect_numerator;
    ti->aspect_denominator = s->aspect_denominator;
    ti->colorspace = static_cast<th_colorspace>(s->colorspace);
    ti->target_bitrate = static_cast<int>(static_cast<int64_t>(s->video_bitrate) * 64870 >> 16);
    ti->quality = s->video_quality;
    ti->keyframe_granule_shift = bit_length(static_cast<unsigned>(s->keyint - 1));
    ti->pixel_fmt = TH_PF_420;
}

// Output time 0 before the start offset: the input's start. An output with one stream starts
// where that stream starts, as it always did.
double timeline_origin(const convert_settings *s) {
    const AVFormatContext *ctx = s->context;
    auto stream_start = [&](int i) {
        const AVStream *st = ctx->streams[i];
        return st->start_time == AV_NOPTS_VALUE ? NAN : st->start_time * av_q2d(st->time_base);
    };
    if (s->video_index < 0 || s->audio_index < 0) {
        const double t = stream_start(s->video_index >= 0 ? s->video_index : s->audio_index);
        if (!std::isnan(t)) return t;
    }
    if (ctx->start_time != AV_NOPTS_VALUE)
        return ctx->start_time / static_cast<double>(AV_TIME_BASE);
    double t = NAN;
    for (int i : {s->video_index, s->audio_index}) {
        const double u = i >= 0 ? stream_start(i) : NAN;
        if (!std::isnan(u) && !(u >= t)) t = u;
    }
    return std::isnan(t) ? 0.0 : t;
}

// Timestamps of formats that allow discontinuities (MPEG-TS, MPEG-PS): a jump of more than 10 s
// forward or any jump backward in a stream continues that stream's timeline where it was. Returns
// whether the packet's timestamps jumped.
struct stream_clock {
    int64_t offset = 0;
    int64_t last = AV_NOPTS_VALUE;  // latest corrected timestamp
    int64_t next = AV_NOPTS_VALUE;  // where the next packet is expected
};

bool mend_discontinuity(stream_clock *c, const AVStream *st, AVPacket *pkt) {
    if (pkt->dts == AV_NOPTS_VALUE) {
        // Presentation times run backward between reordered pictures: only decode times tell.
        if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += c->offset;
        return false;
    }
    const double tb = av_q2d(st->time_base);
    int64_t ts = pkt->dts + c->offset;
    bool jumped = false;
    if (c->next != AV_NOPTS_VALUE) {
        const double jump = (ts - c->next) * tb;
        if (jump > 10.0 || jump < -10.0 || (ts - c->last) * tb < -0.1) {
            c->offset -= ts - c->next;
            ts = c->next;
            jumped = true;
        }
    }
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += c->offset;
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += c->offset;
    if (c->last == AV_NOPTS_VALUE || ts > c->last) c->last = ts;
    c->next = ts + std::max<int64_t>(pkt->duration, 0);
    return jumped;
}

// Whether the decoder, from where the input now stands, gives as its first picture one at or
// before the start time: demuxers that seek by timestamps alone (MPEG-TS, MPEG-PS) land on any
// picture, and a decoder waits there for the next keyframe, which may lie long after the start.
// Decodes keyframes only, with a decoder of its own so that the pass's decoder starts afresh.
// `keyframe` gets the decode time of that picture (AV_TIME_BASE units) when the input's own
// timestamps give it, else AV_NOPTS_VALUE.
bool first_picture_in_time(convert_settings *s, AVStream *st, AVPacket *pkt, AVFrame *frame,
                           int64_t *keyframe) {
    *keyframe = AV_NOPTS_VALUE;
    // One thread: each packet is drained at once, so threads would only wait on each other.
    AVCodecContext *dec = open_decoder(st, 1);
    if (!dec) return true;
    dec->skip_frame = AVDISCARD_NONKEY;
    const bool discontinuous = s->context->iformat->flags & AVFMT_TS_DISCONT;
    stream_clock clock;
    // Pictures at or before the start come from packets decoded before it; past that, a few
    // packets more than a decoder can delay its pictures by say that none will come.
    const int max_late_packets = 64;
    int late_packets = 0;
    int verdict = -1;
    while (verdict < 0) {
        const bool have_packet = av_read_frame(s->context, pkt) >= 0;
        if (have_packet && pkt->stream_index != st->index) {
            // Other streams 10 s past the start and no video since: the video has ended, and
            // seeking back cannot find a picture at the start either.
            const AVStream *other = s->context->streams[pkt->stream_index];
            if (late_packets == 0 && output_time(s, other, pkt->dts) >= 10) verdict = 1;
            av_packet_unref(pkt);
            continue;
        }
        if (have_packet) {
            if (discontinuous) mend_discontinuity(&clock, st, pkt);
            const int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
            if (output_time(s, st, ts) >= 0) ++late_packets;
        }
        // A decoder that reorders holds a keyframe back until as many later ones have come as
        // it may reorder across: with the pictures between them skipped, that is seconds of
        // input, beyond the packets allowed here (so an MP4 was read again from its start on
        // each step back). Drained, it gives the keyframe at once. Only where each packet
        // carries its own times: behind timestamps that may jump (MPEG-TS, MPEG-PS) a drained
        // picture can come out with none.
        const bool drain = have_packet && !discontinuous && pkt->pts != AV_NOPTS_VALUE;
        avcodec_send_packet(dec, have_packet ? pkt : nullptr);
        av_packet_unref(pkt);
        int got = avcodec_receive_frame(dec, frame);
        if (got != 0 && drain) {
            avcodec_send_packet(dec, nullptr);
            got = avcodec_receive_frame(dec, frame);
            if (got != 0) avcodec_flush_buffers(dec);
        }
        if (got == 0) {
            const double t = output_time(s, st, frame_timestamp(frame));
            verdict = std::isnan(t) || std::floor(t * av_q2d(s->output_fps) + 0.5) < 1;
            if (clock.offset == 0 && frame->pkt_dts != AV_NOPTS_VALUE)
                *keyframe = av_rescale_q(frame->pkt_dts, st->time_base, AV_TIME_BASE_Q);
            av_frame_unref(frame);
        } else if (!have_packet || late_packets > max_late_packets) {
            verdict = 0;
        }
    }
    avcodec_free_context(&dec);
    return verdict == 1;
}

// Seeks to the start: as far before it as it takes for the first picture decoded to be the one
// shown at the start time (the pass decodes forward through the pictures before it), at worst to
// the input's beginning. An input that cannot seek is decoded from its beginning.
void seek_to_start(convert_settings *s, const video_state &v) {
    AVFormatContext *ctx = s->context;
    const auto target = static_cast<int64_t>((s->origin + s->start_time) * AV_TIME_BASE);
    int64_t at = target;
    const bool seekable = ctx->pb && (ctx->pb->seekable & AVIO_SEEKABLE_NORMAL);
    // Even a seek forward lands on wrong bytes there when the demuxer looks back for a keyframe.
    if (input_server_cannot_seek(ctx)) return;
    // An Ogg file whose end belongs to other streams than its start (so FFmpeg knows no length)
    // is chained: seeking in it mixes up the timestamps of its links, so it is read from the start.
    if (strcmp(ctx->iformat->name, "ogg") == 0 && ctx->duration == AV_NOPTS_VALUE) return;
    if (v.dec && seekable) {
        const auto origin = static_cast<int64_t>(s->origin * AV_TIME_BASE);
        AVPacket *pkt = av_packet_alloc();
        AVFrame *frame = av_frame_alloc();
        if (!pkt || !frame) fatal("Out of memory.\n");
        int64_t reached = target;  // the last position the demuxer could seek to
        int64_t keyframe = AV_NOPTS_VALUE;
        for (int64_t back = AV_TIME_BASE;; back *= 2) {
            if (av_seek_frame(ctx, -1, at, AVSEEK_FLAG_BACKWARD) < 0) {
                at = reached;
                break;
            }
            reached = at;
            if (first_picture_in_time(s, v.st, pkt, frame, &keyframe)) {
                // Far back, the keyframe found is sought directly if the demuxer lands on or
                // before it, so that fewer pictures before the start are decoded.
                int64_t again = AV_NOPTS_VALUE;
                if (at != target && keyframe != AV_NOPTS_VALUE && keyframe > at &&
                    av_seek_frame(ctx, -1, keyframe, AVSEEK_FLAG_BACKWARD) >= 0 &&
                    first_picture_in_time(s, v.st, pkt, frame, &again))
                    at = keyframe;
                break;
            }
            if (at <= origin) {
                // Decode times run ahead of the input's start by the decoder's delay: a minute
                // before it is before every packet.
                at = origin - 60 * static_cast<int64_t>(AV_TIME_BASE);
                break;
            }
            at = target - back;
        }
        av_packet_free(&pkt);
        av_frame_free(&frame);
    }
    av_seek_frame(ctx, -1, at, AVSEEK_FLAG_BACKWARD);
}

// --- chained Ogg --------------------------------------------------------------------------------

// Where the pass stands in an input made of Ogg files joined end to end: each link brings streams
// of its own, and FFmpeg's demuxer stops at the second link when the first has several.
struct input_link {
    int number = 1;
    int64_t start = 0;       // byte position of its first page
    int64_t last_pos = -1;   // of the latest packet read from it
    double end = -INFINITY;  // output time where its converted streams end
    // MPEG-TS: the PMT PID of the programme the converted streams belong to; -2 not yet known,
    // -1 none to follow.
    int pmt_pid = -2;
};

// Notes a packet of the current link; `st` is given for the packets of the converted streams.
void link_note(input_link *link, const convert_settings *s, const AVStream *st,
               const AVPacket *pkt) {
    link->last_pos = std::max(link->last_pos, pkt->pos);
    if (!st) return;
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    const double t = output_time(s, st, ts);
    // The last packet of a stream may carry a duration that wrapped around.
    const double d = pkt->duration * av_q2d(st->time_base);
    if (!std::isnan(t)) link->end = std::max(link->end, t + (d > 0 && d < 10 ? d : 0));
}

// Output time where what was submitted so far ends; -inf when nothing was placed yet.
double output_end(const video_state &v, const audio_state &a, const convert_settings *s) {
    double end = -INFINITY;
    if (v.placed) {
        const int64_t frames = s->frame_count + v.pending_dups + v.holding - s->sync_origin_frame;
        end = v.base + frames / av_q2d(s->output_fps);
    }
    if (a.placed) end = std::max(end, s->sample_count / static_cast<double>(s->sample_rate));
    return end;
}

// Byte position of the first page from `from` on that begins a logical stream after a page that
// does not: the first page of the next link. -1 when there is none.
int64_t next_link_page(AVIOContext *pb, int64_t from) {
    uint8_t head[27 + 255];
    bool data_seen = false;
    for (int64_t pos = from;;) {
        if (avio_seek(pb, pos, SEEK_SET) < 0 || avio_read(pb, head, 27) != 27) return -1;
        if (memcmp(head, "OggS", 4) != 0 || head[4] != 0) {
            // Not at a page: on to the next capture pattern.
            uint8_t buf[4096];
            if (avio_seek(pb, pos + 1, SEEK_SET) < 0) return -1;
            const int n = avio_read(pb, buf, sizeof buf);
            if (n < 4) return -1;
            const void *found = memmem(buf, n, "OggS", 4);
            pos += 1 + (found ? static_cast<const uint8_t *>(found) - buf : n - 3);
            continue;
        }
        const int segments = head[26];
        if (avio_read(pb, head + 27, segments) != segments) return -1;
        const bool bos = head[5] & 0x02;
        if (bos && data_seen) return pos;
        data_seen = data_seen || !bos;
        pos += 27 + segments;
        for (int i = 0; i < segments; ++i) pos += head[27 + i];
    }
}

// First stream of `type` in a link, cover pictures aside; -1 when it has none.
int first_stream(const AVFormatContext *ctx, AVMediaType type) {
    for (unsigned i = 0; i < ctx->nb_streams; ++i)
        if (ctx->streams[i]->codecpar->codec_type == type && !is_attached_picture(ctx->streams[i]))
            return static_cast<int>(i);
    return -1;
}

// --- inputs that end early -------------------------------------------------------------------

// Reads an EBML number at pos: an element's ID (marker bits kept) or its size (marker bits
// dropped; all value bits set means unknown, given as -1). Returns its length, 0 when unreadable.
int ebml_number(AVIOContext *pb, int64_t pos, bool id, int64_t *value) {
    uint8_t b[8];
    if (avio_seek(pb, pos, SEEK_SET) < 0 || avio_read(pb, b, 1) != 1 || b[0] == 0) return 0;
    int len = 1;
    while (!(b[0] & (0x80 >> (len - 1)))) ++len;
    if (len > 1 && avio_read(pb, b + 1, len - 1) != len - 1) return 0;
    uint64_t v = id ? b[0] : b[0] & (0xFF >> len);
    bool ones = v == (0xFFu >> len);
    for (int i = 1; i < len; ++i) {
        v = v << 8 | b[i];
        ones = ones && b[i] == 0xFF;
    }
    *value = !id && ones ? -1 : static_cast<int64_t>(v);
    return len;
}

// Whether the Matroska elements after the block whose data starts at `data` run past the end of
// the file: the demuxer drops a block cut short (a file still being written) with a line of its
// own at most.
bool matroska_cut_short(AVIOContext *pb, int64_t data, int64_t size) {
    // The block's own header lies just before its data: a (Simple)Block ID and a size whose
    // length ends there.
    int64_t pos = -1;
    for (int k = 2; k <= 9 && pos < 0 && data - k >= 0; ++k) {
        int64_t id, length;
        if (ebml_number(pb, data - k, true, &id) == 1 && (id == 0xA3 || id == 0xA1) &&
            ebml_number(pb, data - k + 1, false, &length) == k - 1 && length >= 0)
            pos = data + length;
    }
    if (pos < 0) return false;
    for (int n = 0; n < 100000 && pos < size; ++n) {
        int64_t id, length;
        const int a = ebml_number(pb, pos, true, &id);
        const int b = a ? ebml_number(pb, pos + a, false, &length) : 0;
        if (!b) return true;           // even the element's header is cut
        if (length < 0) return false;  // of unknown size: nothing to compare
        pos += a + b + length;
    }
    return pos > size;
}

// Whether the input, read to its end, ends inside a packet: an index naming data past the end, an
// MPEG-TS packet or a Matroska element cut short. Such a file is still being written, or was
// copied in part.
bool input_cut_short(const convert_settings *s, const input_link &link) {
    AVFormatContext *ctx = s->context;
    AVIOContext *pb = ctx->pb;
    if (!pb || !(pb->seekable & AVIO_SEEKABLE_NORMAL)) return false;
    const int64_t size = avio_size(pb);
    if (size <= 0) return false;
    for (int i : {s->video_index, s->audio_index}) {
        if (i < 0) continue;
        AVStream *st = ctx->streams[i];
        const int n = avformat_index_get_entries_count(st);
        const AVIndexEntry *e = n > 0 ? avformat_index_get_entry(st, n - 1) : nullptr;
        if (e && e->size > 0 && e->pos + e->size > size) return true;
    }
    const char *name = ctx->iformat->name;
    if (strcmp(name, "mpegts") == 0) return size % 188 && size % 192 && size % 204;
    if (strncmp(name, "matroska", 8) == 0 && link.last_pos >= 0) {
        const int64_t at = avio_tell(pb);
        const bool cut = matroska_cut_short(pb, link.last_pos, size);
        avio_seek(pb, at, SEEK_SET);
        return cut;
    }
    return false;
}

// Says so when the input ended otherwise than at a clean end: a read error, or data cut short.
void report_input_end(const convert_settings *s, const input_link &link, int read_error) {
    const char *url = s->context->url;
    if (read_error != AVERROR_EOF && read_error != AVERROR_EXIT) {
        char reason[128];
        av_strerror(read_error, reason, sizeof reason);
        fprintf(stderr, "\nWarning: reading `%s' failed (%s): the output ends there.\n", url,
                reason);
    } else if (input_cut_short(s, link)) {
        fprintf(stderr,
                "\nWarning: `%s' ends inside a packet (cut short, or still being written): the "
                "output ends with the last whole one.\n",
                url);
    }
}

// Goes on with the next link of a chained Ogg input once the demuxer has stopped (`read_error`):
// the pictures and sound still in the decoders are converted, and the link's streams continue the
// output timeline where the current link ends. Returns 1 when the pass goes on, 0 at the end of
// the input, -1 with `why` filled when the next link cannot be converted.
int open_next_link(convert_settings *s, video_state *v, audio_state *a, oggmux_info *info,
                   input_link *link, int read_error, char *why, size_t why_size) {
    AVFormatContext *ctx = s->context;
    if (strcmp(ctx->iformat->name, "ogg") != 0) {
        if (info->twopass != 3 || info->passno == 2) report_input_end(s, *link, read_error);
        return 0;
    }
    if (v->done && a->done) return 0;
    if (!ctx->pb || !(ctx->pb->seekable & AVIO_SEEKABLE_NORMAL)) {
        if (read_error == AVERROR_EOF || !ctx->pb || avio_feof(ctx->pb)) return 0;
        snprintf(why, why_size,
                 "The Ogg input `%s' goes on in a new link, which can only be read from a file.",
                 ctx->url);
        return -1;
    }
    const int64_t at = next_link_page(ctx->pb, std::max(link->start, link->last_pos));
    if (at < 0) return 0;
    const int number = link->number + 1;
    AVFormatContext *next = avformat_alloc_context();
    if (!next) fatal("Out of memory.\n");
    next->interrupt_callback = ctx->interrupt_callback;
    AVDictionary *options = nullptr;
    av_dict_set_int(&options, "skip_initial_bytes", at, 0);
    int r = avformat_open_input(&next, ctx->url, ctx->iformat, &options);
    av_dict_free(&options);
    if (r >= 0) r = avformat_find_stream_info(next, nullptr);
    const int vi = r >= 0 && !info->audio_only ? first_stream(next, AVMEDIA_TYPE_VIDEO) : -1;
    const int ai = r >= 0 && !info->video_only ? first_stream(next, AVMEDIA_TYPE_AUDIO) : -1;
    AVCodecContext *vdec = vi >= 0 && !v->done ? open_decoder(next->streams[vi]) : nullptr;
    AVCodecContext *adec = ai >= 0 && !a->done ? open_decoder(next->streams[ai]) : nullptr;
    const char *missing = r < 0                ? "it cannot be read"
                          : !v->done && vi < 0 ? "it has no video"
                          : !v->done && !vdec  ? "its video cannot be decoded"
                          : !a->done && ai < 0 ? "it has no sound"
                          : !a->done && !adec  ? "its sound cannot be decoded"
                                               : nullptr;
    if (missing) {
        snprintf(why, why_size,
                 "Link %d of the chained Ogg input `%s' (from byte %lld) cannot be converted: %s; "
                 "the output ends before it.",
                 number, ctx->url, static_cast<long long>(at), missing);
        avcodec_free_context(&vdec);
        avcodec_free_context(&adec);
        avformat_close_input(&next);
        return -1;
    }

    if (!v->done) {
        avcodec_send_packet(v->dec, nullptr);
        receive_pictures(v, s, info);
    }
    if (!a->done) {
        avcodec_send_packet(a->dec, nullptr);
        audio_receive(a, s, info);
    }
    // Drained decoders give way to the link's own; one the drain made needless is dropped.
    if (!v->done) {
        std::swap(v->dec, vdec);
        v->st = next->streams[vi];
        // The workers' decoders know only the first link's stream: pictures go as copies.
        v->named = false;
    }
    if (!a->done) {
        std::swap(a->dec, adec);
        a->st = next->streams[ai];
    }
    avcodec_free_context(&vdec);
    avcodec_free_context(&adec);
    s->video_index = vi;
    s->audio_index = ai;
    // The next link follows what was converted, or, before the start, the current link's end.
    double resume = output_end(*v, *a, s);
    if (!std::isfinite(resume)) resume = std::isfinite(link->end) ? link->end : 0.0;
    avformat_close_input(&s->context);
    s->context = next;
    s->origin = timeline_origin(s) - (resume + s->start_time);
    *link = input_link{number, at, -1, -INFINITY};

    // Sound that ended before the pictures is followed by silence up to the next link.
    if (!a->done && a->placed)
        audio_silence(a, s, info, resume * s->sample_rate - static_cast<double>(s->sample_count));
    return 1;
}

// --- MPEG-TS programme changes -----------------------------------------------------------------

bool program_has(const AVProgram *p, int index) {
    for (unsigned i = 0; i < p->nb_stream_indexes; ++i)
        if (static_cast<int>(p->stream_index[i]) == index) return true;
    return false;
}

const AVProgram *program_with_pmt(const AVFormatContext *ctx, int pmt_pid) {
    for (unsigned i = 0; i < ctx->nb_programs; ++i)
        if (ctx->programs[i]->pmt_pid == pmt_pid) return ctx->programs[i];
    return nullptr;
}

// First stream of `type` in programme p, -1 when it has none.
int program_stream(const AVFormatContext *ctx, const AVProgram *p, AVMediaType type) {
    for (unsigned i = 0; i < p->nb_stream_indexes; ++i)
        if (ctx->streams[p->stream_index[i]]->codecpar->codec_type == type)
            return static_cast<int>(p->stream_index[i]);
    return -1;
}

// A broadcast recording whose programme changes its streams (new PIDs in a new PMT, as at the
// boundary of two programmes): FFmpeg's demuxer drops the old streams from the programme and
// delivers the new ones as streams of their own. On the first packet of such a new stream the
// conversion goes on with the programme's new video and audio streams, as with the next link of a
// chained Ogg input: the old decoders are drained and the new streams continue the output
// timeline where it stands. Returns whether the converted streams changed; when the new
// streams cannot be converted, `why` says so and the pass ends at the change.
bool follow_program_change(convert_settings *s, video_state *v, audio_state *a, oggmux_info *info,
                           input_link *link, const AVPacket *pkt, char *why, size_t why_size) {
    AVFormatContext *ctx = s->context;
    const int mine = s->video_index >= 0 ? s->video_index : s->audio_index;
    if (link->pmt_pid == -2) {
        link->pmt_pid = -1;
        for (unsigned i = 0; i < ctx->nb_programs; ++i)
            if (program_has(ctx->programs[i], mine)) link->pmt_pid = ctx->programs[i]->pmt_pid;
    }
    const int index = pkt->stream_index;
    if (link->pmt_pid < 0 || why[0] || index == s->video_index || index == s->audio_index)
        return false;
    const AVMediaType type = ctx->streams[index]->codecpar->codec_type;
    const bool video = type == AVMEDIA_TYPE_VIDEO && !v->done;
    const bool audio = type == AVMEDIA_TYPE_AUDIO && !a->done;
    if (!video && !audio) return false;
    const AVProgram *p = program_with_pmt(ctx, link->pmt_pid);
    // Another stream of the programme beside ours (a second language), or of another programme.
    if (!p || !program_has(p, index) || program_has(p, video ? s->video_index : s->audio_index))
        return false;

    const int vi = !v->done ? program_stream(ctx, p, AVMEDIA_TYPE_VIDEO) : -1;
    const int ai = !a->done ? program_stream(ctx, p, AVMEDIA_TYPE_AUDIO) : -1;
    AVCodecContext *vdec = vi >= 0 ? open_decoder(ctx->streams[vi]) : nullptr;
    AVCodecContext *adec = ai >= 0 ? open_decoder(ctx->streams[ai]) : nullptr;
    const char *missing = !v->done && vi < 0   ? "it has no video"
                          : !v->done && !vdec  ? "its video cannot be decoded"
                          : !a->done && ai < 0 ? "it has no sound"
                          : !a->done && !adec  ? "its sound cannot be decoded"
                                               : nullptr;
    if (missing) {
        snprintf(why, why_size,
                 "The programme of `%s' changes its streams at byte %lld, and the new ones cannot "
                 "be converted: %s; the output ends at the change.",
                 ctx->url, static_cast<long long>(pkt->pos), missing);
        avcodec_free_context(&vdec);
        avcodec_free_context(&adec);
        v->end = s->video_index >= 0;
        a->end = s->audio_index >= 0;
        return false;
    }

    if (!v->done) {
        avcodec_send_packet(v->dec, nullptr);
        receive_pictures(v, s, info);
    }
    if (!a->done) {
        avcodec_send_packet(a->dec, nullptr);
        audio_receive(a, s, info);
    }
    if (!v->done) {
        std::swap(v->dec, vdec);
        v->st = ctx->streams[vi];
        v->named = false;  // the workers' decoders know only the first stream
        s->video_index = vi;
    }
    if (!a->done) {
        std::swap(a->dec, adec);
        a->st = ctx->streams[ai];
        s->audio_index = ai;
    }
    avcodec_free_context(&vdec);
    avcodec_free_context(&adec);
    if (!quiet_report(info))
        fprintf(stderr, "\n  The programme changes its streams: going on with stream #0.%d%s.\n",
                vi >= 0 ? vi : ai,
                vi >= 0 && ai >= 0 ? (" and #0." + std::to_string(ai)).c_str() : "");

    // The new streams start where what was converted ends; their own first time is the earliest
    // the demuxer knows of them.
    double resume = output_end(*v, *a, s);
    if (!std::isfinite(resume)) resume = std::isfinite(link->end) ? link->end : 0.0;
    const AVStream *st = ctx->streams[index];
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    double first = ts != AV_NOPTS_VALUE ? ts * av_q2d(st->time_base) : NAN;
    for (int i : {vi, ai}) {
        const AVStream *n = i >= 0 ? ctx->streams[i] : nullptr;
        if (n && n->start_time != AV_NOPTS_VALUE) {
            const double t = n->start_time * av_q2d(n->time_base);
            if (!(t >= first)) first = t;
        }
    }
    if (std::isfinite(first)) s->origin = first - (resume + s->start_time);
    if (!a->done && a->placed)
        audio_silence(a, s, info, resume * s->sample_rate - static_cast<double>(s->sample_count));
    return true;
}

// Pixels a second a live stream asks of the encoders: nonzero for a stream delivered as it
// happens or read as it is written, where the video should leave promptly.
double live_pixel_rate(const convert_settings *s, const oggmux_info *info) {
    const AVFormatContext *ctx = s->context;
    if (!info->outfile) return 0;  // a first pass writes none
    struct stat st {};
    const bool pipe_out = fstat(fileno(info->outfile), &st) != 0 || !S_ISREG(st.st_mode);
    const bool live_in = !ctx->pb || !(ctx->pb->seekable & AVIO_SEEKABLE_NORMAL);
    if (!pipe_out && !live_in) return 0;
    return av_q2d(s->output_fps) * s->frame_width * s->frame_height;
}

// A live stream one encoder keeps up with easily (it sustains some 25 million pixels a second on
// a busy machine) is encoded by it alone: segments would only delay its first pictures by a
// segment's length.
void plan_live_encoder(const convert_settings *s, oggmux_info *info) {
    const double rate = live_pixel_rate(s, info);
    if (rate > 0 && rate < 1e7) info->theora_set.serial_only = 1;
}

// How the segment encoder gets the pictures.
void plan_segments(video_state *v, convert_settings *s, oggmux_info *info) {
    const AVFormatContext *ctx = s->context;
    // Numbered pictures have no stream to decode again; every picture is its own keyframe anyway.
    const bool images = strncmp(ctx->iformat->name, "image2", 6) == 0 ||
                        strstr(ctx->iformat->name, "_pipe") != nullptr;
    if (convert_video_feed == VIDEO_FEED_PICTURES ||
        (convert_video_feed == VIDEO_FEED_AUTO &&
         (images || segment_encoder_copies_suffice(info->segments))))
        return;
    picture_chain_config workers = v->chain_config;
    workers.tone_map.threads = 1;  // each has a core
    segment_encoder_redecode(info->segments, v->st, workers);
    v->named = true;
}

}  // namespace

bool input_server_cannot_seek(const AVFormatContext *ctx) {
    const char *protocol = ctx->url ? avio_find_protocol_name(ctx->url) : nullptr;
    return ctx->pb && !(ctx->pb->seekable & AVIO_SEEKABLE_NORMAL) && protocol &&
           (strcmp(protocol, "http") == 0 || strcmp(protocol, "https") == 0);
}

void frame_geometry(int picture_width, int picture_height, int *frame_width, int *frame_height,
                    int *x_offset, int *y_offset) {
    *frame_width = (picture_width + 15) & ~0xF;
    *frame_height = (picture_height + 15) & ~0xF;
    // Top left, padding at the right and bottom: FFmpeg's decoder cannot crop a left or top
    // offset and some players show the whole frame.
    *x_offset = 0;
    *y_offset = 0;
}

int convert_run(convert_settings *s, oggmux_info *info) {
    AVFormatContext *ctx = s->context;
    bool started = s->start_time == 0.0;
    video_state v;
    audio_state a;
    AVRational input_rate{0, 1};

    select_streams(s, info->quiet);
    if (s->video_index >= 0) video_prepare(&v, s, info, &input_rate);
    if (s->video_index >= 0) {
        s->output_fps = s->framerate.num > 0 ? s->framerate : input_rate;
        report_frame_rate(s, input_rate, quiet_report(info));
    }
    if (s->audio_index >= 0) audio_prepare(&a, s, info);

    subtitle_input *subs = nullptr;
    if (info->passno != 1) subs = subtitle_input_open(s, info);

    if (s->video_index < 0 && s->audio_index < 0) {
        fprintf(stderr, "No video or audio stream found.\n");
        subtitle_input_close(subs, s, info, 0);
        video_free(&v);
        audio_free(&a, s);
        return 1;
    }

    info->audio_only = s->video_index < 0;
    info->video_only = s->audio_index < 0;
    v.done = s->video_index < 0;
    a.done = s->audio_index < 0 || info->passno == 1;
    if (s->audio_index >= 0) a.frame = av_frame_alloc();
    s->origin = timeline_origin(s);
    v.lead = a.lead = s->video_index >= 0 && s->audio_index >= 0;
    if (s->audio_index >= 0) a.st = ctx->streams[s->audio_index];
    // One gap is filled with at most the input's own duration; unknown, with a count that still
    // cannot overflow.
    const double input_seconds =
        ctx->duration > 0 ? ctx->duration / static_cast<double>(AV_TIME_BASE) + 1 : 0;
    v.max_gap = 1 << 29;  // twice this still fits the int of a repeat count
    a.max_silence = INT64_MAX / 4;

    if (s->video_index >= 0) {
        if (!video_alloc(&v)) fatal("Out of memory.\n");
        fill_theora_info(s, info);
        info->td = th_encode_alloc(&info->ti);
        if (!info->td) {
            fprintf(stderr, "The Theora encoder refused the video parameters (%dx%d at %d/%d).\n",
                    s->frame_width, s->frame_height, s->output_fps.num, s->output_fps.den);
            exit(1);
        }
        configure_encoder(s, info);
        v.keyint = s->keyint;
        if (input_seconds > 0)
            v.max_gap = clamp_repeats(input_seconds * av_q2d(s->output_fps), v.max_gap);
    }
    if (input_seconds > 0) a.max_silence = clamp_repeats(input_seconds * s->sample_rate, INT64_MAX);
    info->channels = s->channels;
    info->sample_rate = s->sample_rate;
    info->vorbis_quality = s->audio_quality * 0.1;
    info->vorbis_bitrate = s->audio_bitrate;

    if (info->passno != 1) subtitle_kate_params(subs, s, info, input_rate);
    info->interrupted = &convert_interrupted;
    if (s->video_index >= 0) plan_live_encoder(s, info);
    oggmux_init(info);
    if (info->segments && s->video_index >= 0) plan_segments(&v, s, info);

    if (s->start_time != 0.0) {
        seek_to_start(s, v);
        if (info->passno != 1) subtitle_skip_to_start(s);
    }
    if (s->framerate.num > 0) s->fps = av_q2d(s->framerate);
    v.frame_limit = limit_count(s->fps * (s->end_time - s->start_time) - 1);
    a.sample_limit = limit_count(s->sample_rate * (s->end_time - s->start_time));
    if (s->end_time > 0 && (s->video_index < 0 ? a.sample_limit : v.frame_limit) <= 0)
        fatal("End time has to be bigger than start time.\n");
    if (s->end_time <= 0) v.frame_limit = a.sample_limit = 0;

    AVPacket *pkt = av_packet_alloc();
    if (!pkt) fatal("Out of memory.\n");
    const bool discontinuous = ctx->iformat->flags & AVFMT_TS_DISCONT;
    std::vector<stream_clock> clocks(ctx->nb_streams);
    input_link link;
    char link_failure[1200] = "";
    for (;;) {
        int read = convert_interrupted ? AVERROR_EXIT : av_read_frame(ctx, pkt);
        if (read < 0 && !convert_interrupted && !link_failure[0]) {
            const int r =
                open_next_link(s, &v, &a, info, &link, read, link_failure, sizeof link_failure);
            if (r > 0) {
                ctx = s->context;
                clocks.assign(ctx->nb_streams, stream_clock{});
                read = av_read_frame(ctx, pkt);
            }
        }
        const bool have_packet = read >= 0;
        if (have_packet && discontinuous &&
            follow_program_change(s, &v, &a, info, &link, pkt, link_failure, sizeof link_failure))
            clocks.resize(ctx->nb_streams);
        const bool converted_stream = have_packet && (pkt->stream_index == s->video_index ||
                                                      pkt->stream_index == s->audio_index);
        // The input's duration spans the timestamps' jump: an estimate from it would be off by
        // the jump, so from here on the length counts as unknown (an end time still holds).
        if (converted_stream && discontinuous &&
            mend_discontinuity(&clocks[pkt->stream_index], ctx->streams[pkt->stream_index], pkt) &&
            s->end_time == 0)
            info->duration = -1.0;
        if (have_packet)
            link_note(&link, s, converted_stream ? ctx->streams[pkt->stream_index] : nullptr, pkt);
        if (!have_packet) {
            a.end = s->audio_index >= 0;
            v.end = s->video_index >= 0;
        }
        const AVPacket *cur = have_packet ? pkt : nullptr;

        if (have_packet && !started) {
            const AVStream *st = ctx->streams[pkt->stream_index];
            const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
            started = ts == AV_NOPTS_VALUE || output_time(s, st, ts) >= 0;
            if (!started) {
                // Decoded for the reference pictures; the picture shown at the start time can
                // come from before it.
                if (pkt->stream_index == s->video_index && !v.done) video_step(&v, s, info, pkt);
                av_packet_unref(pkt);
                continue;
            }
        }

        if (v.frame_limit > 0 && s->frame_count >= v.frame_limit) v.end = v.end_by_limit = true;
        if (!v.done && (v.end || (cur && cur->stream_index == s->video_index)))
            video_step(&v, s, info, cur);
        if (!a.done && (a.end || (cur && cur->stream_index == s->audio_index)))
            audio_step(&a, s, info, cur);
        if (info->passno != 1) {
            // Subtitle streams are taken from the first link only.
            if (cur && link.number == 1) subtitle_input_packet(subs, s, info, cur);
            if (info->with_kate) subtitle_schedule(s, info);
        }
        oggmux_flush(info, a.done && v.done ? 2 : 0);
        av_packet_unref(pkt);
        if (!have_packet || (a.done && v.done)) break;
    }
    av_packet_free(&pkt);

    // A first pass converts no sound; the second will when there is an audio stream.
    const bool sound = info->passno == 1 ? s->audio_index >= 0 : s->sample_count > 0;
    const bool nothing = (s->frame_count == 0 || v.blank) && !sound;
    if (v.blank && !nothing)
        fprintf(stderr,
                "\nWarning: no picture could be decoded; the video holds one blank picture.\n");
    if (info->passno != 1) subtitle_input_close(subs, s, info, 2);
    if (info->segments)
        segment_encoder_counts(info->segments, &convert_fed_segments[0], &convert_fed_segments[1]);
    video_free(&v);
    audio_free(&a, s);
    if (info->passno != 1 && info->with_seek_index && !nothing) write_seek_index(info);
    // The final report gives the length of the result: the input's own duration can be far off
    // (timestamps that jump, an end time past the end) or unknown.
    info->duration =
        info->passno == 1 ? info->videotime : std::max(info->audiotime, info->videotime);
    oggmux_close(info);
    if (link_failure[0]) {
        fprintf(stderr, "\n%s\n", link_failure);
        return nothing ? 1 : 2;
    }
    if (!nothing) return 0;
    // After the final progress report, so that the reason is the last line.
    fprintf(stderr, "\nNo picture or sound of `%s' could be converted.\n", ctx->url);
    return 1;
}
