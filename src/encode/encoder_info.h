// SPDX-License-Identifier: GPL-2.0-or-later
// The run's output record: the multiplexer's record, and above it the encoders' settings and
// state that the multiplexer never reads.
#pragma once

#include <cstdio>

#include <theora/theoraenc.h>
#include <vorbis/codec.h>

#include "ogg/oggmux.h"
#include "encode/segment_encoder.h"

struct split_plan;
struct part_reader;

struct oggmux_info : mux_info {
    int channels;
    double vorbis_quality;
    int vorbis_bitrate;
    vorbis_comment vc;
    vorbis_block vb;

    th_comment tc;
    int speed_level;
    theora_settings theora_set;
    int threads;                // Theora workers; 0: one per online processor
    segment_encoder *segments;  // null: td encodes every picture

    // One file over many machines: the plan being made (which the video path records) or read,
    // and the parts a join takes the video from.
    split_plan *plan;
    const char *plan_name;
    int part_k, part_n;
    part_reader *parts;

    FILE *twopass_file;
    int twopass;  // 0 single, 1 first pass only, 2 second pass only, 3 both in one run
};
