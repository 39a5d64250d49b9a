// SPDX-License-Identifier: GPL-2.0-or-later
// Keypoint store of one output stream, filled while encoding and written as a Skeleton index.
#pragma once

#include <cstddef>
#include <cstdint>

#include <ogg/ogg.h>

struct seek_index_packet {
    int packet_no;       // low 32 bits of the Ogg packet number
    int64_t start_time;  // ms
};

struct seek_index_page {
    int64_t offset;  // file offset where the page starts
    int packets;     // packets that begin on the page
};

struct seek_index {
    seek_index_packet *packets;
    int packet_capacity;
    int packet_num;
    int64_t interval;  // ms
    seek_index_page *pages;
    int pages_capacity;
    int pages_num;
    int max_keypoints;
    int64_t page_location;
    int64_t start_time;  // ms
    int64_t end_time;    // ms
    int packet_size;     // bytes after the 26-byte index header; -1 = not decided
};

// Bytes of an index packet before its keypoints.
enum { INDEX_HEADER_SIZE = 26 };

// Blanks the store for a new pass: no entries, no reserve decided, keypoints `interval` ms apart.
void seek_index_init(seek_index *index, int interval);
// Frees both arrays of the store.
void seek_index_clear(seek_index *index);
// Both return 0, or -1 when an array cannot grow.
int seek_index_add_packet(seek_index *index, int packet_no, int64_t start, int64_t end,
                          int candidate);
int seek_index_add_page(seek_index *index, int64_t offset, int packets);
// Sets how many keypoints the placeholder has room for.
void seek_index_set_max_keypoints(seek_index *index, int n);

// Grows *array (of entry_size entries, *capacity allocated) so that it holds more than needed
// entries: capacity becomes capacity * 3 / 2 + 1 until it exceeds needed. 0, or -1 on overflow
// or allocation failure (the array is then unchanged).
int grow_array(int *capacity, int needed, size_t entry_size, void **array);

// Packets that begin on a page given as its raw bytes (header then segment table).
int packets_starting_on_page(const unsigned char *page);

// Bytes of the variable-length form of n (n >= 0): 7-bit groups, at least one.
int bytes_required(int64_t n);
// Writes n (n >= 0) at p in 7-bit groups, least significant first, bit 7 set on the last byte;
// returns the position after it. Writes nothing when the whole value does not fit before end.
unsigned char *write_vl_int(unsigned char *p, const unsigned char *end, int64_t n);

// Keypoints to reserve for `duration` seconds: one per interval plus two; 0 when the interval is 0.
int keypoints_for_duration(const seek_index *index, double duration);

// Bytes to reserve for one keypoint of a file of `duration` seconds: both deltas at their longest,
// so that no keypoint is ever left out.
int keypoint_bytes(const seek_index *index, double duration);

// Allocates an index packet of INDEX_HEADER_SIZE + packet_size bytes (keypoint area all 0xFF) for
// the stream `serial` announcing `keypoints` keypoints; the caller frees op->packet. 0, or -1
// when it cannot be allocated.
int create_index_packet(int packet_size, ogg_packet *op, uint32_t serial, int64_t keypoints);

struct seek_keypoint {
    int64_t offset;  // file offset of the page on which the packet begins
    int64_t time;    // ms
};

struct keypoint_choice {
    int count;    // keypoints chosen (at most max_keypoints)
    int fitting;  // how many of them fit into packet_size
    int total;    // bytes all chosen keypoints need
};

// Chooses keypoints from the candidates of `index`: the candidate of the given rank among those
// beginning on a page (1 the first, 2 the second), further than `interval` from the previous
// keypoint. `headers` is the stream's header packet count; `out` holds max_keypoints entries.
keypoint_choice choose_keypoints(const seek_index *index, int rank, int headers,
                                 seek_keypoint *out);
