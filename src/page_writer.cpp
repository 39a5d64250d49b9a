// SPDX-License-Identifier: GPL-2.0-or-later
// Writing pages to the output, drawing serial numbers, and queues of pages waiting to be written.
#include "page_writer.h"

#include <assert.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "oggmux.h"

namespace {

// Serial numbers drawn in this pass; a repeated draw is drawn again, since two logical streams
// with one serial number make an invalid file.
constexpr int MAX_SERIALS = 1024;
int used_serials[MAX_SERIALS];
int n_used_serials;

// Runs started in the same second must not share serial numbers, or their files cannot be chained
// or merged: the generator is seeded once per run from the system's entropy, the clock and the
// process id.
std::mt19937 &serial_generator() {
    static std::mt19937 gen = [] {
        uint32_t entropy[4] = {};
        if (getrandom(entropy, sizeof entropy, GRND_NONBLOCK) != sizeof entropy) {
            try {
                std::random_device device;
                for (uint32_t &e : entropy) e ^= device();
            } catch (...) {
                // The clock and the process id still tell runs apart.
            }
        }
        const auto now = std::chrono::system_clock::now().time_since_epoch().count();
        std::seed_seq seq{entropy[0],
                          entropy[1],
                          entropy[2],
                          entropy[3],
                          static_cast<uint32_t>(now),
                          static_cast<uint32_t>(static_cast<uint64_t>(now) >> 32),
                          static_cast<uint32_t>(getpid())};
        return std::mt19937(seq);
    }();
    return gen;
}

}  // namespace

void fatal(const char *msg) {
    fputs(msg, stderr);
    exit(1);
}

void oggmux_reset_serials() {
    n_used_serials = 0;
}

int oggmux_next_serial() {
    for (;;) {
        // Non-negative, as the serial numbers of the C library's generator were.
        const int s = static_cast<int>(serial_generator()() >> 1);
        bool used = false;
        for (int i = 0; i < n_used_serials; ++i) used |= used_serials[i] == s;
        if (used) continue;
        if (n_used_serials < MAX_SERIALS) used_serials[n_used_serials++] = s;
        return s;
    }
}

void write_page(oggmux_info *info, ogg_page *page) {
    OGGMUX_ASSERT(page->header_len > 0);
    if (fwrite(page->header, 1, page->header_len, info->outfile) <
        static_cast<size_t>(page->header_len))
        fatal("FAILURE: Failed to write page header to disk!\n");
    if (fwrite(page->body, 1, page->body_len, info->outfile) < static_cast<size_t>(page->body_len))
        fatal("FAILURE: Failed to write page body to disk!\n");

    if (info->output_seekable == MAYBE_SEEKABLE) {
        const int64_t here = ftello(info->outfile);
        if (here == -1 || fseeko(info->outfile, 0, SEEK_SET) != 0) {
            info->output_seekable = 0;
        } else {
            info->output_seekable = 1;
            if (fseeko(info->outfile, here, SEEK_SET) != 0)
                fatal("ERROR: failed to seek in seekable output file!?!\n");
        }
    }
    OGGMUX_ASSERT(info->output_seekable != MAYBE_SEEKABLE);
}

void page_queue_push(page_queue *q, const ogg_page &og) {
    const size_t n = static_cast<size_t>(og.header_len + og.body_len);
    // Written bytes at the front are reclaimed once they are no fewer than those still waiting,
    // so a queue that never empties does not grow without end and each byte moves rarely.
    if (q->len + n > q->capacity && q->pos > 0 && q->pos >= q->len - q->pos) {
        memmove(q->bytes, q->bytes + q->pos, q->len - q->pos);
        q->len -= q->pos;
        q->pos = 0;
    }
    if (q->len + n > q->capacity) {
        const size_t wanted = q->len + n > 2 * q->capacity ? q->len + n : 2 * q->capacity;
        auto *grown = static_cast<unsigned char *>(realloc(q->bytes, wanted));
        if (!grown) fatal("Out of memory.\n");
        q->bytes = grown;
        q->capacity = wanted;
    }
    memcpy(q->bytes + q->len, og.header, static_cast<size_t>(og.header_len));
    memcpy(q->bytes + q->len + og.header_len, og.body, static_cast<size_t>(og.body_len));
    q->len += n;
}

bool page_queue_front(const page_queue &q, ogg_page *og) {
    if (q.pos == q.len) return false;
    unsigned char *p = q.bytes + q.pos;
    og->header = p;
    og->header_len = 27 + p[26];
    og->body = p + og->header_len;
    og->body_len = 0;
    for (int i = 0; i < p[26]; ++i) og->body_len += p[27 + i];
    return true;
}

void page_queue_pop(page_queue *q) {
    ogg_page og;
    const bool held = page_queue_front(*q, &og);
    OGGMUX_ASSERT(held);
    q->pos += static_cast<size_t>(og.header_len + og.body_len);
    if (q->pos == q->len) q->pos = q->len = 0;
}

void page_queue_free(page_queue *q) {
    free(q->bytes);
    *q = page_queue{};
}

void packet_queue_push(packet_queue *q, const ogg_packet &op, int block) {
    const size_t n = static_cast<size_t>(op.bytes);
    // As with pages: the bytes and records of packets gone are reclaimed before growing.
    if (q->first > 0 && (q->len + n > q->capacity || q->count == q->slots)) {
        const size_t from = q->first < q->count ? q->packets[q->first].offset : q->len;
        memmove(q->bytes, q->bytes + from, q->len - from);
        q->len -= from;
        memmove(q->packets, q->packets + q->first, (q->count - q->first) * sizeof *q->packets);
        q->count -= q->first;
        q->first = 0;
        for (size_t i = 0; i < q->count; ++i) q->packets[i].offset -= from;
    }
    if (q->len + n > q->capacity) {
        const size_t wanted = q->len + n > 2 * q->capacity ? q->len + n : 2 * q->capacity;
        auto *grown = static_cast<unsigned char *>(realloc(q->bytes, wanted));
        if (!grown) fatal("Out of memory.\n");
        q->bytes = grown;
        q->capacity = wanted;
    }
    if (q->count == q->slots) {
        const size_t wanted = q->slots ? 2 * q->slots : 64;
        auto *grown = static_cast<held_packet *>(realloc(q->packets, wanted * sizeof *q->packets));
        if (!grown) fatal("Out of memory.\n");
        q->packets = grown;
        q->slots = wanted;
    }
    if (n > 0) memcpy(q->bytes + q->len, op.packet, n);
    q->packets[q->count++] = {q->len,      op.bytes, op.granulepos,
                              op.packetno, block,    static_cast<int>(op.e_o_s)};
    q->len += n;
}

held_packet *packet_queue_front(const packet_queue &q, ogg_packet *op) {
    if (q.first == q.count) return nullptr;
    held_packet *h = q.packets + q.first;
    op->packet = q.bytes + h->offset;
    op->bytes = h->bytes;
    op->b_o_s = 0;
    op->e_o_s = h->e_o_s;
    op->granulepos = h->granulepos;
    op->packetno = h->packetno;
    return h;
}

void packet_queue_pop(packet_queue *q) {
    OGGMUX_ASSERT(q->first < q->count);
    if (++q->first == q->count) packet_queue_clear(q);
}

void packet_queue_clear(packet_queue *q) {
    q->first = q->count = q->len = 0;
}

void packet_queue_free(packet_queue *q) {
    free(q->bytes);
    free(q->packets);
    *q = packet_queue{};
}
