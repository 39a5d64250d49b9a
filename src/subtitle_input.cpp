/*
 * Implements the subtitle input calls without handling subtitles: opening requests zero Kate
 * streams, and the later calls do nothing.
 */
#include "subtitle_input.h"

// Returns null as the normal pass state, which the functions below accept because they never read
// it.
subtitle_input *subtitle_input_open(convert_settings *, oggmux_info *info) {
    oggmux_setup_kate_streams(info, 0);
    return nullptr;
}
void subtitle_kate_params(convert_settings *, oggmux_info *, AVRational) {}
void subtitle_skip_to_start(convert_settings *) {}
void subtitle_input_packet(subtitle_input *, convert_settings *, oggmux_info *, const AVPacket *) {}
void subtitle_schedule(convert_settings *, oggmux_info *) {}
void subtitle_input_close(subtitle_input *, convert_settings *, oggmux_info *, int) {}
