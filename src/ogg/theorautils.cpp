// SPDX-License-Identifier: GPL-2.0-or-later
// The Ogg multiplexer: takes the encoders' packets and subtitle events, cuts them into pages and
// writes the pages in time order.
#include "ogg/theorautils.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/ffmpeg.h"
#include "ogg/progress.h"
#include "ogg/seek_index.h"
#include "ogg/skeleton.h"

namespace {

int kbps(int64_t bytes, double seconds) {
    const double rate = std::nearbyint(bytes * 8 / seconds * 0.001);
    if (!std::isfinite(rate) || rate < 0 || rate > 2147483647.0) return 0;
    return static_cast<int>(rate);
}

// Writes the first page of a stream's queue; shared by the video, audio and Kate writers.
struct slot_write {
    page_queue *pages;
    int64_t *bytesout;
    int *pkg;
    seek_index *index;
    const char *short_write_message;
};

// Writes one page of a stream and books it; false only while a failed write finishes the file.
bool write_stream_page(mux_info *info, const slot_write &w, const ogg_page &og) {
    // A page the output refuses ends the run, so only pages in the file reach the index.
    int64_t offset;
    if (!put_page(info, og, w.short_write_message, w.short_write_message, &offset)) return false;
    *w.bytesout += og.header_len + og.body_len;
    *w.pkg -= ogg_page_packets(&og);
    if (seek_index_add_page(w.index, offset, packets_starting_on_page(og.header)) != 0)
        fatal("Out of memory.\n");
    return true;
}

// Writes the first page of a stream's queue; returns its length.
int64_t write_slot_page(mux_info *info, const slot_write &w) {
    ogg_page og;
    const bool held = page_queue_front(*w.pages, &og);
    OGGMUX_ASSERT(held);
    if (!write_stream_page(info, w, og)) return 0;
    page_queue_pop(w.pages);
    return og.header_len + og.body_len;
}

// An audio page may hold up to a second of sound, and a second of pictures at a high bitrate is
// more than a reader that streams queues while it waits for the sound of that second (GStreamer's
// playbin then never starts). So the bytes of other streams' pages between two audio pages are
// bounded as well: when a video page would pass the bound, the held audio page is split first and
// the packets of it that end before the video page go out on a page of their own. Like the order
// of pages, this depends on the packets alone.
constexpr int64_t MAX_BYTES_BETWEEN_AUDIO_PAGES = 1 << 20;

// Granule positions of the audio packets in the stream that no written page completes yet, in
// packet order.
struct granule_list {
    std::vector<int64_t> v;
    size_t head = 0;

    void clear() {
        v.clear();
        head = 0;
    }
    void push(int64_t g) {
        // Written entries go once they are as many as those still waiting.
        if (head > 0 && head >= v.size() - head) {
            v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
        v.push_back(g);
    }
    void pop(size_t n) { head = std::min(v.size(), head + n); }
    size_t size() const { return v.size() - head; }
    int64_t operator[](size_t i) const { return v[head + i]; }
};
granule_list audio_granules;
int64_t bytes_since_audio_page;  // of other streams' pages written since the last audio page
double last_page_time;           // the latest time of a page written so far

slot_write audio_slot(mux_info *info) {
    return {&info->audio_pages, &info->audio_bytesout, &info->a_pkg, &info->vorbis_index,
            "error writing audio page"};
}

void put_le64(unsigned char *p, int64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(static_cast<uint64_t>(v) >> 8 * i);
}

// Splits the held audio page after its last packet that ends by `by` (seconds), and not before
// the page written last, so that pages stay in time order; writes the first part, the rest
// staying held in its place. False when no packet ends in that span short of the page's end.
bool write_audio_part(mux_info *info, double by) {
    ogg_page og;
    if (!page_queue_front(info->audio_pages, &og)) return false;
    const int segments = og.header[26];
    const unsigned char *lacing = og.header + 27;
    const int completed = ogg_page_packets(&og);
    if (completed == 0) return false;
    // The page's packets are the first ones listed; a list longer than that still holds pages
    // that never reached the file.
    while (audio_granules.size() > static_cast<size_t>(completed) &&
           audio_granules[static_cast<size_t>(completed) - 1] != ogg_page_granulepos(&og))
        audio_granules.pop(1);
    if (audio_granules.size() < static_cast<size_t>(completed)) return false;

    int cut = 0, packets = 0;  // segments and completed packets of the first part
    long body = 0;
    int64_t granule = -1;
    long acc = 0;
    for (int i = 0, done = 0; i < segments - 1; ++i) {
        acc += lacing[i];
        if (lacing[i] == 255) continue;
        const int64_t gp = audio_granules[static_cast<size_t>(done++)];
        const double t = vorbis_granule_time(&info->vd, gp);
        if (t > by) break;
        if (t < last_page_time) continue;
        cut = i + 1;
        packets = done;
        body = acc;
        granule = gp;
    }
    if (cut == 0) return false;

    unsigned char first_header[27 + 255], rest_header[27 + 255];
    memcpy(first_header, og.header, 27);
    first_header[5] = og.header[5] & 0x01;  // continued; the end of the stream stays with the rest
    put_le64(first_header + 6, granule);
    first_header[26] = static_cast<unsigned char>(cut);
    memcpy(first_header + 27, lacing, static_cast<size_t>(cut));
    ogg_page first{first_header, 27 + cut, og.body, body};
    ogg_page_checksum_set(&first);

    const int rest_segments = segments - cut;
    memcpy(rest_header, og.header, 27);
    rest_header[5] = og.header[5] & 0x04;
    if (packets == completed) put_le64(rest_header + 6, -1);  // no packet ends on it
    const uint32_t sequence = static_cast<uint32_t>(ogg_page_pageno(&og)) + 1;
    for (int i = 0; i < 4; ++i) rest_header[18 + i] = static_cast<unsigned char>(sequence >> 8 * i);
    rest_header[26] = static_cast<unsigned char>(rest_segments);
    memcpy(rest_header + 27, lacing + cut, static_cast<size_t>(rest_segments));

    if (!write_stream_page(info, audio_slot(info), first)) return false;
    audio_granules.pop(static_cast<size_t>(packets));
    bytes_since_audio_page = 0;
    last_page_time = vorbis_granule_time(&info->vd, granule);
    info->akbps = kbps(info->audio_bytesout, last_page_time);

    // The rest's header goes right before its body, over bytes of the part just written.
    page_queue *q = &info->audio_pages;
    const size_t rest_header_len = 27 + static_cast<size_t>(rest_segments);
    const size_t rest_at = static_cast<size_t>(og.body + body - q->bytes) - rest_header_len;
    memcpy(q->bytes + rest_at, rest_header, rest_header_len);
    q->pos = rest_at;
    // Every later page, those still in the stream too, moves one place on in the sequence.
    for (size_t at = q->pos; at < q->len;) {
        ogg_page p;
        page_queue q_at = *q;
        q_at.pos = at;
        page_queue_front(q_at, &p);
        if (at != q->pos) {
            const uint32_t n = static_cast<uint32_t>(ogg_page_pageno(&p)) + 1;
            for (int i = 0; i < 4; ++i) p.header[18 + i] = static_cast<unsigned char>(n >> 8 * i);
        }
        ogg_page_checksum_set(&p);
        at += static_cast<size_t>(p.header_len + p.body_len);
    }
    info->vo.pageno++;
    return true;
}

void write_video_page(mux_info *info) {
    bytes_since_audio_page +=
        write_slot_page(info, {&info->video_pages, &info->video_bytesout, &info->v_pkg,
                               &info->theora_index, "error writing video page"});
    last_page_time = std::max(last_page_time, info->videotime);
    info->vkbps = kbps(info->video_bytesout, info->videotime);
    print_stats(info, info->videotime);
}

void write_audio_page(mux_info *info) {
    ogg_page og;
    if (page_queue_front(info->audio_pages, &og))
        audio_granules.pop(static_cast<size_t>(ogg_page_packets(&og)));
    write_slot_page(info, audio_slot(info));
    bytes_since_audio_page = 0;
    last_page_time = std::max(last_page_time, info->audiotime);
    info->akbps = kbps(info->audio_bytesout, info->audiotime);
    print_stats(info, info->audiotime);
}

void write_kate_page(mux_info *info, int idx) {
    oggmux_kate_stream *ks = &info->kate_streams[idx];
    bytes_since_audio_page += write_slot_page(info, {&ks->pages, &info->kate_bytesout, &info->k_pkg,
                                                     &ks->index, "error writing kate page"});
    last_page_time = std::max(last_page_time, ks->katetime);
}

// Takes exactly one page with ogg_stream_pageout and writes it: the BOS page of a stream.
void write_bos_page(mux_info *info, ogg_stream_state *os) {
    ogg_page og;
    if (ogg_stream_pageout(os, &og) != 1) fatal("Internal Ogg library error.\n");
    write_page(info, &og);
}

void flush_stream_headers(mux_info *info, ogg_stream_state *os) {
    ogg_page og;
    int r;
    while ((r = ogg_stream_flush(os, &og)) > 0) write_page(info, &og);
    if (r < 0) fatal("Internal Ogg library error.\n");
}

// Queues every page the stream gives: all pending packets when forced, else the pages the
// library's fill rule cuts (about 4 kB of at least four packets, 255 segments, or the stream's
// end). `units` turns a granule position into the stream's time units.
template <typename Units>
void cut_pages(ogg_stream_state *os, page_queue *q, page_cut *cut, bool force, Units units) {
    ogg_page og;
    while ((force ? ogg_stream_flush(os, &og) : ogg_stream_pageout(os, &og)) > 0) {
        page_queue_push(q, og);
        const int64_t gp = ogg_page_granulepos(&og);
        if (gp != -1) cut->from = units(gp);
    }
}

// Every audio and video data packet enters its stream here. The packets waiting in the stream go
// onto a page of their own first when this one would stretch their page over more than a second
// of the stream's time: a reader that streams then never has to hold more than about a second of
// one stream to reach the time of another.
template <typename Units>
void stream_packet_in(ogg_stream_state *os, page_queue *q, page_cut *cut, ogg_packet *op,
                      Units units) {
    const int64_t at = units(op->granulepos);
    if (cut->from < 0)
        cut->from = at;
    else if (os->lacing_fill > 0 && (at - cut->from) * cut->second_den > cut->second_num)
        cut_pages(os, q, cut, true, units);
    ogg_stream_packetin(os, op);
    cut_pages(os, q, cut, false, units);
}

void record_theora_packet(mux_info *info, const ogg_packet &op) {
    const int64_t frame = th_granule_frame(info->td, op.granulepos);
    const int32_t den_ms = static_cast<int32_t>(info->ti.fps_denominator * 1000u);
    const int64_t start = frame * den_ms / info->ti.fps_numerator;
    const int64_t end = (frame + 1) * den_ms / info->ti.fps_numerator;
    seek_index_add_packet(&info->theora_index, static_cast<int>(op.packetno), start, end,
                          th_packet_iskeyframe(const_cast<ogg_packet *>(&op)) > 0);
}

void audio_packet_in(mux_info *info, ogg_packet *op, int block) {
    if (info->with_seek_index && info->passno != 1) {
        const int overlap =
            info->prev_vorbis_window == -1 ? 0 : info->prev_vorbis_window / 4 + block / 4;
        const int64_t rate = info->vi.rate;
        const int64_t start = (op->granulepos - overlap) * 1000 / rate;
        const int64_t end = op->granulepos * 1000 / rate;
        seek_index_add_packet(&info->vorbis_index, static_cast<int>(op->packetno), start, end, 1);
    }
    info->prev_vorbis_window = block;
    audio_granules.push(op->granulepos);
    stream_packet_in(&info->vo, &info->audio_pages, &info->audio_cut, op,
                     [](int64_t gp) { return gp; });
    info->a_pkg++;
}

// Moves the waiting Vorbis packets that are due into their stream. After an interruption the
// packet that reaches the video's end is the last: its granule position says where its samples
// stop, so a decoder trims them there.
void release_audio(mux_info *info) {
    ogg_packet op;
    while (const held_packet *h = packet_queue_front(info->held_audio, &op)) {
        const bool last = info->audio_cut_at >= 0 && op.granulepos >= info->audio_cut_at;
        if (!last && op.granulepos > info->audio_due) return;
        if (last) {
            op.granulepos = info->audio_cut_at;
            op.e_o_s = 1;
        }
        audio_packet_in(info, &op, h->block);
        packet_queue_pop(&info->held_audio);
        if (op.e_o_s) {
            packet_queue_clear(&info->held_audio);
            return;
        }
    }
}

// Sound samples up to the end of the picture of Theora packet op.
int64_t samples_to_end_of(const mux_info *info, const ogg_packet &op) {
    const int64_t frames = th_granule_frame(info->td, op.granulepos) + 1;
    return av_rescale(frames, int64_t{info->vi.rate} * info->ti.fps_denominator,
                      info->ti.fps_numerator);
}

}  // namespace

// Every Theora data packet enters its logical stream here. A keyframe has pages of its own:
// ffmpeg's Ogg reader takes the keyframe mark of a packet from the granule position of the page
// it ends, so a keyframe followed by other packets on its page reads as a broken file; and a
// keyframe that begins its page is where the keyframe index can point.
void oggmux_video_packet(mux_info *info, ogg_packet *op) {
    if (info->with_seek_index) record_theora_packet(info, *op);
    const bool key = op->bytes > 0 && th_packet_iskeyframe(op) > 0;
    auto frames = [info](int64_t gp) { return th_granule_frame(info->td, gp); };
    if (key) cut_pages(&info->to, &info->video_pages, &info->video_cut, true, frames);
    stream_packet_in(&info->to, &info->video_pages, &info->video_cut, op, frames);
    info->v_pkg++;
    if (key) cut_pages(&info->to, &info->video_pages, &info->video_cut, true, frames);
    if (info->video_only) return;
    if (!op->e_o_s) {
        info->audio_due = samples_to_end_of(info, *op);
    } else {
        // An interrupted video ends early (at the segments the workers had finished): the sound
        // ends with it. A video that ends by itself leaves the sound to go on.
        if (info->interrupted && *info->interrupted)
            info->audio_cut_at = samples_to_end_of(info, *op);
        info->audio_due = INT64_MAX;
    }
    release_audio(info);
}

// Every Vorbis data packet enters its stream here; `block` is the packet's block size, for the
// time its samples start at in the keyframe index. Packets that end after the video handed over
// so far wait until the video gets there.
void oggmux_audio_packet(mux_info *info, ogg_packet *op, int block) {
    if (info->vo.e_o_s) return;  // the sound already ended where the interrupted picture did
    if (info->held_audio.first == info->held_audio.count && op->granulepos <= info->audio_due &&
        info->audio_cut_at < 0) {
        audio_packet_in(info, op, block);
        return;
    }
    packet_queue_push(&info->held_audio, *op, block);
    release_audio(info);
}

int bit_length(unsigned v) {
    int n = 0;
    for (; v; v >>= 1) ++n;
    return n;
}

void oggmux_defaults(mux_info *info) {
    info->output_seekable = MAYBE_SEEKABLE;
    info->with_skeleton = 1;
    info->with_seek_index = 0;
    info->index_interval = 2000;
    info->theora_index_reserve = -1;
    info->vorbis_index_reserve = -1;
    info->kate_index_reserve = -1;
    info->indexing_complete = 0;
    info->frontend = nullptr;
    info->outname = nullptr;
    info->quiet = 0;
    info->interrupted = nullptr;
    info->with_kate = 0;
    info->video_pages = info->audio_pages = page_queue{};
    info->video_cut = info->audio_cut = page_cut{-1, 1, 1};
    info->held_audio = packet_queue{};
    info->audio_due = INT64_MAX;
    info->audio_cut_at = -1;
    info->audiotime = info->videotime = 0.0;
    info->duration = -1.0;
    info->progress_origin = 0.0;
    info->vkbps = info->akbps = 0;
    info->audio_bytesout = info->video_bytesout = info->kate_bytesout = 0;
    info->time_started = time(nullptr);
    info->v_pkg = info->a_pkg = info->k_pkg = 0;
    info->passno = 0;
    info->split = SPLIT_NONE;
    info->n_kate_streams = 0;
    info->kate_streams = nullptr;
    info->prev_vorbis_window = -1;
    info->content_offset = 0;
}

void oggmux_start(mux_info *info) {
    const bool writing = info->passno != 1;
    oggmux_reset_serials();
    oggmux_reset_output();
    oggmux_set_index_writer(write_seek_index);
    audio_granules.clear();
    bytes_since_audio_page = 0;
    last_page_time = 0.0;

    ogg_stream_init(&info->vo, oggmux_next_serial());
    if (!info->audio_only) {
        ogg_stream_init(&info->to, oggmux_next_serial());
        seek_index_init(&info->theora_index, info->index_interval);
        info->video_cut = {-1, info->ti.fps_numerator, info->ti.fps_denominator};
    }
    if (!info->video_only) {
        seek_index_init(&info->vorbis_index, info->index_interval);
        info->audio_cut = {-1, info->vi.rate, 1};
    }
    packet_queue_clear(&info->held_audio);
    info->audio_due = info->audio_only ? INT64_MAX : 0;
    info->audio_cut_at = -1;
    if (info->with_kate && writing) oggmux_kate_setup(info);

    if (info->with_seek_index && info->duration == -1.0) {
        fprintf(stderr, "WARNING: Can't get duration of media, not indexing.\n");
        info->with_seek_index = 0;
    }

    if (info->with_skeleton && writing) write_skeleton_bos_page(info);
}

void oggmux_video_header(mux_info *info, ogg_packet *op) {
    ogg_stream_packetin(&info->to, op);
    // The first header opens the stream on a page of its own.
    if (op->b_o_s) write_bos_page(info, &info->to);
}

void oggmux_audio_headers(mux_info *info, ogg_packet *id, ogg_packet *comments,
                          ogg_packet *codebooks) {
    ogg_stream_packetin(&info->vo, id);
    write_bos_page(info, &info->vo);
    ogg_stream_packetin(&info->vo, comments);
    ogg_stream_packetin(&info->vo, codebooks);
}

void oggmux_end_headers(mux_info *info) {
    if (info->with_kate) oggmux_kate_headers(info);
    if (info->with_skeleton) write_fisbone_pages(info);
    if (!info->audio_only) flush_stream_headers(info, &info->to);
    if (!info->video_only) flush_stream_headers(info, &info->vo);
    if (info->with_kate)
        for (int i = 0; i < info->n_kate_streams; ++i)
            flush_stream_headers(info, &info->kate_streams[i].ko);
    if (info->with_skeleton) {
        // The index was asked for: a file without it is not what the user wanted.
        if (info->with_seek_index && write_index_placeholders(info) != 0) exit(1);
        write_skeleton_eos_page(info);
    }
}

flush_choice flush_decision(const flush_slots &s, int e_o_s) {
    // A Kate page goes ahead of any audio or video page that is not earlier than it.
    auto kate_or = [&](double t, flush_choice other) {
        return s.kate_full && t >= s.katetime ? WRITE_KATE : other;
    };
    // An empty slot of a stream still running may fill with an earlier page: the others wait.
    const bool video_gone = s.audio_only || (!s.video_full && (s.video_ended || e_o_s >= 2));
    const bool audio_gone = s.video_only || (!s.audio_full && (s.audio_ended || e_o_s >= 2));
    if (s.video_full && (audio_gone || (s.audio_full && s.audiotime >= s.videotime)))
        return kate_or(s.videotime, WRITE_VIDEO);
    if (s.audio_full && (video_gone || s.video_full)) return kate_or(s.audiotime, WRITE_AUDIO);
    if (s.kate_full && video_gone && audio_gone) return WRITE_KATE;
    return WRITE_NONE;
}

void oggmux_flush(mux_info *info, int e_o_s) {
    if (info->passno == 1) {
        print_stats(info, info->videotime);
        return;
    }
    if (e_o_s >= 2 && info->audio_cut_at < 0) {
        // Every packet is in: none waits for video any more.
        info->audio_due = INT64_MAX;
        release_audio(info);
    }
    // The first page of each queue is its stream's slot; a slot's time is that of the newest
    // page in it with a granule position.
    ogg_page og;
    for (;;) {
        const bool video_full = !info->audio_only && page_queue_front(info->video_pages, &og);
        if (video_full && ogg_page_granulepos(&og) > 0)
            info->videotime = th_granule_time(info->td, ogg_page_granulepos(&og));
        const bool audio_full = !info->video_only && page_queue_front(info->audio_pages, &og);
        if (audio_full && ogg_page_granulepos(&og) > 0)
            info->audiotime = vorbis_granule_time(&info->vd, ogg_page_granulepos(&og));

        int kate = -1;
        double katetime = 0.0;
        if (info->with_kate) {
            for (int i = 0; i < info->n_kate_streams; ++i) {
                oggmux_kate_stream *ks = &info->kate_streams[i];
                if (!page_queue_front(ks->pages, &og)) continue;
                if (ogg_page_granulepos(&og) > 0)
                    ks->katetime = kate_granule_time(&ks->ki, ogg_page_granulepos(&og));
                if (kate < 0 || ks->katetime < katetime) {
                    kate = i;
                    katetime = ks->katetime;
                }
            }
        }

        const flush_slots slots{info->audio_only != 0,
                                info->video_only != 0,
                                video_full,
                                audio_full,
                                info->videotime,
                                info->audiotime,
                                kate >= 0,
                                katetime,
                                info->audio_only || info->to.e_o_s != 0,
                                info->video_only || info->vo.e_o_s != 0};
        switch (flush_decision(slots, e_o_s)) {
            case WRITE_VIDEO:
                if (audio_full && page_queue_front(info->video_pages, &og) &&
                    bytes_since_audio_page + og.header_len + og.body_len >
                        MAX_BYTES_BETWEEN_AUDIO_PAGES &&
                    write_audio_part(info, info->videotime))
                    break;
                write_video_page(info);
                break;
            case WRITE_AUDIO:
                write_audio_page(info);
                break;
            case WRITE_KATE:
                write_kate_page(info, kate);
                break;
            case WRITE_NONE:
                return;
        }
    }
}

void oggmux_end(mux_info *info) {
    ogg_stream_clear(&info->vo);
    ogg_stream_clear(&info->to);
    if (info->with_kate && info->passno != 1) oggmux_kate_clear(info);
    if (info->with_skeleton) ogg_stream_clear(&info->so);
    seek_index_clear(&info->theora_index);
    seek_index_clear(&info->vorbis_index);

    if (info->passno != 1 && info->outfile) {
        static const char failure[] = "FAILURE: Failed to write output file to disk!";
        if (fflush(info->outfile) != 0) output_failed(info, failure);
        // A file system may report a lost write only when the file is closed.
        if (info->outfile != stdout) {
            const bool closed = fclose(info->outfile) == 0;
            info->outfile = nullptr;
            if (!closed) output_failed(info, failure);
        }
    }

    page_queue_free(&info->video_pages);
    page_queue_free(&info->audio_pages);
    packet_queue_free(&info->held_audio);
    for (int i = 0; i < info->n_kate_streams; ++i) page_queue_free(&info->kate_streams[i].pages);
    free(info->kate_streams);
    info->kate_streams = nullptr;
    info->n_kate_streams = 0;
}
