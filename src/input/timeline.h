// SPDX-License-Identifier: GPL-2.0-or-later
// The output timeline shared by the paths, the cut and the links: where a timestamp of the input
// falls in the output, counts from time spans, and stream clocks mended where the input's
// clock jumps.
#pragma once

#include <cstdint>

#include "common/settings.h"

// Output time in seconds of a timestamp of stream st, NAN when there is none.
double output_time(const convert_settings *s, const AVStream *st, int64_t ts);

// The timestamp of a decoded frame: FFmpeg's best guess, else its decode time.
int64_t frame_timestamp(const AVFrame *f);

// A repeat count from a time span, clamped so that no count overflows and no gap is filled beyond
// what the input's duration allows (max_gap); 0 for a span that is not positive.
int64_t clamp_repeats(double frames, int64_t max_gap);

// A frame or sample limit: truncated toward zero, and wide enough for end times of days at any
// sample rate (an int wraps negative after about 12 hours at 48 kHz); INT64_MAX when too large.
int64_t limit_count(double v);

// Output time 0 before the start offset: the input's start. An output with one stream starts
// where that stream starts, as it always did.
double timeline_origin(const convert_settings *s);

// A stream's own timeline in formats that allow discontinuities (MPEG-TS, MPEG-PS).
struct stream_clock {
    int64_t offset = 0;
    int64_t last = AV_NOPTS_VALUE;  // latest corrected timestamp
    int64_t next = AV_NOPTS_VALUE;  // where the next packet is expected
};

// Timestamps of formats that allow discontinuities (MPEG-TS, MPEG-PS): a jump of more than 10 s
// forward or any jump backward in a stream continues that stream's timeline where it was. Returns
// whether the packet's timestamps jumped.
bool mend_discontinuity(stream_clock *c, const AVStream *st, AVPacket *pkt);
