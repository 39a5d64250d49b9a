// SPDX-License-Identifier: GPL-2.0-or-later
// Writing pages to the output, serial numbers, the fatal-error exit shared by the writers, and
// the queues where cut pages wait to be written.
#pragma once

#include <ogg/ogg.h>

struct oggmux_info;
struct page_queue;
struct packet_queue;
struct held_packet;

// Writes one page (header, then body); the first call settles output_seekable.
void write_page(oggmux_info *info, ogg_page *page);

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
