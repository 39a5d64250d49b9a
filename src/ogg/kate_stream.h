// SPDX-License-Identifier: GPL-2.0-or-later
// Kate streams of the multiplexer: encoders, header pages, text and end packets.
#pragma once

#include <cstddef>

#include "ogg/oggmux.h"

// Creates `count` empty Kate stream records (none for 0), before oggmux_init.
void oggmux_setup_kate_streams(mux_info *info, int count);
// Encodes one subtitle event of Kate stream `idx`, shown from t0 to t1 seconds; with markup the
// event is marked as Kate simple markup, for readers to render its tags.
void oggmux_add_kate_text(mux_info *info, int idx, double t0, double t1, const char *text,
                          size_t len, bool markup = false);
// Ends Kate stream `idx` at time t seconds.
void oggmux_add_kate_end_packet(mux_info *info, int idx, double t);

// Kate branch of the multiplexer (kate_stream.cpp): per-stream set-up in oggmux_init, header
// pages, and release in oggmux_close.
void oggmux_kate_setup(mux_info *info);
void oggmux_kate_headers(mux_info *info);
void oggmux_kate_clear(mux_info *info);
