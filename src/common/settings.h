// SPDX-License-Identifier: GPL-2.0-or-later
// The conversion settings record: every option value, the subtitle streams and the converter's
// per-pass run-time state.
#pragma once

#include <cstdint>

#include "common/ffmpeg.h"

struct subtitle_stream;

enum {
    PRESET_NONE = 0,
    PRESET_PRO = 1,
    PRESET_PREVIEW = 2,
    PRESET_MARLOW = 3,
    PRESET_TESSEL = 4,
    PRESET_TESSEL_STREAM = 5,
};

struct convert_settings {
    AVFormatContext *context;
    int video_index;
    int audio_index;
    int deinterlace;
    int soft_target;
    int buf_delay;
    int disable_video;
    int no_upscaling;
    int audiostream;
    int sample_rate;
    int channels;
    int disable_audio;
    float audio_quality;
    int audio_bitrate;
    int preset;
    int disable_subtitles;
    int disable_metadata;
    int disable_oshash;
    int videostream;
    int picture_width;
    int picture_height;
    double fps;
    SwrContext *audio_resampler;
    int aspect_numerator;
    int aspect_denominator;
    int colorspace;
    AVRational pixel_aspect;
    AVRational frame_aspect;
    int max_size_width;
    int max_size_height;
    int pix_fmt;
    int video_quality;
    int video_bitrate;
    int keyint;
    char pp_mode[256];
    AVRational force_input_fps;
    int sync;
    int crop_top;
    int crop_bottom;
    int crop_left;
    int crop_right;
    int frame_width;
    int frame_height;
    int frame_x_offset;
    int frame_y_offset;
    double start_time;
    double end_time;
    AVRational framerate;
    AVRational output_fps;
    int64_t sync_origin_frame;
    int64_t sync_origin_dts;
    int64_t frame_count;
    int64_t sample_count;
    // Input time in seconds shown at output time 0 before --starttime moves it: the input's start.
    double origin;
    int num_subtitle_streams;
    subtitle_stream *subtitle_streams;
    int ignore_non_utf8;
    double video_gamma;
    double video_bright;
    double video_contrast;
    double video_saturation;
    int y_lut_used;
    int uv_lut_used;
    unsigned char y_lut[256];
    unsigned char uv_lut[256];
    int no_autorotate;
    int no_tonemap;  // HDR and BT.2020 video keeps its code values (--no-tonemap)
    // The tables above with the full-range to limited-range map folded in, for pictures the
    // decoder marks as full range.
    unsigned char y_full_lut[256];
    unsigned char uv_full_lut[256];
};

// Returns a new record holding the initial values, or null when memory is exhausted.
convert_settings *convert_settings_new();
