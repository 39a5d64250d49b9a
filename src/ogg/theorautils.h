// SPDX-License-Identifier: GPL-2.0-or-later
// The Ogg multiplexer: takes the encoders' header and data packets, puts them into logical streams
// and decides when each page goes out; below it the Kate streams, Skeleton, progress and pages.
#pragma once

#include <cstdint>

#include "ogg/kate_stream.h"
#include "ogg/oggmux.h"
#include "ogg/page_writer.h"

// Gives the multiplexer's record its defaults (init_info does, once per run).
void oggmux_defaults(mux_info *info);

// A pass's start, once its encoders are set up (the Vorbis rate known): the logical streams, the
// Kate encoders, and the Skeleton's first page (in a writing pass).
void oggmux_start(mux_info *info);
// The encoders' header packets, in order, in a writing pass: each Theora header as the encoder
// gives it (the first opens the stream on a page of its own), then the three Vorbis headers.
void oggmux_video_header(mux_info *info, ogg_packet *op);
void oggmux_audio_headers(mux_info *info, ogg_packet *id, ogg_packet *comments,
                          ogg_packet *codebooks);
// After the encoders' headers: the Kate headers, the fisbones, the rest of every stream's header
// pages, the index placeholders and the Skeleton's end.
void oggmux_end_headers(mux_info *info);

// Every data packet of a stream enters the multiplexer here, in stream order; `block` is a
// Vorbis packet's block size.
void oggmux_video_packet(mux_info *info, ogg_packet *op);
void oggmux_audio_packet(mux_info *info, ogg_packet *op, int block);

// Writes every finished page the interleaving rule allows; e_o_s is 2 once the final data of every
// audio and video stream has been submitted.
void oggmux_flush(mux_info *info, int e_o_s);

// The slots as oggmux_flush sees them, for the choice of the next page to write.
struct flush_slots {
    bool audio_only, video_only;
    bool video_full, audio_full;
    double videotime, audiotime;
    bool kate_full;  // some Kate slot is full; katetime is the earliest of them
    double katetime;
    bool video_ended, audio_ended;  // the stream's last packet is in: an empty slot stays empty
};
enum flush_choice { WRITE_NONE, WRITE_VIDEO, WRITE_AUDIO, WRITE_KATE };

// Which held page goes out next: the earlier of audio and video (ties to video) while both run, a
// Kate page before any page not earlier than it. A page waits for every stream that may still
// give an earlier one; an ended stream with an empty slot, or any empty slot once e_o_s is 2
// (every stream's last packet is in), no longer holds the others back.
flush_choice flush_decision(const flush_slots &slots, int e_o_s);

// Ends the pass once the encoders are released: streams and page buffers, and the output after a
// writing pass (status 1 when any of it failed to reach the file).
void oggmux_end(mux_info *info);

// Number of significant bits of v, 0 for 0.
int bit_length(unsigned v);
