// SPDX-License-Identifier: GPL-2.0-or-later
// Inputs whose streams change on the way: chained Ogg links, MPEG-TS programme changes, and
// inputs that end early.
#include "input/input_links.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "input/metadata.h"
#include "ogg/page_writer.h"
#include "ogg/progress.h"
#include "input/stream_decoder.h"
#include "input/timeline.h"

namespace {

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

// Hands on what the decoders still hold before they give way to the next streams' own.
void drain_decoders(video_state *v, audio_state *a, convert_settings *s, oggmux_info *info) {
    if (!v->done) {
        avcodec_send_packet(v->dec, nullptr);
        receive_pictures(v, s, info);
    }
    if (!a->done) {
        avcodec_send_packet(a->dec, nullptr);
        audio_receive(a, s, info);
    }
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

// What the new streams (stream vi with decoder vdec, ai with adec; -1 and null where none) lack
// for the paths still running; null when nothing.
const char *missing_stream(const video_state &v, int vi, const AVCodecContext *vdec,
                           const audio_state &a, int ai, const AVCodecContext *adec) {
    return !v.done && vi < 0   ? "it has no video"
           : !v.done && !vdec  ? "its video cannot be decoded"
           : !a.done && ai < 0 ? "it has no sound"
           : !a.done && !adec  ? "its sound cannot be decoded"
                               : nullptr;
}

}  // namespace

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
    const char *missing = r < 0 ? "it cannot be read" : missing_stream(*v, vi, vdec, *a, ai, adec);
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

    drain_decoders(v, a, s, info);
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
    const char *missing = missing_stream(*v, vi, vdec, *a, ai, adec);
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

    drain_decoders(v, a, s, info);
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
