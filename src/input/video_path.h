// SPDX-License-Identifier: GPL-2.0-or-later
// The video path: decodes the chosen video stream, places its pictures on the output timeline
// (start, frame limit, A/V sync repeats) and hands them, through the picture chain, to the Theora
// encoder or to the segments that decode them again.
#pragma once

#include <cstdint>
#include <memory>

#include "encode/encoders.h"
#include "picture/picture_chain.h"
#include "common/settings.h"
#include "split/packet_timing.h"

// What the video path holds from video_prepare to video_free.
struct video_state {
    AVCodecContext *dec = nullptr;
    AVStream *st = nullptr;
    AVFrame *frame = nullptr;
    int display_width = 0, display_height = 0;  // of the decoded pictures
    int cropped_width = 0, cropped_height = 0;
    bool pad = false;  // frame size differs from the picture size
    picture_chain_config chain_config;
    picture_chain *chain = nullptr;

    // The decoded picture held back, so that the final one can be flagged; the chain runs on it
    // when it is submitted, unless the segment it goes to decodes it again itself.
    AVFrame *held = nullptr;
    bool holding = false;
    // Pictures are named by their timestamps to workers that decode again: each decoded picture
    // so far had a timestamp of its own, rising, and the size and format of the first.
    bool named = false;
    int64_t last_pts = AV_NOPTS_VALUE;
    int first_width = 0, first_height = 0, first_format = AV_PIX_FMT_NONE;

    bool end = false;           // no more input for the decoder
    bool end_by_limit = false;  // the frame limit was reached
    bool drained = false;       // the empty packet was sent
    bool done = false;
    int64_t frame_limit = 0;
    int pending_dups = 0;  // duplicates to request when the held picture is submitted
    bool blank = false;    // no picture came: the stream holds one blank picture
    // Before the first picture is placed, the latest picture before the start: it is the one
    // shown at the start time when the next one comes a frame or more after it.
    AVFrame *before_start = nullptr;
    bool placed = false;  // the first picture has its place on the timeline
    bool lead = false;    // a late first picture is shown from output time 0 (audio runs too)
    double base = 0.0;    // output time of encoded frame 0 for the sync rule
    int64_t max_gap = 0;  // most repeats one gap may get: the input's own duration in frames
    int keyint = 0;       // the encoder takes repeat counts below this in one request
    // A plan whose pictures follow from the packets: nothing is decoded, each picture is its
    // timestamp, marked with one small buffer (a held or kept-aside frame must have one).
    std::unique_ptr<packet_timing> timing;
    AVBufferRef *timing_mark = nullptr;
};

// Opens the decoder of stream s->video_index and its picture chain and decides the picture
// geometry (s's picture and frame sizes, aspect, colour tables), printing the report lines unless
// the pass is quiet; *input_rate gets the input frame rate and s->fps its value. A stream that
// cannot be decoded leaves s->video_index -1; cropping that leaves no picture, or a chain that
// cannot be made, ends the process with status 1.
void video_prepare(video_state *v, convert_settings *s, oggmux_info *info, AVRational *input_rate);

// Allocates the path's frames; false when out of memory.
bool video_alloc(video_state *v);

// Frees what the path holds, prepared or not.
void video_free(video_state *v);

// The video step of one loop iteration; pkt is null when no packet was read. Decodes pkt, submits
// the pictures due, and at the end drains the decoder and submits the last picture (or a blank
// one, when none came and there is sound), setting v->done.
void video_step(video_state *v, convert_settings *s, oggmux_info *info, const AVPacket *pkt);

// Takes the pictures the decoder has ready now until it has none or the path is done.
void receive_pictures(video_state *v, convert_settings *s, oggmux_info *info);
