// SPDX-License-Identifier: GPL-2.0-or-later
// Turning pictures upright as the display matrix of their stream asks, through libavfilter.
#pragma once

#include "common/ffmpeg.h"
#include "picture/picture.h"

// The filters that turn a stream's pictures upright, from its display matrix.
struct rotation_plan {
    int degrees = 0;           // clockwise turn, 0 to 359
    bool swaps_sides = false;  // a quarter turn: the upright picture is height x width
    char filters[48] = "";     // libavfilter chain; empty when nothing is to be done
    char report[64] = "";      // the line for the input description
};

// The plan for a stream: nothing without a display matrix. A matrix that only flips the picture
// over gives degrees 0 and a flip filter.
rotation_plan rotation_plan_for(const AVStream *st);

// One filter graph for one pass.
struct rotation;

// Makes the graph turning YUV 4:2:0 pictures of the given size; null when libavfilter refuses it
// (the reason is written to `error`, `error_size` bytes).
rotation *rotation_open(const rotation_plan &plan, int width, int height, char *error,
                        size_t error_size);

// Turns one picture. The result views a frame of the graph that stays valid until the next call
// or rotation_close; false when the graph gives no picture.
bool rotation_apply(rotation *r, const picture &in, picture *out);

void rotation_close(rotation **r);
