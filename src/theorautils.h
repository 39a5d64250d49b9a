// SPDX-License-Identifier: GPL-2.0-or-later
// The Ogg multiplexer: encoders' output side, logical streams, page interleaving, Skeleton and
// keyframe index.
#pragma once

#include <cstdint>

#include "kate_stream.h"
#include "oggmux.h"
#include "page_writer.h"

// Gives the record its defaults; once per run, before options are applied.
void init_info(oggmux_info *info);

// Sets up every output stream and writes all header pages (none in a first pass).
void oggmux_init(oggmux_info *info);

// Tests: every picture goes to the one encoder td, as in a two-pass run.
extern bool oggmux_serial_theora;

// Encodes one picture shown dups + 1 times; a nonzero end flag marks the last picture of the
// stream.
void oggmux_add_video(oggmux_info *info, th_ycbcr_buffer ycbcr, int dups, int e_o_s);
// The same for a parallel run (info->segments), with the picture named by the timestamp of the
// decoded frame it comes from; picture() gives it where a copy is needed.
void oggmux_add_video_frame(oggmux_info *info, int64_t timestamp, int dups, int e_o_s,
                            segment_picture_fn picture, void *context);

// Encodes interleaved signed 16-bit samples: total values, values per channel, end flag.
void oggmux_add_audio(oggmux_info *info, const int16_t *samples, int bytes, int samples_per_channel,
                      int e_o_s);

// Writes every finished page the interleaving rule allows; e_o_s is 2 once the final data of every
// audio and video stream has been submitted.
void oggmux_flush(oggmux_info *info, int e_o_s);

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

// Ends the pass: final progress report, releases encoders, streams and page buffers, closes the
// output after a writing pass (status 1 when any of it failed to reach the file).
void oggmux_close(oggmux_info *info);

// Number of significant bits of v, 0 for 0.
int bit_length(unsigned v);
