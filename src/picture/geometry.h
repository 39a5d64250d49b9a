// SPDX-License-Identifier: GPL-2.0-or-later
// Output picture geometry: picture size, pixel aspect ratio, colour space, frame rate and their
// report lines.
#pragma once

#include "common/settings.h"

// Inputs of the geometry decision, taken from the video stream and its decoder.
struct geometry_input {
    int display_width;
    int display_height;
    AVRational stream_sar;   // sample aspect ratio of the stream (num 0 = not given)
    AVRational decoder_sar;  // sample aspect ratio of the decoder (num 0 = not given)
    int color_primaries;     // AVColorPrimaries of the decoder
    AVRational input_rate;   // input frame rate; settings->fps is its value
};

// Decides picture_width/height (0 left = display size), aspect_numerator/denominator, colorspace,
// and may change frame_aspect (presets, bounding box) and lower framerate (no upscaling). Prints
// the aspect and deinterlace report lines on standard error unless `quiet`.
void picture_geometry(convert_settings *settings, const geometry_input &in, bool quiet);

// Prints the resize report line on standard error unless `quiet`; call once the picture size is
// final.
void report_resize(const convert_settings *settings, int display_width, int display_height,
                   bool quiet);

// Prints the frame-rate change line on standard error unless `quiet`.
void report_frame_rate(const convert_settings *settings, AVRational input_rate, bool quiet);

// The A/V sync rule on one picture: packet_time is its timestamp and encoded_time the duration
// already submitted (seconds, both from the sync origin), rate the output frame rate. Returns -1
// when the picture is dropped, else the number of repeats of the previous picture (0 or more).
int av_sync_decision(double packet_time, double encoded_time, double rate);

// The rate-control buffer (frames) asked for with --soft-target in one pass: 3.5 keyframe
// intervals or five seconds at the output rate, whichever is longer.
int soft_target_buffer(int keyint, AVRational output_fps);

// Frame geometry of a picture: frame size rounded up to multiples of 16, the picture at the top
// left (offsets counted from the top left of the frame).
void frame_geometry(int picture_width, int picture_height, int *frame_width, int *frame_height,
                    int *x_offset, int *y_offset);
