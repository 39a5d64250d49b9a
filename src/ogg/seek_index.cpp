// SPDX-License-Identifier: GPL-2.0-or-later
// Keypoint store of one output stream.
#include "ogg/seek_index.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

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
    index->start_time = INT64_MAX;
    index->end_time = INT64_MIN;
    index->packet_size = -1;
}

void seek_index_clear(seek_index *index) {
    free(index->packets);
    free(index->pages);
    index->packets = nullptr;
    index->pages = nullptr;
    index->packet_capacity = 0;
    index->pages_capacity = 0;
}

int grow_array(int *capacity, int needed, size_t entry_size, void **array) {
    if (*capacity > needed) return 0;
    int64_t n = *capacity;
    while (n <= needed) n = n * 3 / 2 + 1;
    if (n > INT_MAX || static_cast<uint64_t>(n) * entry_size > INT_MAX) return -1;
    void *grown = realloc(*array, static_cast<size_t>(n) * entry_size);
    if (!grown) return -1;
    *array = grown;
    *capacity = static_cast<int>(n);
    return 0;
}

int seek_index_add_packet(seek_index *index, int packet_no, int64_t start, int64_t end,
                          int candidate) {
    if (start < index->start_time) index->start_time = start;
    if (end > index->end_time) index->end_time = end;
    if (!candidate) return 0;
    if (grow_array(&index->packet_capacity, index->packet_num + 1, sizeof(seek_index_packet),
                   reinterpret_cast<void **>(&index->packets)) != 0)
        return -1;
    index->packets[index->packet_num++] = {packet_no, start};
    return 0;
}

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
    int count = (page[5] & 1) ? 0 : 1;
    const int segments = page[26];
    for (int i = 0; i < segments - 1; ++i)
        if (page[27 + i] < 255) ++count;
    return count;
}

int bytes_required(int64_t n) {
    int bits = 0;
    for (uint64_t v = static_cast<uint64_t>(n); v; v >>= 1) ++bits;
    return bits == 0 ? 1 : (bits + 6) / 7;
}

unsigned char *write_vl_int(unsigned char *p, const unsigned char *end, int64_t n) {
    assert(n >= 0);
    // A partial value would be read as a different number: all of it or nothing.
    if (p >= end || end - p < bytes_required(n)) return p;
    unsigned char *const x = p;
    uint64_t v = static_cast<uint64_t>(n);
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
    const int64_t ms = span > 0 ? static_cast<int64_t>(std::fmin(span, 0x1p62)) : 0;
    return bytes_required(INT64_MAX) + bytes_required(ms);
}

int create_index_packet(int packet_size, ogg_packet *op, uint32_t serial, int64_t keypoints) {
    if (packet_size < 0 || packet_size > INT_MAX - INDEX_HEADER_SIZE) return -1;
    const long size = INDEX_HEADER_SIZE + packet_size;
    auto *p = static_cast<unsigned char *>(malloc(size));
    if (!p) return -1;
    memset(p, 0xff, size);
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
