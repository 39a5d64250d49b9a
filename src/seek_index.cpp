// SPDX-License-Identifier: GPL-2.0-or-later
// Keypoint store of one output stream.
#include "seek_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "skeleton.h"
#include "oggmux.h"
#include "page_writer.h"

// Gathers possible keypoints for one output stream and turns them into a Skeleton index packet.
// While encoding runs, packets and pages go into two separate growing arrays; choose_keypoints
// joins them at the end by counting how many packets begin on each page. Space comes first: a
// placeholder packet is written and its file position kept in page_location, and write_seek_index
// later overwrites it with a packet of the same size. So a store must be initialised, given its
// placeholder, filled and then written, with packet_size unchanged between the last two writes.
void seek_index_init(seek_index *index, int interval) {
    index->packets = nullptr;
    index->packet_capacity = 0;
    index->packet_num = 0;
    index->interval = interval;
    index->pages = nullptr;
    index->pages_capacity = 0;
    index->pages_num = 0;
    index->max_keypoints = 0;
    index->page_location = 0;
    // The empty range is inverted, so the first packet added sets both ends.
    index->start_time = INT64_MAX;
    index->end_time = INT64_MIN;
    index->packet_size = -1;
}

// The entry counts keep their values, so a cleared store must go through seek_index_init before it
// is filled again.
void seek_index_clear(seek_index *index) {
    free(index->packets);
    free(index->pages);
    index->packets = nullptr;
    index->pages = nullptr;
    index->packet_capacity = 0;
    index->pages_capacity = 0;
}

int grow_array(int *capacity, int needed, size_t entry_size, void **array) {
    // The test is strict and the callers pass their count plus one, so a spare entry is left
    // beyond the one about to be written. From an empty array with needed = 1 the capacity goes 0,
    // 1, 2; the next growths give 4 and 7.
    if (*capacity > needed) return 0;
    int64_t n = *capacity;
    while (n <= needed) n = n * 3 / 2 + 1;
    // The count was computed in 64 bits so that growing it cannot wrap; here both the count and
    // the size in bytes are held to INT_MAX.
    if (n > INT_MAX || static_cast<uint64_t>(n) * entry_size > INT_MAX) return -1;
    void *grown = realloc(*array, static_cast<size_t>(n) * entry_size);
    if (!grown) return -1;
    *array = grown;
    *capacity = static_cast<int>(n);
    return 0;
}

int seek_index_add_packet(seek_index *index, int packet_no, int64_t start, int64_t end,
                          int candidate) {
    // The time range takes in every packet, so this comes before the candidate test.
    if (start < index->start_time) index->start_time = start;
    if (end > index->end_time) index->end_time = end;
    if (!candidate) return 0;
    if (grow_array(&index->packet_capacity, index->packet_num + 1, sizeof(seek_index_packet),
                   reinterpret_cast<void **>(&index->packets)) != 0)
        return -1;
    index->packets[index->packet_num++] = {packet_no, start};
    return 0;
}

// Pages must be added in stream order and without gaps, beginning with the first page after the
// stream's headers: choose_keypoints finds a page's packet numbers only by adding up these counts,
// and a missed page would shift all later ones.
int seek_index_add_page(seek_index *index, int64_t offset, int packets) {
    if (grow_array(&index->pages_capacity, index->pages_num + 1, sizeof(seek_index_page),
                   reinterpret_cast<void **>(&index->pages)) != 0)
        return -1;
    index->pages[index->pages_num++] = {offset, packets};
    return 0;
}

void seek_index_set_max_keypoints(seek_index *index, int n) {
    index->max_keypoints = n;
}

int packets_starting_on_page(const unsigned char *page) {
    // Bit 0 of the flags byte marks a page that opens with the rest of an earlier packet, which
    // does not begin here.
    int count = (page[5] & 1) ? 0 : 1;
    const int segments = page[26];
    // A lacing value below 255 ends a packet, and another begins after it unless it was the last
    // segment, which is why the loop stops one short. Lacing values 255, 10, 20 give 2 on a fresh
    // page and 1 on a continued one.
    for (int i = 0; i < segments - 1; ++i)
        if (page[27 + i] < 255) ++count;
    return count;
}

int bytes_required(int64_t n) {
    int bits = 0;
    for (uint64_t v = static_cast<uint64_t>(n); v; v >>= 1) ++bits;
    // Rounds up to whole 7-bit groups: 127 has 7 bits and takes 1 byte, 128 has 8 and takes 2.
    // Zero has no bits but still takes a byte.
    return bits == 0 ? 1 : (bits + 6) / 7;
}

unsigned char *write_vl_int(unsigned char *p, const unsigned char *end, int64_t n) {
    assert(n >= 0);
    // A partial value would be read as a different number: all of it or nothing.
    if (p >= end || end - p < bytes_required(n)) return p;
    unsigned char *const x = p;
    uint64_t v = static_cast<uint64_t>(n);
    // The body runs at least once, so 0 is written as 0x80. For 300 the low group 0x2c goes first,
    // then the remaining 2 as 0x82.
    do {
        const unsigned char group = v & 0x7f;
        v >>= 7;
        *p++ = v ? group : group | 0x80;
    } while (v);
    assert(x + bytes_required(n) == p);
    return p;
}

int keypoints_for_duration(const seek_index *index, double duration) {
    if (index->interval == 0) return 0;
    // Ten seconds at an interval of 2000 ms give 5 + 2 = 7. The comparisons below are negated so
    // that a NaN is caught too and yields INT_MIN.
    const double n = std::ceil(duration / (index->interval / 1000.0)) + 2;
    // Absurd durations or intervals must not overflow the conversion; the reserve is refused
    // later anyway when it cannot be allocated.
    if (!(n > INT_MIN)) return INT_MIN;
    if (!(n < INT_MAX)) return INT_MAX;
    return static_cast<int>(n);
}

int keypoint_bytes(const seek_index *index, double duration) {
    // The size of the file is not known before it is written: any offset may be a delta. The time
    // delta is at most the whole duration; an interval and a second to spare for a rounded
    // duration and for subtitles, which are queued a second ahead.
    const double span = std::ceil(duration * 1000.0) + std::max<int64_t>(index->interval, 0) + 1000;
    // The cap at 2^62 keeps the conversion in range, and a NaN span counts as 0. For 10 s and an
    // interval of 2000 ms the span is 13000, which takes 2 bytes; with 9 for the offset a keypoint
    // needs 11.
    const int64_t ms = span > 0 ? static_cast<int64_t>(std::fmin(span, 0x1p62)) : 0;
    return bytes_required(INT64_MAX) + bytes_required(ms);
}

int create_index_packet(int packet_size, ogg_packet *op, uint32_t serial, int64_t keypoints) {
    // The upper bound keeps the sum with the header size within an int.
    if (packet_size < 0 || packet_size > INT_MAX - INDEX_HEADER_SIZE) return -1;
    const long size = INDEX_HEADER_SIZE + packet_size;
    auto *p = static_cast<unsigned char *>(malloc(size));
    if (!p) return -1;
    memset(p, 0xff, size);
    // Six bytes take in the terminating zero. The serial follows at 6, the keypoint count at 10
    // and the time denominator at 18, all low byte first; 1000 matches times kept in ms.
    memcpy(p, "index", 6);
    for (int i = 0; i < 4; ++i) p[6 + i] = static_cast<unsigned char>(serial >> (8 * i));
    for (int i = 0; i < 8; ++i) {
        p[10 + i] = static_cast<unsigned char>(static_cast<uint64_t>(keypoints) >> (8 * i));
        p[18 + i] = static_cast<unsigned char>(1000ull >> (8 * i));
    }
    *op = ogg_packet{};
    op->packet = p;
    op->bytes = size;
    op->granulepos = 0;
    return 0;
}

keypoint_choice choose_keypoints(const seek_index *index, int rank, int headers,
                                 seek_keypoint *out) {
    keypoint_choice c{0, 0, 0};
    int pageno = 0;
    int64_t sum = headers - 1;  // number of the last packet that began before page `pageno`
    int last_page = -1;
    int on_page = 0;
    int64_t last_time = -2147483647;
    int64_t prev_offset = 0, prev_time = 0;
    for (int i = 0; i < index->packet_num && c.count < index->max_keypoints; ++i) {
        const seek_index_packet &pk = index->packets[i];
        while (pageno < index->pages_num && sum + index->pages[pageno].packets < pk.packet_no)
            sum += index->pages[pageno++].packets;
        // Only a file cut short by a write error has candidates past its last page.
        if (pageno == index->pages_num) break;
        if (pageno != last_page) {
            on_page = 1;
            last_page = pageno;
        } else {
            ++on_page;
        }
        if (on_page != rank || pk.start_time <= last_time + index->interval) continue;
        const int64_t offset = index->pages[pageno].offset;
        out[c.count] = {offset, pk.start_time};
        c.total += bytes_required(offset - prev_offset) + bytes_required(pk.start_time - prev_time);
        prev_offset = offset;
        prev_time = pk.start_time;
        ++c.count;
        if (c.total <= index->packet_size) c.fitting = c.count;
        last_time = pk.start_time;
    }
    return c;
}

FILE *index_report_stream(const oggmux_info *info) {
    // A front end reads standard output as JSON lines: plain text there would break them.
    if (info->frontend == stdout) return stderr;
    // With "-o -" redirected to a file the output is seekable and gets an index; text on
    // standard output would then land inside the Ogg file.
    struct stat out, std_out;
    // Device and inode together identify a file, even through two descriptors. If either fstat
    // fails, the report goes to standard output.
    if (info->outfile && fstat(fileno(info->outfile), &out) == 0 &&
        fstat(STDOUT_FILENO, &std_out) == 0 && out.st_dev == std_out.st_dev &&
        out.st_ino == std_out.st_ino)
        return stderr;
    return stdout;
}

namespace {

// Queues an index packet on the Skeleton stream, which must hold nothing else, and frees it.
void submit_index_packet(oggmux_info *info, ogg_packet *op) {
    ogg_page og;
    // The call stands outside the assert so that it still runs when asserts are compiled out.
    const int pending = ogg_stream_flush(&info->so, &og);
    assert(pending == 0);
    (void)pending;
    // libogg copies the packet's bytes into the stream, so the buffer can be freed at once.
    ogg_stream_packetin(&info->so, op);
    free(op->packet);
}

}  // namespace

int write_index_placeholder_for_stream(oggmux_info *info, seek_index *index, uint32_t serial) {
    const int n = keypoints_for_duration(index, info->duration);
    if (index->packet_size == -1) {
        // The product is formed in double and capped because it may exceed an int; 7 keypoints of
        // 11 bytes reserve 77. A capped value is then refused by create_index_packet.
        const double worst = static_cast<double>(n) * keypoint_bytes(index, info->duration);
        index->packet_size = static_cast<int>(std::fmin(worst, INT_MAX));
    }
    // A negative reserve (option or interval) leaves room for no keypoint rather than for a
    // packet shorter than its own header.
    if (index->packet_size < 0) index->packet_size = 0;
    ogg_packet op;
    if (create_index_packet(index->packet_size, &op, serial, 0) != 0) {
        fprintf(stderr, "ERROR: Can't allocate %d bytes for keyframe index.\n", index->packet_size);
        return -1;
    }
    seek_index_set_max_keypoints(index, n);
    // Taken before the pages go out, and only after the packet was created: on an earlier failure
    // the location stays as it was, which write_index_pages takes as no placeholder if it is 0.
    index->page_location = ftello(info->outfile);

    submit_index_packet(info, &op);
    ogg_page og;
    int r;
    // Flushing until nothing is left puts even a part-filled page on disk, so the next stream's
    // index starts on a page of its own.
    while ((r = ogg_stream_flush(&info->so, &og)) > 0) {
        assert(index->page_location != 0);
        write_page(info, &og);
    }
    if (r < 0) fatal("Internal Ogg library error.\n");
    return 0;
}

int write_index_placeholders(oggmux_info *info) {
    // A reserve of -1 leaves the size to be worked out from the duration; other values replace the
    // estimate.
    if (info->theora_index_reserve != -1)
        info->theora_index.packet_size = info->theora_index_reserve;
    if (!info->audio_only &&
        write_index_placeholder_for_stream(info, &info->theora_index, info->to.serialno) != 0)
        return -1;
    if (info->vorbis_index_reserve != -1)
        info->vorbis_index.packet_size = info->vorbis_index_reserve;
    if (!info->video_only &&
        write_index_placeholder_for_stream(info, &info->vorbis_index, info->vo.serialno) != 0)
        return -1;
    if (info->with_kate) {
        for (int i = 0; i < info->n_kate_streams; ++i) {
            oggmux_kate_stream *ks = &info->kate_streams[i];
            if (info->kate_index_reserve != -1) ks->index.packet_size = info->kate_index_reserve;
            if (write_index_placeholder_for_stream(info, &ks->index, ks->ko.serialno) != 0)
                return -1;
        }
    }
    return 0;
}

namespace {

// Feeds `so` the packet that is already on disk at the placeholder and drops its pages, so that
// later index pages keep their sequence numbers.
int replay_placeholder(oggmux_info *info, seek_index *index, uint32_t serial) {
    ogg_packet op;
    if (create_index_packet(index->packet_size, &op, serial, 0) != 0) return -1;
    ogg_stream_packetin(&info->so, &op);
    free(op.packet);
    ogg_page og;
    while (ogg_stream_flush(&info->so, &og) > 0) {
    }
    return 0;
}

}  // namespace

int write_index_pages(seek_index *index, const char *name, oggmux_info *info, uint32_t serial,
                      int rank, int headers) {
    // No placeholder was written for this stream (it failed), so there is nothing to fill.
    if (index->page_location <= 0) return -1;
    // The placeholder already announces 0 keypoints, so the file needs no change.
    if (index->max_keypoints <= 0 || index->packet_num <= 0)
        return replay_placeholder(info, index, serial);

    auto *keypoints =
        static_cast<seek_keypoint *>(malloc(sizeof(seek_keypoint) * index->max_keypoints));
    if (!keypoints) {
        fprintf(stderr, "ERROR: malloc failure in rewrite_index_page\n");
        return -1;
    }
    const keypoint_choice c = choose_keypoints(index, rank, headers, keypoints);
    FILE *report = index_report_stream(info);
    // `total` covers the keypoints that did not fit as well, which makes it the reserve to suggest
    // in both messages. With 77 bytes reserved and 50 needed, 27 are reported unused.
    if (c.total > index->packet_size)
        fprintf(report,
                "WARNING: Underestimated space for %s keyframe index, dropped %d keyframes, only "
                "part of the file may be indexed. Rerun with --%s-index-reserve %d to ensure a "
                "complete index, or use OggIndex to re-index.\n",
                name, c.count - c.fitting, name, c.total);
    else if (c.total < index->packet_size && !info->quiet)  // advice, not a fault: -q drops it
        fprintf(report,
                "Allocated %d bytes for %s keyframe index, %d are unused. Rerun with "
                "'--%s-index-reserve %d' to encode with the optimal sized %s index, or use "
                "OggIndex to re-index.\n",
                index->packet_size, name, index->packet_size - c.total, name, c.total, name);

    ogg_packet op;
    // The size must be the placeholder's, so that the new pages cover the same bytes of the file
    // and leave what follows untouched.
    if (create_index_packet(index->packet_size, &op, serial, c.fitting) != 0) {
        free(keypoints);
        return -1;
    }
    unsigned char *p = op.packet + INDEX_HEADER_SIZE;
    const unsigned char *end = op.packet + op.bytes;
    int64_t prev_offset = 0, prev_time = 0;
    // These keypoints were counted as fitting, so write_vl_int has room for each of them; bytes
    // left over keep their 0xff fill.
    for (int i = 0; i < c.fitting; ++i) {
        p = write_vl_int(p, end, keypoints[i].offset - prev_offset);
        p = write_vl_int(p, end, keypoints[i].time - prev_time);
        prev_offset = keypoints[i].offset;
        prev_time = keypoints[i].time;
    }
    free(keypoints);

    submit_index_packet(info, &op);
    ogg_page og;

    if (fseeko(info->outfile, index->page_location, SEEK_SET) != 0) {
        fprintf(stderr, "ERROR: Can't seek output file to write index.!\n");
        return -1;
    }
    while (ogg_stream_pageout(&info->so, &og) > 0) {
        // Bits 0x2 and 0x4 mark a stream's first and last page, and an index page is neither.
        assert(!(og.header[5] & 0x6));
        write_page(info, &og);
    }
    // Fewer segments than a full page holds remain after the loop, so a single flush takes the
    // rest.
    if (ogg_stream_flush(&info->so, &og) > 0) {
        assert(!(og.header[5] & 0x6));
        write_page(info, &og);
    }
    return 0;
}

// Needs a seekable output. Streams are handled in the order write_index_placeholders used, because
// their index pages draw sequence numbers from the one Skeleton stream. After a failure, indexes
// already filled stay and the remaining placeholders still announce no keypoints.
int write_seek_index(oggmux_info *info) {
    assert(info->with_seek_index);
    info->indexing_complete = 1;
    if (rewrite_skeleton_head(info) != 0) return -1;

    if (!info->quiet) fputc('\n', index_report_stream(info));
    if (!info->audio_only &&
        write_index_pages(&info->theora_index, "theora", info, info->to.serialno, 1, 3) != 0)
        return -1;
    // For Vorbis the second candidate beginning on a page is taken, so a page with a single one
    // gives no keypoint.
    if (!info->video_only &&
        write_index_pages(&info->vorbis_index, "vorbis", info, info->vo.serialno, 2, 3) != 0)
        return -1;
    if (info->with_kate) {
        for (int i = 0; i < info->n_kate_streams; ++i) {
            oggmux_kate_stream *ks = &info->kate_streams[i];
            if (write_index_pages(&ks->index, "kate", info, ks->ko.serialno, 1,
                                  ks->ki.num_headers) != 0)
                return -1;
        }
    }
    return 0;
}
