// Keypoint store of one output stream.
#include "seek_index.h"

#include <climits>
#include <cstdlib>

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
