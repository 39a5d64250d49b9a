// SPDX-License-Identifier: GPL-2.0-or-later
// Metadata: comment tags from the command line and from the input container.
#pragma once

#include "ffmpeg.h"
#include "theorautils.h"

// Number of metadata options (--artist ... --source-hash), indexed by their key index.
enum { METADATA_OPTION_COUNT = 9 };

// Adds the tag of metadata option `index` (0 ARTIST ... 8 "SOURCE HASH") with value to the
// Theora and then the Vorbis comments; repeats add the tag again.
void add_metadata_option(oggmux_info *info, int index, const char *value);

// Copies the accepted tags of the input container (not its streams) into the Theora and Vorbis
// comments in their stored order. Keys match without regard to case, AUTHOR is stored as ARTIST,
// and a key already present (from the command line or an earlier tag) is skipped.
void copy_input_metadata(oggmux_info *info, const AVFormatContext *context);
