// SPDX-License-Identifier: GPL-2.0-or-later
#include "picture/rotation.h"

#include <cmath>
#include <cstdio>
#include <string>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/display.h>
}

// Holds one configured graph and two frame shells that are reused from picture to picture. `src`
// and `sink` belong to `graph` and go when it is freed, so rotation_close does not free them
// itself.
struct rotation {
    AVFilterGraph *graph = nullptr;
    AVFilterContext *src = nullptr, *sink = nullptr;
    AVFrame *in = nullptr, *out = nullptr;
    AVBufferRef *owner = nullptr;  // stands for the caller's planes, which the graph only reads
    int width = 0, height = 0;
    // Rises by one with each picture, so the graph sees increasing timestamps in its 1/25 time
    // base.
    int64_t pts = 0;
};

namespace {

// Free callback for the static byte behind `owner`: nothing was allocated, so nothing may be
// released when the last reference goes.
void no_free(void *, uint8_t *) {}

template <size_t N>
void set(char (&dst)[N], const char *text) {
    snprintf(dst, N, "%s", text);
}

void describe(int err, const char *what, char *error, size_t size) {
    char reason[128];
    av_strerror(err, reason, sizeof reason);
    snprintf(error, size, "%s: %s", what, reason);
}

}  // namespace

rotation_plan rotation_plan_for(const AVStream *st) {
    rotation_plan plan;
    size_t size = 0;
    // Nine 32-bit values in row order; m[0], m[1], m[3] and m[4] hold the turn and the flips.
    // Shorter side data is treated like none.
    const auto *m = reinterpret_cast<const int32_t *>(
        av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size));
    if (!m || size < 9 * sizeof(int32_t)) return plan;
    // The matrix turns counterclockwise; pictures are turned back clockwise, a whole number of
    // degrees, with -0.9 degrees counting as 0.
    double theta = -std::round(av_display_rotation_get(m));
    // NaN fails the angle comparisons below, so a degenerate matrix would otherwise still reach
    // the m[4] test and could be given a flip.
    if (std::isnan(theta)) return plan;
    // Brings the angle to 0 to 359. A matrix angle of 90 is -90 here; floor(-0.25 + 0.0025) is -1,
    // so 360 is added and the clockwise turn is 270.
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    // The determinant's sign tells a mirrored picture: a quarter turn then transposes the other
    // way, a half turn flips one axis only.
    if (std::fabs(theta - 90) < 1.0) {
        set(plan.filters, m[3] > 0 ? "transpose=cclock_flip" : "transpose=clock");
        plan.swaps_sides = true;
        plan.degrees = 90;
    } else if (std::fabs(theta - 180) < 1.0) {
        // A mirrored picture can also read as 180 degrees: with m[0] < 0 and m[4] > 0 hflip alone
        // puts it right, while two negative values are a true half turn.
        if (m[0] < 0 && m[4] < 0)
            set(plan.filters, "hflip,vflip");
        else if (m[0] < 0)
            set(plan.filters, "hflip");
        else if (m[4] < 0)
            set(plan.filters, "vflip");
        plan.degrees = 180;
    } else if (std::fabs(theta - 270) < 1.0) {
        set(plan.filters, m[3] < 0 ? "transpose=clock_flip" : "transpose=cclock");
        plan.swaps_sides = true;
        plan.degrees = 270;
    } else if (std::fabs(theta) > 1.0) {
        // An odd angle keeps the picture size; the corners outside it are lost.
        snprintf(plan.filters, sizeof plan.filters, "rotate=%f*PI/180", theta);
        plan.degrees = static_cast<int>(theta);
    } else if (m[4] < 0) {
        set(plan.filters, "vflip");
    }
    // A negative determinant is a mirror image, which the turn alone does not undo.
    const bool mirrored = static_cast<double>(m[0]) * m[4] - static_cast<double>(m[1]) * m[3] < 0;
    // The filter text decides the wording, because a lone hflip carries 180 in `degrees` and would
    // be reported as a turn. With no filters the report stays empty.
    const std::string chain = plan.filters;
    if (chain == "vflip")
        snprintf(plan.report, sizeof plan.report, "  Flipping the video upside down.\n");
    else if (chain == "hflip")
        snprintf(plan.report, sizeof plan.report, "  Flipping the video left to right.\n");
    else if (!chain.empty())
        snprintf(plan.report, sizeof plan.report, "  Rotating the video by %d degrees%s.\n",
                 plan.degrees, mirrored ? " and flipping it" : "");
    return plan;
}

// Links a buffer source, the plan's filters and a buffer sink. The plan must name at least one
// filter, as its text is put straight before ",format=yuv420p". Each failure branch ends in
// rotation_close, which copes with members that are still null.
rotation *rotation_open(const rotation_plan &plan, int width, int height, char *error,
                        size_t error_size) {
    auto *r = new rotation;
    r->width = width;
    r->height = height;
    r->graph = avfilter_graph_alloc();
    r->in = av_frame_alloc();
    r->out = av_frame_alloc();
    static uint8_t token;
    // The caller's planes have no reference count, and libavfilter would copy a frame without a
    // buffer. A reference to this dummy byte avoids the copy, and being read-only it makes filters
    // write their results elsewhere. It does not keep the planes alive; that stays with the
    // caller.
    r->owner = av_buffer_create(&token, 1, no_free, nullptr, AV_BUFFER_FLAG_READONLY);
    if (!r->graph || !r->in || !r->out || !r->owner) {
        snprintf(error, error_size, "out of memory");
        rotation_close(&r);
        return nullptr;
    }
    char args[128];
    snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/25:pixel_aspect=1/1",
             width, height, AV_PIX_FMT_YUV420P);
    int err = avfilter_graph_create_filter(&r->src, avfilter_get_by_name("buffer"), "in", args,
                                           nullptr, r->graph);
    if (err >= 0)
        err = avfilter_graph_create_filter(&r->sink, avfilter_get_by_name("buffersink"), "out",
                                           nullptr, nullptr, r->graph);
    if (err < 0) {
        describe(err, "buffer filters", error, error_size);
        rotation_close(&r);
        return nullptr;
    }
    // Named from the graph's side: `outputs` is the open end of the source, which feeds the first
    // filter, and `inputs` is the open end of the sink.
    AVFilterInOut *outputs = avfilter_inout_alloc(), *inputs = avfilter_inout_alloc();
    if (outputs && inputs) {
        // "in" and "out" are the labels the parser gives to the unlabelled ends of a chain. The
        // names are duplicated because avfilter_inout_free frees them.
        outputs->name = av_strdup("in");
        outputs->filter_ctx = r->src;
        inputs->name = av_strdup("out");
        inputs->filter_ctx = r->sink;
        // The result stays YUV 4:2:0 for the rest of the chain.
        char chain[128];
        snprintf(chain, sizeof chain, "%s,format=yuv420p", plan.filters);
        err = avfilter_graph_parse_ptr(r->graph, chain, &inputs, &outputs, nullptr);
        if (err >= 0) err = avfilter_graph_config(r->graph, nullptr);
    } else {
        err = AVERROR(ENOMEM);
    }
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (err < 0) {
        describe(err, plan.filters, error, error_size);
        rotation_close(&r);
        return nullptr;
    }
    r->in->format = AV_PIX_FMT_YUV420P;
    r->in->width = width;
    r->in->height = height;
    // Moves the only reference into the frame; if `owner` kept it too, rotation_close would
    // release it twice.
    r->in->buf[0] = r->owner;
    r->owner = nullptr;  // the input frame holds it now
    return r;
}

bool rotation_apply(rotation *r, const picture &in, picture *out) {
    // Drops the previous result first, which is why a picture handed out earlier ends with this
    // call.
    av_frame_unref(r->out);
    for (int p = 0; p < 3; ++p) {
        r->in->data[p] = in.data[p];
        r->in->linesize[p] = in.linesize[p];
    }
    r->in->pts = r->pts++;
    // KEEP_REF: the graph takes its own reference to the same planes, no copy is made.
    if (av_buffersrc_add_frame_flags(r->src, r->in, AV_BUFFERSRC_FLAG_KEEP_REF) < 0 ||
        av_buffersink_get_frame(r->sink, r->out) < 0)
        return false;
    // Copies four entries although YUV 4:2:0 fills three, so that `out` keeps no stale fourth
    // plane.
    for (int p = 0; p < 4; ++p) {
        out->data[p] = r->out->data[p];
        out->linesize[p] = r->out->linesize[p];
    }
    return true;
}

void rotation_close(rotation **r) {
    if (!*r) return;
    avfilter_graph_free(&(*r)->graph);
    av_frame_free(&(*r)->in);
    av_frame_free(&(*r)->out);
    av_buffer_unref(&(*r)->owner);
    delete *r;
    *r = nullptr;
}
