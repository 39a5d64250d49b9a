// SPDX-License-Identifier: GPL-2.0-or-later
// Writing pages to the output, serial numbers, the fatal-error exit shared by the writers, and
// the queues where cut pages wait to be written.
#pragma once

#include <ogg/ogg.h>

#include <cstdint>

struct mux_info;
struct page_queue;
struct packet_queue;
struct held_packet;

// Writes one page (header, then body); the first call settles output_seekable.
void write_page(mux_info *info, ogg_page *page);

// Writes one page at the output's position and hands it to the file at once, so that the file
// holds whole pages up to any write that fails. Returns true with *offset where the page starts
// (-1 on an output that cannot tell). A page the output refuses ends the run through
// output_failed with header_msg or body_msg; false only while that failure finishes the file.
bool put_page(mux_info *info, const ogg_page &og, const char *header_msg, const char *body_msg,
              int64_t *offset);

// The output refused a write (errno says why): a regular file is cut back to its last whole page,
// each stream's last page there is marked as its end and the Skeleton and index describe what
// is left; then one line gives `what`, the file and the reason, and the run ends with status 1.
// Returns (doing nothing) only when called again while it finishes the file.
void output_failed(mux_info *info, const char *what);

// What output_failed calls to fill the keyframe index of the file it cut back (it returns 0 or
// -1); null: none is filled. The index is written into the Skeleton, above the page writer.
void oggmux_set_index_writer(int (*write_index)(mux_info *info));

// Starts a writing pass: nothing written yet.
void oggmux_reset_output();

// Ends the program with status 1 after printing msg on standard error.
[[noreturn]] void fatal(const char *msg);

// Starts a pass's serial numbers: none used yet.
void oggmux_reset_serials();
// Next serial number for a logical stream: never one already used in this pass.
int oggmux_next_serial();

// Appends a copy of a page to a queue, growing its buffer when needed.
void page_queue_push(page_queue *q, const ogg_page &og);
// The first page of a queue, over the queue's bytes (valid until the queue changes); false when
// the queue is empty.
bool page_queue_front(const page_queue &q, ogg_page *og);
// Drops the first page of a non-empty queue.
void page_queue_pop(page_queue *q);
// Releases the queue's buffer; the queue is empty afterwards.
void page_queue_free(page_queue *q);

// Appends a copy of a packet (with a Vorbis packet's block size) to a queue.
void packet_queue_push(packet_queue *q, const ogg_packet &op, int block);
// The first packet of a queue, its data over the queue's bytes (valid until the queue changes);
// null when the queue is empty.
held_packet *packet_queue_front(const packet_queue &q, ogg_packet *op);
// Drops the first packet of a non-empty queue.
void packet_queue_pop(packet_queue *q);
// Drops every packet; the buffers stay for reuse.
void packet_queue_clear(packet_queue *q);
// Releases the queue's buffers; the queue is empty afterwards.
void packet_queue_free(packet_queue *q);
