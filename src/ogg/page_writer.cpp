// SPDX-License-Identifier: GPL-2.0-or-later
// Writing pages to the output, drawing serial numbers, and queues of pages waiting to be written.
#include "ogg/page_writer.h"

#include <assert.h>
#include <stdio_ext.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ogg/oggmux.h"
#include "ogg/seek_index.h"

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

// What a write failure needs to finish the file: where the pages written end, and the last page
// of each logical stream. The file can be cut only where each stream's last page completes a
// packet (an end-of-stream page must), so those records are also kept as of the last such place.
struct stream_end {
    int serial;
    int64_t offset;
    int64_t granulepos;
    uint32_t length;
    uint32_t crc;
    unsigned char flags;
    bool open;  // no packet ends on the page
};
int64_t output_end;
std::vector<stream_end> stream_ends;
int open_streams;
int64_t cut_end;  // where the file can be cut, with the streams' last pages there
std::vector<stream_end> cut_ends;
bool finishing;  // a write failed and the file is being finished
// Fills the keyframe index of the file cut back; the Skeleton writer above sets it.
int (*index_writer)(mux_info *info);

void note_page(const ogg_page &og, int64_t offset) {
    const int64_t end = offset + og.header_len + og.body_len;
    if (offset < 0 || end <= output_end) return;  // a page rewritten in place
    output_end = end;
    const int serial = ogg_page_serialno(&og);
    stream_end *s = nullptr;
    for (stream_end &e : stream_ends)
        if (e.serial == serial) s = &e;
    if (!s)
        s = &stream_ends.emplace_back();
    else if (s->open)
        --open_streams;
    const unsigned char *h = og.header;
    *s = {serial,
          offset,
          ogg_page_granulepos(&og),
          static_cast<uint32_t>(og.header_len + og.body_len),
          static_cast<uint32_t>(h[22] | h[23] << 8 | h[24] << 16 |
                                static_cast<uint32_t>(h[25]) << 24),
          h[5],
          ogg_page_packets(&og) == 0};
    if (s->open) ++open_streams;
    if (open_streams == 0) {
        cut_end = end;
        cut_ends = stream_ends;  // a few entries, their room reused
    }
}

// The Ogg checksum (polynomial 0x04c11db7, no reflection, zero start) of a page whose bytes are
// all zero but byte 5, which is `flags`. The checksum is linear, so this is what setting those
// flag bits changes in a page's checksum.
uint32_t flag_checksum(unsigned char flags, uint32_t length) {
    uint32_t crc = 0;
    for (uint32_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint32_t>(i == 5 ? flags : 0) << 24;
        for (int b = 0; b < 8; ++b) crc = crc & 0x80000000u ? crc << 1 ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

// Marks the last page of every stream that has not ended as its end-of-stream page, in place.
bool mark_stream_ends(int fd) {
    for (const stream_end &e : cut_ends) {
        if (e.flags & 0x04) continue;
        const unsigned char flags = e.flags | 0x04;
        const uint32_t crc = e.crc ^ flag_checksum(0x04, e.length);
        const unsigned char bytes[4] = {
            static_cast<unsigned char>(crc), static_cast<unsigned char>(crc >> 8),
            static_cast<unsigned char>(crc >> 16), static_cast<unsigned char>(crc >> 24)};
        if (pwrite(fd, &flags, 1, e.offset + 5) != 1 || pwrite(fd, bytes, 4, e.offset + 22) != 4)
            return false;
    }
    return true;
}

// The last time of a stream's data left in the file, in ms; -1 when none of it is.
int64_t end_ms(int serial, double (*seconds)(mux_info *, int64_t), mux_info *info) {
    for (const stream_end &e : cut_ends)
        if (e.serial == serial && e.granulepos > 0)
            return static_cast<int64_t>(seconds(info, e.granulepos) * 1000.0);
    return -1;
}

// After the file was cut back: the Skeleton's end times and the keypoints cover what is left.
void forget_pages_from(seek_index *index, int64_t offset) {
    while (index->pages_num > 0 && index->pages[index->pages_num - 1].offset >= offset)
        --index->pages_num;
}

// Drops the data pages past the cut from the stores; true when some are left.
bool keep_pages_before_cut(mux_info *info) {
    bool left = false;
    auto keep = [&](seek_index *index) {
        forget_pages_from(index, cut_end);
        left |= index->pages_num > 0;
    };
    if (!info->audio_only) keep(&info->theora_index);
    if (!info->video_only) keep(&info->vorbis_index);
    for (int i = 0; i < info->n_kate_streams; ++i) keep(&info->kate_streams[i].index);
    return left;
}

void finish_index(mux_info *info) {
    if (!info->with_seek_index || info->indexing_complete || info->content_offset <= 0) return;
    if (!info->audio_only) {
        const int64_t t = end_ms(
            info->to.serialno, [](mux_info *i, int64_t gp) { return th_granule_time(i->td, gp); },
            info);
        if (t >= 0 && t < info->theora_index.end_time) info->theora_index.end_time = t;
    }
    if (!info->video_only) {
        const int64_t t = end_ms(
            info->vo.serialno,
            [](mux_info *i, int64_t gp) { return vorbis_granule_time(&i->vd, gp); }, info);
        if (t >= 0 && t < info->vorbis_index.end_time) info->vorbis_index.end_time = t;
    }
    info->quiet = 1;  // the failure is the one line to print
    if (index_writer) index_writer(info);
    fflush(info->outfile);
}

// The output as messages name it.
std::string output_name(const mux_info *info) {
    if (!info->outname || strcmp(info->outname, "/dev/stdout") == 0) return "standard output";
    return std::string("`") + info->outname + "'";
}

}  // namespace

void oggmux_set_index_writer(int (*write_index)(mux_info *info)) {
    index_writer = write_index;
}

void oggmux_reset_output() {
    output_end = cut_end = 0;
    stream_ends.clear();
    cut_ends.clear();
    open_streams = 0;
}

void output_failed(mux_info *info, const char *what) {
    const int err = errno;
    if (finishing) return;
    finishing = true;
    const bool console = !info->quiet && !info->frontend;  // a progress line to end first
    // A stream that failed to close is gone: nothing is left to cut.
    if (FILE *f = info->outfile) {
        // What the file refused must not follow at exit, after the cut.
        __fpurge(f);
        struct stat st;
        const int fd = fileno(f);
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, cut_end) == 0) {
            // Headers alone are no conversion: the run then removes the file.
            if (!keep_pages_before_cut(info))
                info->video_bytesout = info->audio_bytesout = info->kate_bytesout = 0;
            if (mark_stream_ends(fd)) finish_index(info);
        }
    }
    fprintf(stderr, "%s%s (%s: %s)\n", console ? "\n" : "", what, output_name(info).c_str(),
            strerror(err));
    exit(1);
}

bool put_page(mux_info *info, const ogg_page &og, const char *header_msg, const char *body_msg,
              int64_t *offset) {
    FILE *f = info->outfile;
    *offset = ftello(f);
    const char *failed = nullptr;
    if (fwrite(og.header, 1, static_cast<size_t>(og.header_len), f) <
        static_cast<size_t>(og.header_len))
        failed = header_msg;
    else if (fwrite(og.body, 1, static_cast<size_t>(og.body_len), f) <
                 static_cast<size_t>(og.body_len) ||
             fflush(f) != 0)
        failed = body_msg;
    if (failed) {
        output_failed(info, failed);
        return false;
    }
    note_page(og, *offset);
    return true;
}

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

void write_page(mux_info *info, ogg_page *page) {
    OGGMUX_ASSERT(page->header_len > 0);
    int64_t offset;
    if (!put_page(info, *page, "FAILURE: Failed to write page header to disk!",
                  "FAILURE: Failed to write page body to disk!", &offset))
        return;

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

namespace {

// Grows a buffer that must hold `need` bytes, at least doubling it so that bytes move rarely.
void reserve_bytes(unsigned char **bytes, size_t *capacity, size_t need) {
    if (need <= *capacity) return;
    const size_t wanted = need > 2 * *capacity ? need : 2 * *capacity;
    auto *grown = static_cast<unsigned char *>(realloc(*bytes, wanted));
    if (!grown) fatal("Out of memory.\n");
    *bytes = grown;
    *capacity = wanted;
}

}  // namespace

void page_queue_push(page_queue *q, const ogg_page &og) {
    const size_t n = static_cast<size_t>(og.header_len + og.body_len);
    // Written bytes at the front are reclaimed once they are no fewer than those still waiting,
    // so a queue that never empties does not grow without end and each byte moves rarely.
    if (q->len + n > q->capacity && q->pos > 0 && q->pos >= q->len - q->pos) {
        memmove(q->bytes, q->bytes + q->pos, q->len - q->pos);
        q->len -= q->pos;
        q->pos = 0;
    }
    reserve_bytes(&q->bytes, &q->capacity, q->len + n);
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
    reserve_bytes(&q->bytes, &q->capacity, q->len + n);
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
