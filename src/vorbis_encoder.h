// SPDX-License-Identifier: GPL-2.0-or-later
// The Vorbis encoder: samples to packets, each handed to the multiplexer in stream order.
#pragma once

#include "oggmux.h"

// Sets up the encoder for the record's channels, rate and quality or bitrate.
void vorbis_encoder_init(oggmux_info *info);

// The three header packets, the comments included.
void vorbis_encoder_headers(oggmux_info *info, ogg_packet *id, ogg_packet *comments,
                            ogg_packet *codebooks);
