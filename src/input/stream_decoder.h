// SPDX-License-Identifier: GPL-2.0-or-later
// Decoders for the streams of the input, opened alike for the paths, the cut and the links.
#pragma once

#include "common/ffmpeg.h"

// Opens a decoder for st with `threads` threads (0: FFmpeg's default) and the stream's time base;
// null when no decoder takes the stream. The caller frees it (avcodec_free_context).
AVCodecContext *open_decoder(const AVStream *st, int threads = 0);
