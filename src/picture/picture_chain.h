// SPDX-License-Identifier: GPL-2.0-or-later
// The picture chain: a decoded frame to a frame-size YUV 4:2:0 picture ready for the encoder
// (format conversion or tone mapping, deinterlace, postprocessing, rotation, crop, scale, pad,
// colour tables). The converter runs one on its own thread; each Theora worker that decodes again
// runs its own, so both give the same pictures.
#pragma once

#include "common/ffmpeg.h"
#include "picture/picture.h"
#include "picture/rotation.h"
#include "common/settings.h"
#include "picture/tone_map.h"

#include <theora/theoraenc.h>

// What the chain does, settled once per pass by the video preparation.
struct picture_chain_config {
    int display_width = 0, display_height = 0;  // of the decoded pictures
    int cropped_width = 0, cropped_height = 0;  // upright, after the crop
    int scaler_flags = SWS_BILINEAR;
    bool deinterlace = false;  // every picture, not only those marked interlaced
    // Field order of pictures not marked interlaced (when deinterlace is set): the stream's.
    bool bottom_field_first = false;
    tone_map_plan tone_map;  // HDR and BT.2020 input to SDR BT.709, instead of the format step
    char pp_mode[256] = "";  // postprocessing filters; empty: none
    rotation_plan rotate;
    // Crop, picture and frame geometry and the colour tables; read only while chains run.
    const convert_settings *settings = nullptr;
};

struct picture_chain;

// Makes a chain with its scalers; null with a reason in `error` when a scaler or the rotation
// cannot be made, or memory is short. Picture buffers are made when the first picture needs them.
picture_chain *picture_chain_open(const picture_chain_config &config, char *error,
                                  size_t error_size);
void picture_chain_close(picture_chain **chain);

// Runs the chain on a decoded frame; the result stays valid until the next call. False when
// memory is short, or a converter for a changed decoder output or the rotation fails (the reason
// in `error`).
bool picture_chain_run(picture_chain *chain, const AVFrame *frame, th_ycbcr_buffer out, char *error,
                       size_t error_size);

// The blank picture of a stream that decoded none, corrected as a picture would be; false when
// memory is short.
bool picture_chain_blank(picture_chain *chain, th_ycbcr_buffer out);
