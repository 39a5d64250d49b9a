// SPDX-License-Identifier: GPL-2.0-or-later
// The audio path: decoded sound converted, placed on the output timeline and handed to the
// encoder.
#include "input/audio_path.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "ogg/page_writer.h"
#include "input/stream_decoder.h"
#include "encode/encoders.h"
#include "input/timeline.h"

namespace {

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

}  // namespace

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

void audio_free(audio_state *a, convert_settings *s) {
    swr_free(&s->audio_resampler);
    avcodec_free_context(&a->dec);
    av_frame_free(&a->frame);
    av_freep(&a->converted);
    av_channel_layout_uninit(&a->out.layout);
}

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
