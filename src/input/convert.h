// SPDX-License-Identifier: GPL-2.0-or-later
// One conversion pass: input streams to the multiplexer, in steps (open, select, prepare, loop,
// drain, finish) over the video path, the audio path, the cut and the input links.
#pragma once

#include <csignal>
#include <cstdint>

#include "input/cut.h"  // input_server_cannot_seek, for the caller
#include "common/settings.h"
#include "encode/encoders.h"

// Runs one pass over the opened input settings->context into the multiplexer `info` (whose output
// file, pass state and comments the caller has set). Returns 0 with the output closed; 1 after a
// message when the pass converted nothing (no usable stream: the output is left open; no picture
// and no sound: closed); 2 after a message when the output, closed, ends before a link of a
// chained Ogg input that could not be converted. settings->context may then be another context
// (that of the last link read), which the caller closes. Fatal conditions end the process with
// status 1.
int convert_run(convert_settings *settings, oggmux_info *info);

// Set from a signal handler: the pass treats the input as ended, so the output is still a
// complete file.
extern volatile sig_atomic_t convert_interrupted;

// How the Theora workers get the video: by default the input's packets, which they decode again,
// wherever that gives the same pictures, else copies of the pictures. Tests force either.
enum video_feed { VIDEO_FEED_AUTO, VIDEO_FEED_PICTURES, VIDEO_FEED_PACKETS };
extern video_feed convert_video_feed;
// Segments of the last pass that took packets, and that took copies of pictures.
extern int64_t convert_fed_segments[2];
// A plan takes its pictures from the packets' timestamps where they tell them; tests can make it
// decode, and see which way the last plan went.
extern bool convert_plan_decodes;
extern bool convert_planned_from_packets;
