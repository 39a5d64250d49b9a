// SPDX-License-Identifier: GPL-2.0-or-later
// A plan's pictures from the video packets' timestamps alone, where they tell what a decoder
// would give: one picture a packet, each with its packet's timestamp, in rising order, all the
// size and format of the stream. The plan then costs a read of the input instead of its decode.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/ffmpeg.h"

struct packet_timing {
    int delay = 0;  // pictures the decoder holds back before it gives the earliest
    std::vector<std::pair<int64_t, int>> packets;  // (pts, size) as the check read them
    size_t taken = 0;                              // packets the pass has given since
    std::vector<int64_t> waiting;                  // a min-heap of the timestamps not yet shown
};

// Reads the video packets of ctx's input once, through a context of its own, and tells whether
// the pictures follow from them for a decoder that holds `delay` pictures back. Only for streams
// and containers where that holds whenever these checks pass (H.264 or HEVC in Matroska or MP4,
// no leading pictures before the first keyframe); false for every other, and once *stop is set.
bool packet_timing_open(packet_timing *t, const AVFormatContext *ctx, int index, int delay,
                        const volatile sig_atomic_t *stop);

// Takes the pass's next video packet; false when it is not the one the check read (the input
// changed in between).
bool packet_timing_packet(packet_timing *t, const AVPacket *pkt);

// The timestamp of the next picture the decoder would give now, or AV_NOPTS_VALUE when it would
// give none yet; at the end, every picture still held.
int64_t packet_timing_next(packet_timing *t, bool end);
