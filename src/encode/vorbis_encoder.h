// SPDX-License-Identifier: GPL-2.0-or-later
// The Vorbis encoder: samples to packets, each handed to the multiplexer in stream order.
#pragma once

#include <cstdint>

#include "encode/encoder_info.h"

// Sets up the encoder for the record's channels, rate and quality or bitrate.
void vorbis_encoder_init(oggmux_info *info);

// The three header packets, the comments included, handed to the multiplexer.
void vorbis_encoder_headers(oggmux_info *info);

// Encodes interleaved signed 16-bit samples: total values, values per channel, end flag.
void oggmux_add_audio(oggmux_info *info, const int16_t *samples, int bytes, int samples_per_channel,
                      int e_o_s);

// Releases the encoder.
void vorbis_encoder_clear(oggmux_info *info);
