// SPDX-License-Identifier: GPL-2.0-or-later
// The audio path: decodes the chosen sound stream, converts it to 16-bit samples in Vorbis order
// at the output rate and channel count, places it on the output timeline (start, leading silence,
// sample limit) and hands it to the Vorbis encoder.
#pragma once

#include <cstdint>

#include "encode/encoders.h"
#include "common/settings.h"
#include "input/vorbis_channels.h"

// What the audio path holds from audio_prepare to audio_free.
struct audio_state {
    AVCodecContext *dec = nullptr;
    AVFrame *frame = nullptr;
    int in_channels = 0, in_rate = 0, in_format = AV_SAMPLE_FMT_NONE;  // what the path expects
    bool unusable = false;  // decoder output that no resampler could be made for
    vorbis_channels out;    // the output layout and its way to Vorbis order
    uint8_t *converted = nullptr;
    int converted_bytes = 0;
    bool end = false;
    bool drained = false;
    bool done = false;
    int64_t sample_limit = 0;
    AVStream *st = nullptr;
    bool placed = false;      // the first samples have their place on the timeline
    bool lead = false;        // late sound starts with silence (video runs too)
    int64_t skip = 0;         // output samples before the start still to leave out
    int64_t max_silence = 0;  // samples per channel: the input's own duration
};

// Opens the decoder of stream s->audio_index and, where rate, count, format or order differ, the
// resampler (s->audio_resampler); settles s->channels and s->sample_rate and prints the change
// lines unless quiet. A stream that cannot be decoded or converted leaves s->audio_index -1; a
// channel count that cannot be made ends the process with status 1.
void audio_prepare(audio_state *a, convert_settings *s, const oggmux_info *info);

// Frees what the path holds, s->audio_resampler included, prepared or not.
void audio_free(audio_state *a, convert_settings *s);

// The audio step of one loop iteration; pkt is null when no packet was read. Decodes pkt, submits
// its samples, and at the end drains the decoder and ends the sound, setting a->done.
void audio_step(audio_state *a, convert_settings *s, oggmux_info *info, const AVPacket *pkt);

// Takes the samples the decoder has ready now until it has none or the path is done.
void audio_receive(audio_state *a, convert_settings *s, oggmux_info *info);

// Submits `samples` per channel of silence, at most the input's own duration.
void audio_silence(audio_state *a, convert_settings *s, oggmux_info *info, double samples);
