// SPDX-License-Identifier: GPL-2.0-or-later
// A part of a plan. The main thread only reads and checks packets and hands them on: the workers
// decode them from each segment's keyframe and encode the pictures the plan names, as the
// workers of a run on one machine do when they take packets, so the packets are the same.
#include "input/part_run.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <unordered_map>
#include <vector>

#include "encode/segment_encoder.h"
#include "ogg/progress.h"
#include "split/plan_file.h"

namespace {

// A segment of the part's range: its pictures by name (its warm-up's first) and the packets
// [start, end] of the input it decodes.
struct range_segment {
    int64_t number = 0;
    int64_t first = 0;  // its first own picture in the stream, repeats counted
    int64_t start = 0, end = 0;
    std::vector<named_picture> items;
    size_t warm = 0;
    bool begun = false, complete = false;
};

// Lays out the segments [first, end) of the plan: their placements split where segments end (a
// run of repeats across a segment's end goes on as the next one's first picture), and the warm-up
// of each but the stream's first: the pictures just before it.
std::vector<range_segment> lay_out(const split_plan &plan, int64_t first, int64_t end) {
    std::unordered_map<int64_t, int64_t> own;  // timestamp to packet
    own.reserve(plan.packets.size());
    for (size_t i = 0; i < plan.packets.size(); ++i)
        own.emplace(plan.packets[i].pts, static_cast<int64_t>(i));
    const int64_t length = plan.segment_length;
    std::vector<range_segment> out;
    size_t p = 0;    // placement at or before the window's start
    int64_t at = 0;  // its first picture
    for (int64_t n = first; n < end; ++n) {
        range_segment seg;
        seg.number = n;
        seg.first = n * length;
        const int64_t to = std::min(seg.first + length, plan.pictures_total);
        const int64_t from = n > 0 ? std::max<int64_t>(seg.first - plan.warmup, 0) : seg.first;
        while (at + plan.pictures[p].dups + 1 <= from) at += plan.pictures[p++].dups + 1;
        int64_t last_packet = 0;
        for (size_t q = p, c = static_cast<size_t>(at); c < static_cast<size_t>(to); ++q) {
            const int64_t run_end = static_cast<int64_t>(c) + plan.pictures[q].dups + 1;
            // The pieces of this placement within [from, to), cut at segment ends.
            for (int64_t b = std::max<int64_t>(static_cast<int64_t>(c), from);
                 b < std::min(run_end, to);) {
                const int64_t cut = std::min({run_end, to, (b / length + 1) * length});
                seg.items.push_back({plan.pictures[q].key, static_cast<int>(cut - b - 1)});
                if (b < seg.first) ++seg.warm;
                b = cut;
            }
            const auto found = own.find(plan.pictures[q].key);  // the plan has them all
            if (found != own.end()) last_packet = std::max(last_packet, found->second);
            c = static_cast<size_t>(run_end);
        }
        seg.start = plan.segment_start[static_cast<size_t>(n)];
        seg.end = last_packet;
        out.push_back(std::move(seg));
    }
    // A segment starts no later than the ones after it, so that they begin in order.
    for (size_t i = out.size(); i-- > 1;)
        out[i - 1].start = std::min(out[i - 1].start, out[i].start);
    return out;
}

bool same_packet(const plan_packet &p, const AVPacket *pkt) {
    return p.pts == pkt->pts && p.size == pkt->size && p.crc == packet_crc(pkt);
}

// Seeks the input so that the packet `target` of the plan comes next, reading on from where the
// demuxer lands: on or before it, further back on each attempt. False when it never came.
bool seek_to_packet(AVFormatContext *ctx, const AVStream *st, const plan_packet &target,
                    AVPacket *pkt) {
    const int64_t ts = target.dts != AV_NOPTS_VALUE ? target.dts : target.pts;
    const int64_t second = av_rescale_q(AV_TIME_BASE, AV_TIME_BASE_Q, st->time_base);
    for (int64_t back :
         {int64_t{0}, int64_t{1}, int64_t{4}, int64_t{16}, int64_t{64}, int64_t{-1}}) {
        const int64_t at = back >= 0 ? ts - back * second : INT64_MIN / 2;
        if (av_seek_frame(ctx, st->index, at, AVSEEK_FLAG_BACKWARD) < 0 && back >= 0) continue;
        while (av_read_frame(ctx, pkt) >= 0) {
            if (pkt->stream_index != st->index) {
                av_packet_unref(pkt);
                continue;
            }
            if (same_packet(target, pkt)) return true;
            const bool past =
                (target.dts != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE &&
                 pkt->dts > target.dts) ||
                (target.dts == AV_NOPTS_VALUE && target.pos >= 0 && pkt->pos > target.pos);
            av_packet_unref(pkt);
            if (past) break;
        }
        if (back < 0) break;
    }
    return false;
}

struct part_state {
    segment_encoder *se = nullptr;
    part_writer out;
    AVPacket *pkt = nullptr;
    std::deque<AVPacket *> history;  // from the start of the next segment to begin on
    int64_t history_from = 0;
    std::vector<AVPacket *> spare;
    double start_time = 0.0;  // output time of the range's first picture
};

void release(part_state *ps) {
    segment_encoder_free(ps->se);
    for (AVPacket *p : ps->history) av_packet_free(&p);
    for (AVPacket *p : ps->spare) av_packet_free(&p);
    av_packet_free(&ps->pkt);
}

int failed(part_state *ps, const char *message) {
    if (message) fprintf(stderr, "\n%s\n", message);
    part_writer_abandon(&ps->out);
    release(ps);
    return 1;
}

enum class waiting { none, for_one, for_all };

// Writes the packets the workers have finished; waits for one first, or for all of them.
int write_packets(part_state *ps, oggmux_info *info, waiting how) {
    ogg_packet op;
    int r;
    bool wait = how != waiting::none;
    while ((r = wait ? segment_encoder_packetout(ps->se, &op)
                     : segment_encoder_packetout_ready(ps->se, &op)) > 0) {
        part_writer_packet(&ps->out, op.packet, op.bytes, op.granulepos, op.e_o_s != 0);
        info->video_bytesout += op.bytes;
        const double t = th_granule_time(info->td, op.granulepos);
        if (t > ps->start_time)
            info->vkbps = static_cast<int>(info->video_bytesout * 8 / (t - ps->start_time) / 1000);
        print_stats(info, t);
        wait = how == waiting::for_all;
        if (ps->out.failed) return -3;  // the disk is full, or the like: no use going on
    }
    return r;
}

// The part failed as write_packets said.
int stopped(part_state *ps, int r, char *message, size_t size) {
    if (r == -3 && !part_writer_finish(&ps->out, message, size)) return failed(ps, message);
    return failed(ps, r == -2 ? "Could not decode the video again for a segment of it."
                              : "Could not make a Theora encoder for a segment of the video.");
}

}  // namespace

int part_run(convert_settings *s, oggmux_info *info, video_state *v) {
    const split_plan &plan = *info->plan;
    AVFormatContext *ctx = s->context;
    const int k = info->part_k, n = info->part_n;
    char message[1400];
    part_state ps;
    if (s->video_index != plan.video_index) {
        snprintf(message, sizeof message,
                 "The plan `%s' converts stream %d as video, these options stream %d.",
                 info->plan_name, plan.video_index, s->video_index);
        return failed(&ps, message);
    }
    if (n > plan.segments()) {
        snprintf(message, sizeof message,
                 "The plan `%s' has %" PRId64
                 " segments: there can be at most as many parts, not %d.",
                 info->plan_name, plan.segments(), n);
        return failed(&ps, message);
    }
    ps.se =
        segment_encoder_start(info->ti, info->theora_set, info->threads, segment_picture_budget());
    int warmup;
    const int length = segment_encoder_length(ps.se, &warmup);
    if (length != plan.segment_length || warmup != plan.warmup) {
        snprintf(message, sizeof message,
                 "The plan `%s' has segments of %d pictures (warm-up %d), these settings %d (%d).",
                 info->plan_name, plan.segment_length, plan.warmup, length, warmup);
        return failed(&ps, message);
    }
    picture_chain_config workers = v->chain_config;
    workers.tone_map.threads = 1;
    segment_encoder_redecode(ps.se, v->st, workers);
    if (segment_encoder_workers(ps.se) == 0)
        return failed(&ps, "No worker thread could be started for the part.");
    segment_encoder_watch(ps.se, info->interrupted);

    int64_t first, end;
    plan_part_range(plan, k, n, &first, &end);
    std::vector<range_segment> segs = lay_out(plan, first, end);
    const double fps = av_q2d(s->output_fps);
    ps.start_time = info->progress_origin = segs.front().first / fps;
    info->duration = std::min(end * plan.segment_length, plan.pictures_total) / fps;
    if (!part_writer_open(&ps.out, plan, info->plan_name, k, n, message, sizeof message))
        return failed(&ps, message);

    ps.pkt = av_packet_alloc();
    if (!ps.pkt) return failed(&ps, "Out of memory.");
    const AVStream *st = ctx->streams[s->video_index];
    int64_t i = segs.front().start;
    if (!seek_to_packet(ctx, st, plan.packets[static_cast<size_t>(i)], ps.pkt)) {
        snprintf(message, sizeof message,
                 "`%s': the packet the part starts at (%" PRId64
                 ") is not where the plan `%s' "
                 "found it: the input is not the one planned, or reads otherwise when sought.",
                 ctx->url, i, info->plan_name);
        return failed(&ps, message);
    }
    const int64_t last =
        std::max_element(segs.begin(), segs.end(), [](const auto &a, const auto &b) {
            return a.end < b.end;
        })->end;
    size_t next = 0;  // the next segment to begin
    size_t lo = 0;    // the first segment begun that still takes packets
    ps.history_from = i;
    for (;;) {
        AVPacket *pkt = ps.pkt;
        // The packet to the segments begun that take it, and to the history for those to come.
        for (size_t j = lo; j < next; ++j) {
            range_segment &g = segs[j];
            if (g.complete) continue;
            segment_encoder_named_packet(ps.se, g.number, pkt);
            if (i == g.end) {
                segment_encoder_named_complete(ps.se, g.number);
                g.complete = true;
            }
        }
        while (lo < next && segs[lo].complete) ++lo;
        if (next < segs.size()) {
            AVPacket *h;
            if (ps.spare.empty()) {
                h = av_packet_alloc();
            } else {
                h = ps.spare.back();
                ps.spare.pop_back();
            }
            if (!h || av_packet_ref(h, pkt) < 0) return failed(&ps, "Out of memory.");
            ps.history.push_back(h);
        }
        av_packet_unref(pkt);
        for (;;) {
            // Segments begin in order while the window has room, with the packets so far.
            while (next < segs.size() && segs[next].start <= i && segment_encoder_room(ps.se)) {
                range_segment &g = segs[next++];
                segment_encoder_begin_named(ps.se, g.number, g.first, g.items.data(),
                                            g.items.size(), g.warm, g.number == plan.segments() - 1,
                                            plan.reorder);
                g.begun = true;
                for (int64_t j = g.start; j <= std::min(i, g.end); ++j)
                    segment_encoder_named_packet(
                        ps.se, g.number, ps.history[static_cast<size_t>(j - ps.history_from)]);
                if (g.end <= i) {
                    segment_encoder_named_complete(ps.se, g.number);
                    g.complete = true;
                }
            }
            while (lo < next && segs[lo].complete) ++lo;
            const int64_t keep = next < segs.size() ? segs[next].start : i + 1;
            for (; ps.history_from < keep && !ps.history.empty(); ++ps.history_from) {
                av_packet_unref(ps.history.front());
                ps.spare.push_back(ps.history.front());
                ps.history.pop_front();
            }
            if (ps.history.empty()) ps.history_from = i + 1;
            // Waits for the workers only where nothing begun needs more packets.
            const bool due = next < segs.size() && segs[next].start <= i;
            const bool all_complete = lo == next;
            const int r =
                write_packets(&ps, info, due && all_complete ? waiting::for_one : waiting::none);
            if (r < 0) return stopped(&ps, r, message, sizeof message);
            if (!due || !all_complete || *info->interrupted) break;
        }
        if (*info->interrupted) return failed(&ps, "Interrupted: the part was not written.");
        if (i >= last && next == segs.size()) break;
        // The next video packet, which must be the plan's next.
        int read;
        while ((read = av_read_frame(ctx, pkt)) >= 0 && pkt->stream_index != s->video_index)
            av_packet_unref(pkt);
        ++i;
        if (read < 0 || i >= static_cast<int64_t>(plan.packets.size()) ||
            !same_packet(plan.packets[static_cast<size_t>(i)], pkt)) {
            snprintf(message, sizeof message,
                     "`%s': video packet %" PRId64
                     " %s the plan `%s' has: the input is not the "
                     "one planned, or reads otherwise when sought.",
                     ctx->url, i, read < 0 ? "is missing, which" : "differs from the one",
                     info->plan_name);
            return failed(&ps, message);
        }
    }
    segment_encoder_end(ps.se);
    const int r = write_packets(&ps, info, waiting::for_all);
    if (*info->interrupted) return failed(&ps, "Interrupted: the part was not written.");
    if (r < 0) return stopped(&ps, r, message, sizeof message);
    if (!part_writer_finish(&ps.out, message, sizeof message)) return failed(&ps, message);
    print_stats(info, info->duration);
    release(&ps);
    return 0;
}
