// SPDX-License-Identifier: GPL-2.0-or-later
// The cut: the start time sought, the end time as limits, the packets before the start.
#include "input/cut.h"

#include <cmath>
#include <cstring>

#include "ogg/page_writer.h"
#include "input/stream_decoder.h"
#include "input/timeline.h"

namespace {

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

}  // namespace

bool input_server_cannot_seek(const AVFormatContext *ctx) {
    const char *protocol = ctx->url ? avio_find_protocol_name(ctx->url) : nullptr;
    return ctx->pb && !(ctx->pb->seekable & AVIO_SEEKABLE_NORMAL) && protocol &&
           (strcmp(protocol, "http") == 0 || strcmp(protocol, "https") == 0);
}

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

void set_cut_limits(convert_settings *s, video_state *v, audio_state *a) {
    if (s->framerate.num > 0) s->fps = av_q2d(s->framerate);
    v->frame_limit = limit_count(s->fps * (s->end_time - s->start_time) - 1);
    a->sample_limit = limit_count(s->sample_rate * (s->end_time - s->start_time));
    if (s->end_time > 0 && (s->video_index < 0 ? a->sample_limit : v->frame_limit) <= 0)
        fatal("End time has to be bigger than start time.\n");
    if (s->end_time <= 0) v->frame_limit = a->sample_limit = 0;
}

bool cut_before_start(bool *started, convert_settings *s, video_state *v, oggmux_info *info,
                      const AVPacket *pkt) {
    const AVStream *st = s->context->streams[pkt->stream_index];
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    *started = ts == AV_NOPTS_VALUE || output_time(s, st, ts) >= 0;
    if (*started) return false;
    // Decoded for the reference pictures; the picture shown at the start time can come from
    // before it.
    if (pkt->stream_index == s->video_index && !v->done) video_step(v, s, info, pkt);
    return true;
}
