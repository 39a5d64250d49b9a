// SPDX-License-Identifier: GPL-2.0-or-later
// The cut: seeking to the start time so that the first picture decoded is the one shown then,
// the end time as frame and sample limits, and the packets before the start left out.
#pragma once

#include "input/audio_path.h"
#include "encode/encoders.h"
#include "common/settings.h"
#include "input/video_path.h"

// Whether the input comes from a web server that does not allow seeking (no byte ranges): FFmpeg
// answers a seek in it by asking for a range, which such a server ignores, sending the file from
// its start as if it were the bytes asked for. Such an input is read from its start only.
bool input_server_cannot_seek(const AVFormatContext *ctx);

// Seeks to the start: as far before it as it takes for the first picture decoded to be the one
// shown at the start time (the pass decodes forward through the pictures before it), at worst to
// the input's beginning. An input that cannot seek is decoded from its beginning.
void seek_to_start(convert_settings *s, const video_state &v);

// Sets the frame and sample limits of the end time (none without one), and s->fps to the output
// rate when one is forced. An end time not after the start ends the process with status 1.
void set_cut_limits(convert_settings *s, video_state *v, audio_state *a);

// Whether pkt comes before the start time and is left out (a video packet still decoded, for the
// pictures after it); sets *started at the first one that does not.
bool cut_before_start(bool *started, convert_settings *s, video_state *v, oggmux_info *info,
                      const AVPacket *pkt);
