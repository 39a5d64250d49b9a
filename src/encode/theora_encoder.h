// SPDX-License-Identifier: GPL-2.0-or-later
// The Theora encoder: pictures to packets, by the one encoder td or by segments on several cores,
// each packet handed to the multiplexer in stream order.
#pragma once

#include "encode/encoder_info.h"
#include "encode/segment_encoder.h"

// Tests: every picture goes to the one encoder td, as in a two-pass run.
extern bool oggmux_serial_theora;

// The header packets of td, handed to the multiplexer in a writing pass (a first pass only
// settles the encoder).
void theora_encoder_headers(oggmux_info *info);

// Starts the segment encoders of a single-pass run that allows them (none with rate control over
// the whole stream, or when the tests ask for one encoder).
void theora_encoder_start(oggmux_info *info);

// Encodes one picture shown dups + 1 times; a nonzero end flag marks the last picture of the
// stream.
void oggmux_add_video(oggmux_info *info, th_ycbcr_buffer ycbcr, int dups, int e_o_s);
// The same for a parallel run (info->segments), with the picture named by the timestamp of the
// decoded frame it comes from; picture() gives it where a copy is needed.
void oggmux_add_video_frame(oggmux_info *info, int64_t timestamp, int dups, int e_o_s,
                            segment_picture_fn picture, void *context);

// Releases the segment encoders and td.
void theora_encoder_clear(oggmux_info *info);
