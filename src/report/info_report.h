// SPDX-License-Identifier: GPL-2.0-or-later
// The JSON description of an input (--info) and the error document for an input that could not
// be opened.
#pragma once

#include <cstdio>

#include "common/ffmpeg.h"

// Writes the whole document to out, ending with a line feed: the description of ctx (its video
// and audio streams, its subtitle streams when it has any, each stream with its language when
// tagged), or the "badfile" error document when ctx is null; then the content hash, path and
// size of path.
// Write errors on out are not reported.
void info_report(FILE *out, AVFormatContext *ctx, const char *path);

// Returns the report's spelling of a codec name ("mpeg2video" -> "mpeg2", ...), else name.
const char *fix_codec_name(const char *name);
