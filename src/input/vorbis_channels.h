// SPDX-License-Identifier: GPL-2.0-or-later
// The channel order Vorbis fixes for 1 to 8 channels, reached from FFmpeg's order.
#pragma once

#include <cstdint>

#include "common/ffmpeg.h"

struct vorbis_channels {
    // The channels Vorbis has for the count, in FFmpeg's (native) order: what the resampler
    // produces. More than 8 channels: FFmpeg's default layout for the count.
    AVChannelLayout layout{};
    int order[8] = {};     // Vorbis position k holds channel order[k] of `layout`
    bool reorder = false;  // order is not the identity
};

// The layout and order for `channels` output channels. Release the layout with
// av_channel_layout_uninit.
void vorbis_channels_for(int channels, vorbis_channels *out);

// Whether samples laid out as `in` (a layout for `channels` channels) already are in Vorbis order
// for that count; a layout of unknown order stands for FFmpeg's default one.
bool in_vorbis_order(const AVChannelLayout &in, int channels, const vorbis_channels &out);

// Puts `frames` interleaved samples of `layout` order into Vorbis order, in place.
void vorbis_reorder(int16_t *samples, int frames, const vorbis_channels &v);
