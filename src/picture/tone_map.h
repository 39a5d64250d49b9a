// SPDX-License-Identifier: GPL-2.0-or-later
// HDR and wide-gamut video to SDR BT.709, through libavfilter's zscale and tonemap: phones record
// BT.2020 with PQ or HLG, and Theora players show code values as BT.709.
#pragma once

#include <cstddef>

#include "common/ffmpeg.h"
#include "picture/picture.h"

// What the mapping does for one stream, settled once per pass from its colour description.
struct tone_map_plan {
    bool active = false;
    // The libavfilter chain from the decoded pictures to limited-range BT.709 YUV 4:2:0 at the
    // display size; the colour description is written into it, so that pictures whose own tags
    // are missing or differ are mapped alike.
    char filters[400] = "";
    char report[128] = "";  // the line for the input description; may be set when inactive
    // Threads for the tone curve, which works on each sample alone: the pictures do not depend
    // on them. zscale always runs on one, its slices change the pictures.
    int threads = 1;
};

// The plan for a stream of `width` x `height` pictures: active for a PQ or HLG transfer or
// BT.2020 primaries, when this FFmpeg has the filters (otherwise the report says the video is left
// as recorded). Inactive for everything else, so SDR video takes the path it always took.
tone_map_plan tone_map_plan_for(const AVStream *st, int width, int height);

// One filter graph for one picture chain; made with the first picture and made again only when
// the decoder changes its output format or size.
struct tone_map;

tone_map *tone_map_open(const tone_map_plan &plan);

// Maps one decoded frame (only read). The result views a frame of the graph that stays valid
// until the next call or tone_map_close; false with the reason in `error` when the graph cannot
// be made or gives no picture.
bool tone_map_apply(tone_map *t, const AVFrame *frame, picture *out, char *error,
                    size_t error_size);

void tone_map_close(tone_map **t);
