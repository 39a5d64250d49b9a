// Keypoint store of one output stream, filled while encoding and written as a Skeleton index.
#pragma once

#include <cstddef>
#include <cstdint>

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

void seek_index_init(seek_index *index, int interval);
void seek_index_clear(seek_index *index);
// Both return 0, or -1 when an array cannot grow.
int seek_index_add_packet(seek_index *index, int packet_no, int64_t start, int64_t end,
                          int candidate);
int seek_index_add_page(seek_index *index, int64_t offset, int packets);
void seek_index_set_max_keypoints(seek_index *index, int n);

// Grows *array (of entry_size entries, *capacity allocated) so that it holds more than needed
// entries: capacity becomes capacity * 3 / 2 + 1 until it exceeds needed. 0, or -1 on overflow
// or allocation failure (the array is then unchanged).
int grow_array(int *capacity, int needed, size_t entry_size, void **array);

// Packets that begin on a page given as its raw bytes (header then segment table).
int packets_starting_on_page(const unsigned char *page);
