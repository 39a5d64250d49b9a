// Subtitle streams of the input and the scheduling of subtitle events into Kate streams.
#pragma once

#include "settings.h"
#include "theorautils.h"

// Per-pass state: which input streams are taken and which decoders were opened.
struct subtitle_input;

// Takes the supported subtitle streams of the input, loads the subtitle files, drops the records
// that hold nothing and sets up one Kate stream per remaining record. Returns the pass state.
subtitle_input *subtitle_input_open(convert_settings *settings, oggmux_info *info);
// Fills the Kate parameters of every stream (before oggmux_init).
void subtitle_kate_params(convert_settings *settings, oggmux_info *info, AVRational video_rate);
// Skips the events that end at or before the start time.
void subtitle_skip_to_start(convert_settings *settings);
// Turns a packet of a taken input stream into an event; other packets are ignored.
void subtitle_input_packet(subtitle_input *in, convert_settings *settings, oggmux_info *info,
                           const AVPacket *pkt);
// Hands the events due within the next second to the multiplexer.
void subtitle_schedule(convert_settings *settings, oggmux_info *info);
// Ends every Kate stream (flushing with e_o_s) and releases the pass state.
void subtitle_input_close(subtitle_input *in, convert_settings *settings, oggmux_info *info,
                          int e_o_s);
