// SPDX-License-Identifier: GPL-2.0-or-later
// The Theora encoder: one encoder for two-pass and whole-stream rate control, else segments.
#include "encode/theora_encoder.h"

#include "ogg/theorautils.h"
#include "encode/twopass.h"
#include "split/plan_file.h"

#include <cstdio>
#include <cstdlib>

bool oggmux_serial_theora = false;

void theora_encoder_headers(oggmux_info *info) {
    const bool writing = info->passno != 1;
    ogg_packet op;
    if (th_encode_flushheader(info->td, &info->tc, &op) <= 0)
        fatal("Internal Theora library error.\n");
    if (writing) oggmux_video_header(info, &op);
    int r;
    while ((r = th_encode_flushheader(info->td, &info->tc, &op)) != 0) {
        if (r < 0) fatal("Internal Theora library error.\n");
        if (writing) oggmux_video_header(info, &op);
    }
}

void theora_encoder_start(oggmux_info *info) {
    // Segment encoders make the same headers; only those of td are written.
    // A join takes the video packets from the parts; a plan encodes nothing.
    if (info->passno == 0 && !info->theora_set.serial_only && !oggmux_serial_theora &&
        info->split == SPLIT_NONE)
        info->segments = segment_encoder_start(info->ti, info->theora_set, info->threads,
                                               segment_picture_budget());
    if (info->segments) segment_encoder_watch(info->segments, info->interrupted);
}

namespace {

// One picture into the encoder, and its packets into the Theora stream.
void encode_picture(oggmux_info *info, th_ycbcr_buffer ycbcr, int e_o_s) {
    if (info->passno == 2) twopass_feed_frame(info);
    // A second pass refuses pictures beyond those its first-pass data describes.
    if (th_encode_ycbcr_in(info->td, ycbcr) < 0 && info->passno == 2) twopass_data_exhausted();
    if (info->passno == 1) twopass_store_frame(info);

    ogg_packet op;
    while (th_encode_packetout(info->td, e_o_s, &op) > 0) {
        // A first pass writes nothing, so its packets are not kept either.
        if (info->passno != 1) oggmux_video_packet(info, &op);
    }
    if (info->passno == 1 && e_o_s) twopass_store_summary(info);
}

// Moves the packets of finished segments that are due into the Theora stream, in order.
void hand_over_segments(oggmux_info *info) {
    ogg_packet op;
    int r;
    while ((r = segment_encoder_packetout(info->segments, &op)) > 0) oggmux_video_packet(info, &op);
    if (r == -2) fatal("Could not decode the video again for a segment of it.\n");
    if (r < 0) fatal("Could not make a Theora encoder for a segment of the video.\n");
}

}  // namespace

namespace {

// After a picture went to the segments: a failure ends the run, else the due packets move on.
void segments_took(oggmux_info *info, segment_status status) {
    switch (status) {
        case SEGMENT_OK:
        case SEGMENT_NO_PICTURE:  // the converter has reported it
            break;
        case SEGMENT_NO_ENCODER:
            fatal("Could not make a Theora encoder for a segment of the video.\n");
        case SEGMENT_NO_MEMORY:
            fatal("Out of memory.\n");
    }
    hand_over_segments(info);
}

}  // namespace

void oggmux_add_video(oggmux_info *info, th_ycbcr_buffer ycbcr, int dups, int e_o_s) {
    if (info->split == SPLIT_PLAN) {
        // A plan names every picture by its timestamp (the video path refuses those it cannot
        // name): only the blank picture of a video that gave none comes here.
        fprintf(stderr, "Cannot plan: no picture of the video could be decoded.\n");
        exit(1);
    }
    if (info->segments) {
        segments_took(info, segment_encoder_add(info->segments, ycbcr, dups, e_o_s != 0));
        return;
    }
    if (dups > 0) {
        int r = th_encode_ctl(info->td, TH_ENCCTL_SET_DUP_COUNT, &dups, sizeof dups);
        // The encoder refuses counts not below its keyframe frequency: submit the repeats.
        if (r == TH_EINVAL)
            for (int i = 0; i < dups; ++i) encode_picture(info, ycbcr, 0);
    }
    encode_picture(info, ycbcr, e_o_s);
}

void oggmux_add_video_frame(oggmux_info *info, int64_t timestamp, int dups, int e_o_s,
                            segment_picture_fn picture, void *context) {
    if (info->split == SPLIT_PLAN) {
        plan_add_picture(info->plan, timestamp, dups);
        return;
    }
    segments_took(info, segment_encoder_add_frame(info->segments, timestamp, dups, e_o_s != 0,
                                                  picture, context));
}

void theora_encoder_clear(oggmux_info *info) {
    segment_encoder_free(info->segments);
    info->segments = nullptr;
    th_encode_free(info->td);
    info->td = nullptr;
}
