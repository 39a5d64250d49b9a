// Metadata: comment tags from the command line and from the input container.
#pragma once

#include "ffmpeg.h"
#include "theorautils.h"

// Copies the accepted tags of the input container into the Theora and Vorbis comments; keys
// already present are skipped.
void copy_input_metadata(oggmux_info *info, const AVFormatContext *context);
