// SPDX-License-Identifier: GPL-2.0-or-later
// The Ogg Skeleton track: fishead, fisbones, end page, and the keyframe index written into it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ogg/seek_index.h"
#include "ogg/oggmux.h"

enum { FISHEAD_3_0_SIZE = 64, FISHEAD_3_3_SIZE = 112, FISBONE_MAX_SIZE = 86 };

// Values of a version 3.3 fishead beyond the 3.0 layout; times in milliseconds.
struct fishead_fields {
    int64_t first_sample_time;
    int64_t last_sample_time;
    int64_t segment_length;
    int64_t content_offset;
};

// Builds a fishead of version 3.0 or 3.3 (minor 0 or 3) into out (FISHEAD_3_3_SIZE bytes);
// returns its length, or 0 for another version. `fields` is read only for 3.3.
int fishead_bytes(int minor, const fishead_fields &fields, unsigned char *out);

struct fisbone_fields {
    uint32_t serial;
    uint32_t headers;
    int64_t granule_numerator;
    int64_t granule_denominator;
    uint32_t preroll;
    unsigned char granule_shift;
    const char *content_type;  // message header line, "\r\n" included
};

// Builds a fisbone into out (FISBONE_MAX_SIZE bytes); returns its length.
int fisbone_bytes(const fisbone_fields &fields, unsigned char *out);

// Builds the fishead of version major.minor and submits it to `so`; any version but 3.0 and 3.3
// ends the program.
void add_fishead_packet(mux_info *info, int major, int minor);
// Submits the fisbones to `so`: Theora, Vorbis, then each Kate stream, as present.
void add_fisbone_packets(mux_info *info);

// Smallest start time and largest end time (ms) over the keypoint stores of present streams.
int64_t first_sample_time(const mux_info *info);
int64_t last_sample_time(const mux_info *info);
// Length of the output file, the position kept; -1 (with a message) when it cannot be measured.
int64_t output_file_length(mux_info *info);

// First page of the file (settles whether the output is seekable, and so whether to index).
void write_skeleton_bos_page(mux_info *info);
// Fisbones of every stream, after all BOS pages.
void write_fisbone_pages(mux_info *info);
// Empty end-of-stream packet after all header pages; records content_offset.
void write_skeleton_eos_page(mux_info *info);
// Rebuilds the Skeleton stream with its serial number, writes the final fishead over the first
// page and replays the fisbones (not written) so that index pages get their old sequence
// numbers. 0, or -1 when the output cannot be seeked to its start.
int rewrite_skeleton_head(mux_info *info);

// Writes the placeholder index of one stream at the current output position; 0 or -1.
int write_index_placeholder_for_stream(mux_info *info, seek_index *index, uint32_t serial);
// Placeholders of every stream (Theora, Vorbis, each Kate stream); 0, or -1 at the first failure.
int write_index_placeholders(mux_info *info);
// Overwrites one placeholder with the real index; 0, or -1 when it cannot (the placeholder
// stays). A store without candidates or without keypoint room keeps its empty placeholder.
int write_index_pages(seek_index *index, const char *name, mux_info *info, uint32_t serial,
                      int rank, int headers);
// Rewrites the Skeleton fishead with the final values and fills every placeholder in place;
// 0, or -1 when some index could not be written.
int write_seek_index(mux_info *info);

// Where the reserve messages go: standard output, unless the Ogg output itself is that file.
FILE *index_report_stream(const mux_info *info);
