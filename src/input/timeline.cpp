// SPDX-License-Identifier: GPL-2.0-or-later
// The output timeline: where a timestamp of the input falls in the output.
#include "input/timeline.h"

#include <algorithm>
#include <cmath>

double output_time(const convert_settings *s, const AVStream *st, int64_t ts) {
    if (ts == AV_NOPTS_VALUE) return NAN;
    // Both subtracted terms are in seconds; a negative result lies before the output's start.
    return ts * av_q2d(st->time_base) - s->origin - s->start_time;
}

int64_t frame_timestamp(const AVFrame *f) {
    return f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pkt_dts;
}

int64_t clamp_repeats(double frames, int64_t max_gap) {
    // The negated test also sends NAN to 0.
    if (!(frames > 0)) return 0;
    // Compared as doubles before the cast, since converting an out-of-range double to int64_t is
    // undefined.
    if (frames >= static_cast<double>(max_gap)) return max_gap;
    return static_cast<int64_t>(frames);
}

int64_t limit_count(double v) {
    // NAN also ends here, as no limit.
    if (!(v < 9e18)) return INT64_MAX;
    if (v <= 0) return 0;
    return static_cast<int64_t>(v);
}

double timeline_origin(const convert_settings *s) {
    const AVFormatContext *ctx = s->context;
    auto stream_start = [&](int i) {
        const AVStream *st = ctx->streams[i];
        return st->start_time == AV_NOPTS_VALUE ? NAN : st->start_time * av_q2d(st->time_base);
    };
    // If the lone stream has no start time, the container's start is used below.
    if (s->video_index < 0 || s->audio_index < 0) {
        const double t = stream_start(s->video_index >= 0 ? s->video_index : s->audio_index);
        if (!std::isnan(t)) return t;
    }
    if (ctx->start_time != AV_NOPTS_VALUE)
        return ctx->start_time / static_cast<double>(AV_TIME_BASE);
    double t = NAN;
    for (int i : {s->video_index, s->audio_index}) {
        const double u = i >= 0 ? stream_start(i) : NAN;
        // The negated comparison holds while t is still NAN, so the first known start is taken and
        // then only an earlier one replaces it.
        if (!std::isnan(u) && !(u >= t)) t = u;
    }
    return std::isnan(t) ? 0.0 : t;
}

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
        // Steps back of up to 0.1 s behind the latest timestamp are tolerated.
        if (jump > 10.0 || jump < -10.0 || (ts - c->last) * tb < -0.1) {
            // With a 1/1000 time base, next 5000 and ts 25000, the offset drops by 20000: this
            // packet lands on 5000 and later ones shift equally.
            c->offset -= ts - c->next;
            ts = c->next;
            jumped = true;
        }
    }
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += c->offset;
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += c->offset;
    // Small steps back leave last unchanged, so they cannot add up unnoticed.
    if (c->last == AV_NOPTS_VALUE || ts > c->last) c->last = ts;
    c->next = ts + std::max<int64_t>(pkt->duration, 0);
    return jumped;
}
