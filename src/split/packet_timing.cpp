// SPDX-License-Identifier: GPL-2.0-or-later
#include "split/packet_timing.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

// Containers whose packets come from their index, the same for every reader of the file. (MPEG-TS
// and the like are cut into packets by a parser, and carry their parameters in the stream.)
bool indexed_container(const AVInputFormat *format) {
    return strcmp(format->name, "matroska,webm") == 0 ||
           strcmp(format->name, "mov,mp4,m4a,3gp,3g2,mj2") == 0;
}

void push(packet_timing *t, int64_t pts) {
    t->waiting.push_back(pts);
    std::push_heap(t->waiting.begin(), t->waiting.end(), std::greater<>());
}

int64_t pop(packet_timing *t) {
    std::pop_heap(t->waiting.begin(), t->waiting.end(), std::greater<>());
    const int64_t pts = t->waiting.back();
    t->waiting.pop_back();
    return pts;
}

struct reader {
    AVFormatContext *ctx = nullptr;
    AVCodecParserContext *parser = nullptr;
    AVCodecContext *parsed = nullptr;  // the parser's view of the stream parameters
    AVPacket *pkt = nullptr;
    ~reader() {
        av_packet_free(&pkt);
        av_parser_close(parser);
        avcodec_free_context(&parsed);
        avformat_close_input(&ctx);
    }
};

// Reads every video packet; false at the first that breaks one of the rules.
bool read_packets(packet_timing *t, reader &r, int index, const AVCodecParameters *par,
                  const volatile sig_atomic_t *stop) {
    int64_t first = AV_NOPTS_VALUE, shown = AV_NOPTS_VALUE;
    int format = AV_PIX_FMT_NONE;
    int read = 0;
    while (!*stop && (read = av_read_frame(r.ctx, r.pkt)) >= 0) {
        const AVPacket &p = *r.pkt;
        if (p.stream_index != index) {
            av_packet_unref(r.pkt);
            continue;
        }
        // The decoder gives nothing for pictures before the first keyframe, nor for those shown
        // before it that refer to an earlier group, nor for those an edit list leaves out.
        bool ok = p.pts != AV_NOPTS_VALUE && p.size > 0 &&
                  !(p.flags & (AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_CORRUPT));
        if (ok && first == AV_NOPTS_VALUE) {
            first = p.pts;
            ok = p.flags & AV_PKT_FLAG_KEY;
        }
        ok = ok && p.pts >= first;
        // The parser reads the parameter sets and slice headers, not the pictures: a size or
        // format change midway makes pictures a part could not name, and a field in a packet of
        // its own gives no picture of its own.
        if (ok) {
            uint8_t *out = nullptr;
            int out_size = 0;
            av_parser_parse2(r.parser, r.parsed, &out, &out_size, p.data, p.size, p.pts, p.dts,
                             p.pos);
            if (format == AV_PIX_FMT_NONE) format = r.parser->format;
            // (HEVC codes each field as a picture of its own, and its parser tells no structure.)
            const bool frame = par->codec_id == AV_CODEC_ID_HEVC ||
                               r.parser->picture_structure == AV_PICTURE_STRUCTURE_FRAME;
            ok = r.parser->width == par->width && r.parser->height == par->height &&
                 r.parser->format == format && format != AV_PIX_FMT_NONE && frame;
        }
        if (ok) {
            t->packets.emplace_back(p.pts, p.size);
            push(t, p.pts);
            // Each picture the decoder gives must come after the one before.
            if (static_cast<int>(t->waiting.size()) > t->delay) {
                const int64_t pts = pop(t);
                ok = shown == AV_NOPTS_VALUE || pts > shown;
                shown = pts;
            }
        }
        av_packet_unref(r.pkt);
        if (!ok) return false;
    }
    if (*stop || read != AVERROR_EOF || t->packets.empty()) return false;
    while (!t->waiting.empty()) {
        const int64_t pts = pop(t);
        if (shown != AV_NOPTS_VALUE && pts <= shown) return false;
        shown = pts;
    }
    return true;
}

}  // namespace

bool packet_timing_open(packet_timing *t, const AVFormatContext *ctx, int index, int delay,
                        const volatile sig_atomic_t *stop) {
    const AVStream *st = ctx->streams[index];
    const AVCodecParameters *par = st->codecpar;
    // The check reads the input once more: cheap from a local file, not over a network.
    const char *protocol = avio_find_protocol_name(ctx->url);
    const bool codec = par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC;
    if (!codec || !indexed_container(ctx->iformat) || delay < 0 || !protocol ||
        strcmp(protocol, "file") != 0)
        return false;
    *t = packet_timing{};
    t->delay = delay;
    reader r;
    if (avformat_open_input(&r.ctx, ctx->url, ctx->iformat, nullptr) < 0) return false;
    if (r.ctx->nb_streams != ctx->nb_streams ||
        r.ctx->streams[index]->codecpar->codec_id != par->codec_id)
        return false;
    for (unsigned i = 0; i < r.ctx->nb_streams; ++i)
        if (static_cast<int>(i) != index) r.ctx->streams[i]->discard = AVDISCARD_ALL;
    r.parser = av_parser_init(par->codec_id);
    r.parsed = avcodec_alloc_context3(nullptr);
    r.pkt = av_packet_alloc();
    if (!r.parser || !r.parsed || !r.pkt || avcodec_parameters_to_context(r.parsed, par) < 0)
        return false;
    r.parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;  // the demuxer gives whole pictures
    const bool ok = read_packets(t, r, index, par, stop);
    t->waiting.clear();
    if (!ok) t->packets.clear();
    return ok;
}

bool packet_timing_packet(packet_timing *t, const AVPacket *pkt) {
    if (t->taken == t->packets.size() ||
        t->packets[t->taken] != std::make_pair(pkt->pts, pkt->size))
        return false;
    ++t->taken;
    push(t, pkt->pts);
    return true;
}

int64_t packet_timing_next(packet_timing *t, bool end) {
    if (t->waiting.empty() || (!end && static_cast<int>(t->waiting.size()) <= t->delay))
        return AV_NOPTS_VALUE;
    return pop(t);
}
