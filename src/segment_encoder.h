// SPDX-License-Identifier: GPL-2.0-or-later
// Theora on several cores: the pictures are cut into fixed segments by picture index, each
// segment is encoded by a fresh encoder on a worker thread, and the packets come back in stream
// order with their granule positions rebased, so the bytes never depend on the thread count.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include <ogg/ogg.h>
#include <theora/theoraenc.h>

// The encoder settings the converter applied to its encoder, repeated on every segment encoder.
struct theora_settings {
    int speed_level;  // -1: the library's default
    int keyint;       // keyframe frequency as the encoder accepted it
    int rate_buffer;  // -1: the library's default
    int serial_only;  // rate control that spans the whole stream: one encoder
};

struct segment_encoder;

// Pictures per segment: a multiple of the keyframe interval, at least 64 and at most 256 in
// quality mode; at least 256 in bitrate mode, where each segment's rate control starts afresh.
int segment_length(int keyint, bool bitrate_mode);

// The bytes pictures waiting for a worker may hold: min(1.5 GiB, a quarter of physical memory).
size_t segment_picture_budget();

// Starts up to `threads` workers (0: one per online processor; fewer when the system refuses a
// thread; with none, negative `threads` included, the caller's thread encodes, in the same
// segments). Pictures are ti's frame size.
segment_encoder *segment_encoder_start(const th_info &ti, const theora_settings &settings,
                                       int threads, size_t budget);

enum segment_status { SEGMENT_OK, SEGMENT_NO_ENCODER, SEGMENT_NO_MEMORY };

// Copies one picture shown dups + 1 times into the segments it belongs to, waiting while the
// budget is full; `last` marks the final picture of the stream. Fails once an encoder could not
// be made, or when not even one picture buffer could be.
segment_status segment_encoder_add(segment_encoder *se, th_ycbcr_buffer ycbcr, int dups, bool last);

// The next packet in stream order that is due, or 0 when none is: a segment's packets are due
// once the pictures of a fixed number of later segments have started to arrive, and all of them
// after the last picture, so the moment they enter the stream depends on the input alone. Waits
// for a due segment to be finished. The packet's data stays valid until the next call. Returns
// -1 when an encoder could not be made.
int segment_encoder_packetout(segment_encoder *se, ogg_packet *op);

// Ends the stream early (an interrupted run): each worker stops after the picture it is on
// (encoding at least one of its segment), the stream ends at the first segment in order that
// was not encoded whole, and later pictures are not taken. The final add still marks the end.
void segment_encoder_cut(segment_encoder *se);
// Cuts as above as soon as *flag (a signal handler's, read on the caller's thread only) is set,
// also while the caller waits for a segment.
void segment_encoder_watch(segment_encoder *se, const volatile sig_atomic_t *flag);

// Number of worker threads running.
int segment_encoder_workers(const segment_encoder *se);

// Stops the workers and releases everything; pictures not yet encoded are dropped.
void segment_encoder_free(segment_encoder *se);
