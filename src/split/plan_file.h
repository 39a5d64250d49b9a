// SPDX-License-Identifier: GPL-2.0-or-later
// One file's segments as work units for other machines: the plan (which input picture each output
// picture shows, the input's video packets and where each segment must start decoding, and what
// the plan was made from) and the part files, each holding the Theora packets of a contiguous
// range of segments. The join takes the parts in order and gets the packets of a run on one
// machine, so everything here is checked before it is trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// A video packet of the input, in the order the demuxer gives it.
struct plan_packet {
    int64_t pts, dts, pos;
    int32_t size;
    uint32_t crc;  // CRC-32 of its data
    bool key;
};

// One placement: the decoded frame with this timestamp, shown dups + 1 times.
struct plan_picture {
    int64_t key;
    int dups;
};

struct split_plan {
    std::string program;  // the version that made it
    std::string options;  // the options that change the output, one per line
    uint64_t input_hash = 0;
    int64_t input_size = 0;
    int video_index = -1;
    int segment_length = 0, warmup = 0;
    int reorder = 0;             // the decoder's largest reordering delay
    int64_t pictures_total = 0;  // output pictures, repeats counted
    std::vector<plan_picture> pictures;
    std::vector<plan_packet> packets;
    // The packet each segment decodes from (its warm-up included).
    std::vector<int64_t> segment_start;
    uint64_t id = 0;  // of the file's bytes: parts name the plan they belong to

    int64_t segments() const { return static_cast<int64_t>(segment_start.size()); }
};

struct AVPacket;

// What the plan's run records: each video packet as the demuxer gives it, with the decoder's
// reordering delay by then, and each placement of a picture.
void plan_add_packet(split_plan *plan, const AVPacket *pkt, int reorder);
void plan_add_picture(split_plan *plan, int64_t key, int dups);
// The CRC-32 of a packet's data, as the plan keeps it.
uint32_t packet_crc(const AVPacket *pkt);

// Fills plan.segment_start from the pictures and packets: for each segment the latest keyframe at
// or before the packet of its first picture (of its warm-up, when it has one) that is shown no
// later than that picture. False, with *reason, when a picture has no packet of its own.
bool plan_find_starts(split_plan *plan, const char **reason);

// Writes the plan to `path` (under a temporary name, renamed when complete). False with errno's
// reason in `error`.
bool plan_write(split_plan *plan, const char *path, char *error, size_t size);
// Reads and checks a plan. False with the reason in `error` (one line, naming the file).
bool plan_read(const char *path, split_plan *plan, char *error, size_t size);

// The segments [first, end) of part k (from 1) of n.
void plan_part_range(const split_plan &plan, int k, int n, int64_t *first, int64_t *end);

// "PLAN.K-of-N".
std::string part_file_name(const char *plan_path, int k, int n);

// A part file being written: a temporary name until part_writer_finish renames it.
struct part_writer {
    FILE *f = nullptr;
    std::string path, temp;
    uint32_t crc = 0;
    int64_t packets = 0;
    bool failed = false;
    int error = 0;
};
bool part_writer_open(part_writer *w, const split_plan &plan, const char *plan_path, int k, int n,
                      char *error, size_t size);
void part_writer_packet(part_writer *w, const unsigned char *data, long bytes, int64_t granulepos,
                        bool e_o_s);
// Completes and renames the file; false (the temporary file removed) on a write error.
bool part_writer_finish(part_writer *w, char *error, size_t size);
// Removes the temporary file of an unfinished part.
void part_writer_abandon(part_writer *w);

// The parts of a plan for the join: found beside the plan, checked whole (names, headers, sizes,
// checksums) before any packet is taken, then read in order.
struct part_reader {
    const split_plan *plan = nullptr;
    std::vector<std::string> files;
    size_t at = 0;  // the file being read
    FILE *f = nullptr;
    int64_t left = 0;  // packets left in it
    std::vector<unsigned char> data;
};
// Finds and checks every part; false with the reason (naming the part) in `error`.
bool part_reader_open(part_reader *r, const split_plan *plan, const char *plan_path, char *error,
                      size_t size);
// The next packet: its data (valid until the next call) in r->data; false after the last.
bool part_reader_next(part_reader *r, long *bytes, int64_t *granulepos, bool *e_o_s, char *error,
                      size_t size);
void part_reader_close(part_reader *r);
