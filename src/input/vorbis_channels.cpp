// SPDX-License-Identifier: GPL-2.0-or-later
#include "input/vorbis_channels.h"

#include <cstring>

namespace {

// Vorbis I, section 4.3.9: the speaker of each position for 1 to 8 channels.
const AVChannel FL = AV_CHAN_FRONT_LEFT, FR = AV_CHAN_FRONT_RIGHT, FC = AV_CHAN_FRONT_CENTER,
                LFE = AV_CHAN_LOW_FREQUENCY, BL = AV_CHAN_BACK_LEFT, BR = AV_CHAN_BACK_RIGHT,
                BC = AV_CHAN_BACK_CENTER, SL = AV_CHAN_SIDE_LEFT, SR = AV_CHAN_SIDE_RIGHT;
const AVChannel vorbis_order[8][8] = {
    {FC},
    {FL, FR},
    {FL, FC, FR},
    {FL, FR, BL, BR},
    {FL, FC, FR, BL, BR},
    {FL, FC, FR, BL, BR, LFE},
    {FL, FC, FR, SL, SR, BC, LFE},
    {FL, FC, FR, SL, SR, BL, BR, LFE},
};

}  // namespace

// Builds a bit mask from the Vorbis speakers, which yields the layout in native order, then looks
// up where each speaker landed. For 3 channels native order is FL, FR, FC, so order becomes {0, 2,
// 1} and reorder is set.
void vorbis_channels_for(int channels, vorbis_channels *out) {
    // Releases what an earlier call left, so `out` must already be initialized.
    av_channel_layout_uninit(&out->layout);
    *out = vorbis_channels{};
    // Outside 1 to 8, order stays all zero and reorder false, so vorbis_reorder must not be
    // applied.
    if (channels < 1 || channels > 8) {
        av_channel_layout_default(&out->layout, channels);
        return;
    }
    uint64_t mask = 0;
    for (int k = 0; k < channels; ++k) mask |= UINT64_C(1) << vorbis_order[channels - 1][k];
    av_channel_layout_from_mask(&out->layout, mask);
    for (int k = 0; k < channels; ++k) {
        out->order[k] =
            av_channel_layout_index_from_channel(&out->layout, vorbis_order[channels - 1][k]);
        if (out->order[k] != k) out->reorder = true;
    }
}

bool in_vorbis_order(const AVChannelLayout &in, int channels, const vorbis_channels &out) {
    if (channels <= 2 || channels > 8) return true;  // mono and stereo have one order only
    // Native layouts can match and still need permuting, so this comes before the comparison.
    if (out.reorder) return false;
    AVChannelLayout layout{};
    if (in.order == AV_CHANNEL_ORDER_UNSPEC || in.nb_channels != channels)
        av_channel_layout_default(&layout, channels);
    else
        av_channel_layout_copy(&layout, &in);
    const bool same = av_channel_layout_compare(&layout, &out.layout) == 0;
    av_channel_layout_uninit(&layout);
    return same;
}

void vorbis_reorder(int16_t *samples, int frames, const vorbis_channels &v) {
    const int n = v.layout.nb_channels;
    // Holds a copy of the frame, since writing in place would overwrite samples still to be read;
    // its size limits the layout to 8 channels.
    int16_t in[8];
    for (int i = 0; i < frames; ++i, samples += n) {
        memcpy(in, samples, n * sizeof *in);
        for (int k = 0; k < n; ++k) samples[k] = in[v.order[k]];
    }
}
