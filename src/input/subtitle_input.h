// SPDX-License-Identifier: GPL-2.0-or-later
// Subtitle streams of the input and the scheduling of subtitle events into Kate streams.
#pragma once

#include <cstddef>

#include "common/settings.h"
#include "encode/encoders.h"

// Per-pass state: which input streams are taken and which decoders were opened.
struct subtitle_input;

// Takes the supported subtitle streams of the input, loads the subtitle files (SubRip, WebVTT or
// SSA/ASS, told by their first line or else their name), drops the records that hold nothing and
// sets up one Kate stream per remaining record. Returns the pass state, which
// subtitle_input_close releases.
subtitle_input *subtitle_input_open(convert_settings *settings, oggmux_info *info);
// Fills the Kate parameters of every stream; oggmux_init must follow.
void subtitle_kate_params(subtitle_input *in, convert_settings *settings, oggmux_info *info,
                          AVRational video_rate);
// Skips the events that end at or before the start time.
void subtitle_skip_to_start(convert_settings *settings);
// Turns a packet of a taken input stream into an event; other packets are ignored.
void subtitle_input_packet(subtitle_input *in, convert_settings *settings, oggmux_info *info,
                           const AVPacket *pkt);
// Hands the events due within the next second to the multiplexer.
void subtitle_schedule(convert_settings *settings, oggmux_info *info);
// Ends every Kate stream, events or not (each end packet followed by a flush with e_o_s), when
// the multiplexer was set up, closes the decoders and releases the pass state (null is ignored).
void subtitle_input_close(subtitle_input *in, convert_settings *settings, oggmux_info *info,
                          int e_o_s);

// 1 when input stream `index` is a text subtitle stream whose packets become events: plain text,
// SubRip, WebVTT, SSA/ASS or MOV text; else 0.
int is_supported_subtitle_stream(const convert_settings *settings, int index);

// Storage for a packet's text, reused from packet to packet (it only grows).
struct subtitle_text_buffer {
    char *data;
    size_t capacity;
};

// The displayable text of one subtitle packet of codec `id` (data, size bytes). `start` is the
// packet time in seconds; *duration holds the packet's duration and is replaced by the dialogue
// line's own for SSA/ASS. Sets *text (into the packet or into buf) and returns its length, or -1
// when the packet carries no text. SSA/ASS packets without dialogue fields give the packet bytes.
int subtitle_packet_text(AVCodecID id, const uint8_t *data, int size, double start, float *duration,
                         subtitle_text_buffer *buf, const char **text);
// As subtitle_packet_text, with the styling readers can render kept: SubRip and WebVTT tags and
// SSA/ASS overrides become Kate simple markup (*markup set then), as subtitle_markup and
// ssa_dialogue_markup make it. Text without such styling is subtitle_packet_text's.
int subtitle_packet_event_text(AVCodecID id, const uint8_t *data, int size, double start,
                               float *duration, subtitle_text_buffer *buf, const char **text,
                               bool *markup);
