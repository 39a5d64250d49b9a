// SPDX-License-Identifier: GPL-2.0-or-later
// Inputs whose streams change on the way: the links of a chained Ogg input and the programme
// changes of an MPEG-TS recording, each continuing the output timeline where it stands; and the
// warning when an input ends early.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/audio_path.h"
#include "encode/encoders.h"
#include "common/settings.h"
#include "input/video_path.h"

// Where the pass stands in an input made of Ogg files joined end to end: each link brings streams
// of its own, and FFmpeg's demuxer stops at the second link when the first has several.
struct input_link {
    int number = 1;
    int64_t start = 0;       // byte position of its first page
    int64_t last_pos = -1;   // of the latest packet read from it
    double end = -INFINITY;  // output time where its converted streams end
    // MPEG-TS: the PMT PID of the programme the converted streams belong to; -2 not yet known,
    // -1 none to follow.
    int pmt_pid = -2;
};

// Notes a packet of the current link; `st` is given for the packets of the converted streams.
void link_note(input_link *link, const convert_settings *s, const AVStream *st,
               const AVPacket *pkt);

// Goes on with the next link of a chained Ogg input once the demuxer has stopped (`read_error`):
// the pictures and sound still in the decoders are converted, and the link's streams continue the
// output timeline where the current link ends (s->context becomes the link's, the old one
// closed). Returns 1 when the pass goes on, 0 at the end of the input (with a warning when it
// ended early), -1 with `why` filled when the next link cannot be converted.
int open_next_link(convert_settings *s, video_state *v, audio_state *a, oggmux_info *info,
                   input_link *link, int read_error, char *why, size_t why_size);

// A broadcast recording whose programme changes its streams (new PIDs in a new PMT, as at the
// boundary of two programmes): FFmpeg's demuxer drops the old streams from the programme and
// delivers the new ones as streams of their own. On the first packet of such a new stream the
// conversion goes on with the programme's new video and audio streams, as with the next link of a
// chained Ogg input: the old decoders are drained and the new streams continue the output
// timeline where it stands. Returns whether the converted streams changed; when the new
// streams cannot be converted, `why` says so and the pass ends at the change.
bool follow_program_change(convert_settings *s, video_state *v, audio_state *a, oggmux_info *info,
                           input_link *link, const AVPacket *pkt, char *why, size_t why_size);
