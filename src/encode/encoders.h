// SPDX-License-Identifier: GPL-2.0-or-later
// The encoders' side of the Ogg output, what the converter calls: starts the Theora and Vorbis
// encoders and the multiplexer below them, feeds the encoders, and ends both.
#pragma once

#include "encode/encoder_info.h"
#include "encode/theora_encoder.h"
#include "ogg/theorautils.h"
#include "encode/vorbis_encoder.h"

// Gives the record its defaults; once per run, before options are applied.
void init_info(oggmux_info *info);

// Sets up every output stream and writes all header pages (none in a first pass).
void oggmux_init(oggmux_info *info);

// Ends the pass: final progress report, releases encoders, streams and page buffers, closes the
// output after a writing pass (status 1 when any of it failed to reach the file).
void oggmux_close(oggmux_info *info);

// Whether the pass keeps its report lines (streams, geometry, rates) to itself: for a frontend,
// --quiet, and the second pass of a two-pass run that already printed them.
bool quiet_report(const oggmux_info *info);
