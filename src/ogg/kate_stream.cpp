// SPDX-License-Identifier: GPL-2.0-or-later
// Kate streams of the multiplexer: encoder set-up, header pages, text and end packets, and the
// times each packet contributes to the stream's keyframe index.
#include <cmath>
#include <cstdlib>

#include "ogg/kate_stream.h"

#include "ogg/page_writer.h"

namespace {

// Start time of the last event each stream's encoder accepted. libkate refuses an event that
// starts before the previous one, and the refused event stays among its active events, so every
// later event up to that one's end is refused too; such an event is therefore never handed to it.
float *last_start;

// Wraps a libkate packet into an Ogg packet the way libkate's Ogg wrapper does: the Ogg packet
// takes over the packet's memory (ogg_packet_clear releases it), the first header opens the
// stream, header packets have granule position 0.
ogg_packet wrap_packet(oggmux_kate_stream *ks, const kate_packet &kp, bool header, bool e_o_s) {
    ogg_packet op;
    op.packet = static_cast<unsigned char *>(kp.data);
    op.bytes = static_cast<long>(kp.nbytes);
    op.b_o_s = ks->ko.packetno == 0;
    op.e_o_s = e_o_s;
    op.granulepos = header ? 0 : kate_encode_get_granule(&ks->k);
    op.packetno = ks->ko.packetno;
    return op;
}

// Each packet has a page of its own, timed by its event's start, so that it goes out ahead of
// the audio and video of that time however many events arrive together.
void submit(mux_info *info, oggmux_kate_stream *ks, ogg_packet *op) {
    ogg_stream_packetin(&ks->ko, op);
    ogg_packet_clear(op);
    info->k_pkg++;
    ogg_page og;
    while (ogg_stream_flush(&ks->ko, &og) > 0) page_queue_push(&ks->pages, og);
}

// Records one packet for the index; ranges are made contiguous, each packet beginning where the
// previous one ended.
void record_kate_packet(oggmux_kate_stream *ks, const ogg_packet &op, int64_t start, int64_t end) {
    const int64_t from = ks->last_end_time >= 0 ? ks->last_end_time : start;
    seek_index_add_packet(&ks->index, static_cast<int>(op.packetno), from, end, 1);
    ks->last_end_time = end;
}

int64_t event_ms(double t) {
    return static_cast<int64_t>(static_cast<int32_t>(t * 1000 + 0.5));
}

}  // namespace

void oggmux_setup_kate_streams(mux_info *info, int count) {
    info->n_kate_streams = 0;
    info->kate_streams = nullptr;
    free(last_start);
    last_start = nullptr;
    if (count <= 0) return;
    info->kate_streams = static_cast<oggmux_kate_stream *>(
        calloc(static_cast<size_t>(count), sizeof(oggmux_kate_stream)));
    last_start = static_cast<float *>(calloc(static_cast<size_t>(count), sizeof(float)));
    if (!info->kate_streams || !last_start) fatal("Out of memory.\n");
    info->n_kate_streams = count;
    for (int i = 0; i < count; ++i) {
        oggmux_kate_stream *ks = &info->kate_streams[i];
        ks->pages = page_queue{};
        ks->katetime = 0.0;
        ks->last_end_time = -1;
        last_start[i] = -1.0f;
    }
}

void oggmux_kate_setup(mux_info *info) {
    for (int i = 0; i < info->n_kate_streams; ++i) {
        oggmux_kate_stream *ks = &info->kate_streams[i];
        ogg_stream_init(&ks->ko, oggmux_next_serial());
        int r = kate_encode_init(&ks->k, &ks->ki);
        if (r < 0) {
            fprintf(stderr, "kate_encode_init: %d\n", r);
            exit(1);
        }
        r = kate_comment_init(&ks->kc);
        if (r < 0) {
            fprintf(stderr, "kate_comment_init: %d\n", r);
            exit(1);
        }
        kate_comment_add_tag(&ks->kc, "ENCODER", OGVMILL_ENCODER);
        seek_index_init(&ks->index, info->index_interval);
    }
}

void oggmux_kate_headers(mux_info *info) {
    for (int i = 0; i < info->n_kate_streams; ++i) {
        oggmux_kate_stream *ks = &info->kate_streams[i];
        for (;;) {
            kate_packet kp;
            const int r = kate_encode_headers(&ks->k, &ks->kc, &kp);
            if (r == 1) break;
            if (r < 0) {
                fprintf(stderr, "kate_encode_headers: %d\n", r);
                exit(1);
            }
            ogg_packet op = wrap_packet(ks, kp, true, false);
            // Header packets stay out of k_pkg: they leave through the header flush.
            ogg_stream_packetin(&ks->ko, &op);
            ogg_packet_clear(&op);
        }
        ogg_page og;
        if (ogg_stream_pageout(&ks->ko, &og) != 1) fatal("Internal Ogg library error.\n");
        write_page(info, &og);
    }
}

void oggmux_kate_clear(mux_info *info) {
    for (int i = 0; i < info->n_kate_streams; ++i) {
        oggmux_kate_stream *ks = &info->kate_streams[i];
        ogg_stream_clear(&ks->ko);
        kate_comment_clear(&ks->kc);
        kate_info_clear(&ks->ki);
        kate_clear(&ks->k);
        seek_index_clear(&ks->index);
    }
    free(last_start);
    last_start = nullptr;
}

void oggmux_add_kate_text(mux_info *info, int idx, double t0, double t1, const char *text,
                          size_t len, bool markup) {
    oggmux_kate_stream *ks = &info->kate_streams[idx];
    const float start = static_cast<float>(t0);
    kate_packet kp;
    int r = KATE_E_BAD_GRANULE;
    if (start >= last_start[idx]) {
        // The markup type is an override of this one event; plain events carry none.
        if (markup) kate_encode_set_markup_type(&ks->k, kate_markup_simple);
        r = kate_encode_text(&ks->k, start, static_cast<float>(t1), text, len, &kp);
    }
    if (r < 0) {
        fprintf(stderr, "Failed to encode kate data packet (%f --> %f, [%s]): %d\n", t0, t1, text,
                r);
        return;
    }
    last_start[idx] = start;
    ogg_packet op = wrap_packet(ks, kp, false, false);
    if (info->with_seek_index && info->passno != 1)
        record_kate_packet(ks, op, event_ms(t0), event_ms(t1));
    submit(info, ks, &op);
}

void oggmux_add_kate_end_packet(mux_info *info, int idx, double t) {
    oggmux_kate_stream *ks = &info->kate_streams[idx];
    float end = static_cast<float>(t);
    kate_packet kp;
    int r = kate_encode_finish(&ks->k, end, &kp);
    if (r == KATE_E_BAD_GRANULE) {
        // The last event starts after the given time (events go to the encoder up to a second
        // ahead): end the stream where that event ends instead, so that it still ends.
        r = kate_encode_finish(&ks->k, -1.0f, &kp);
        if (r >= 0) end = kate_granule_time(&ks->ki, kate_encode_get_granule(&ks->k));
    }
    if (r < 0) {
        fprintf(stderr, "Failed to encode kate end packet at %f: %d\n", t, r);
        return;
    }
    ogg_packet op = wrap_packet(ks, kp, false, true);
    if (info->with_seek_index && info->passno != 1) {
        const int64_t ms = static_cast<int64_t>(std::floor(static_cast<double>(end) * 1000 + 0.5));
        record_kate_packet(ks, op, ms, ms);
    }
    submit(info, ks, &op);
}
