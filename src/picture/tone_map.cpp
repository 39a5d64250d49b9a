// SPDX-License-Identifier: GPL-2.0-or-later
#include "picture/tone_map.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/mastering_display_metadata.h>
}

struct tone_map {
    tone_map_plan plan;
    AVFilterGraph *graph = nullptr;
    AVFilterContext *src = nullptr, *sink = nullptr;
    AVFrame *out = nullptr;
    int width = 0, height = 0, format = AV_PIX_FMT_NONE;  // what the graph was made for
};

namespace {

// Linear light is scaled so that 1.0 is SDR white, 100 cd/m2: SDR-range content keeps its level.
constexpr double kWhiteNits = 100;
// The tone curve is linear up to this level and rolls off above it towards the peak. A knee this
// high keeps SDR-range content within a few code values of its level (lower knees darkened
// generated SDR content in PQ and HLG to 23-28 dB); highlights above about twice SDR white share
// the last few code values.
constexpr double kKnee = 0.9;
// HLG's nominal display peak, and the one assumed for PQ whose stream does not say.
constexpr double kDefaultPeakNits = 1000;

bool hdr_transfer(AVColorTransferCharacteristic trc) {
    return trc == AVCOL_TRC_SMPTE2084 || trc == AVCOL_TRC_ARIB_STD_B67;
}

// The stream's colour description as zscale's input options (FFmpeg's numbers, which zscale
// shares); a value zscale cannot convert is replaced by the common one for the primaries.
int transfer_in(AVColorTransferCharacteristic trc) {
    switch (trc) {
        case AVCOL_TRC_SMPTE2084:
        case AVCOL_TRC_ARIB_STD_B67:
        case AVCOL_TRC_BT2020_10:
        case AVCOL_TRC_BT2020_12:
        case AVCOL_TRC_SMPTE170M:
        case AVCOL_TRC_IEC61966_2_1:
        case AVCOL_TRC_LINEAR:
            return trc;
        default:
            return AVCOL_TRC_BT709;
    }
}

int matrix_in(AVColorSpace space, bool wide) {
    switch (space) {
        case AVCOL_SPC_BT709:
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return space;
        default:
            return wide ? AVCOL_SPC_BT2020_NCL : AVCOL_SPC_BT709;
    }
}

int primaries_in(AVColorPrimaries pri) {
    switch (pri) {
        case AVCOL_PRI_BT2020:
        case AVCOL_PRI_SMPTE170M:
        case AVCOL_PRI_SMPTE240M:
        case AVCOL_PRI_SMPTE431:
        case AVCOL_PRI_SMPTE432:
            return pri;
        default:
            return AVCOL_PRI_BT709;
    }
}

// The brightest level a PQ stream says it holds (content light level, else the mastering
// display), in cd/m2; the default when it says nothing.
double pq_peak_nits(const AVStream *st) {
    size_t size = 0;
    const auto *cll = reinterpret_cast<const AVContentLightMetadata *>(
        av_stream_get_side_data(st, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &size));
    if (cll && size >= sizeof *cll && cll->MaxCLL > 0) return cll->MaxCLL;
    const auto *md = reinterpret_cast<const AVMasteringDisplayMetadata *>(
        av_stream_get_side_data(st, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, &size));
    if (md && size >= sizeof *md && md->has_luminance && md->max_luminance.den > 0 &&
        av_q2d(md->max_luminance) > 0)
        return av_q2d(md->max_luminance);
    return kDefaultPeakNits;
}

void describe(int err, const char *what, char *error, size_t size) {
    char reason[128];
    av_strerror(err, reason, sizeof reason);
    snprintf(error, size, "Could not set up the HDR to SDR mapping (%s: %s).", what, reason);
}

bool make_graph(tone_map *t, const AVFrame *f, char *error, size_t error_size) {
    avfilter_graph_free(&t->graph);
    t->graph = avfilter_graph_alloc();
    if (!t->graph) {
        snprintf(error, error_size, "Out of memory.");
        return false;
    }
    t->graph->nb_threads = std::max(1, t->plan.threads);
    char args[160];
    const AVRational sar =
        f->sample_aspect_ratio.num > 0 ? f->sample_aspect_ratio : AVRational{1, 1};
    snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/90000:pixel_aspect=%d/%d",
             f->width, f->height, f->format, sar.num, sar.den);
    int err = avfilter_graph_create_filter(&t->src, avfilter_get_by_name("buffer"), "in", args,
                                           nullptr, t->graph);
    if (err >= 0)
        err = avfilter_graph_create_filter(&t->sink, avfilter_get_by_name("buffersink"), "out",
                                           nullptr, nullptr, t->graph);
    if (err < 0) {
        describe(err, "buffer filters", error, error_size);
        return false;
    }
    AVFilterInOut *outputs = avfilter_inout_alloc(), *inputs = avfilter_inout_alloc();
    if (outputs && inputs) {
        outputs->name = av_strdup("in");
        outputs->filter_ctx = t->src;
        inputs->name = av_strdup("out");
        inputs->filter_ctx = t->sink;
        err = avfilter_graph_parse_ptr(t->graph, t->plan.filters, &inputs, &outputs, nullptr);
        // zscale works on slices as though each were a picture of its own (chroma is upsampled
        // at their edges as at the picture's), so the pictures would follow the thread count.
        for (unsigned i = 0; err >= 0 && i < t->graph->nb_filters; ++i)
            if (strcmp(t->graph->filters[i]->filter->name, "zscale") == 0)
                t->graph->filters[i]->nb_threads = 1;
        if (err >= 0) err = avfilter_graph_config(t->graph, nullptr);
    } else {
        err = AVERROR(ENOMEM);
    }
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (err < 0) {
        describe(err, t->plan.filters, error, error_size);
        avfilter_graph_free(&t->graph);
        return false;
    }
    t->width = f->width;
    t->height = f->height;
    t->format = f->format;
    return true;
}

}  // namespace

tone_map_plan tone_map_plan_for(const AVStream *st, int width, int height) {
    tone_map_plan plan;
    const AVCodecParameters *par = st->codecpar;
    const bool hdr = hdr_transfer(par->color_trc);
    const bool wide = par->color_primaries == AVCOL_PRI_BT2020;
    if (!hdr && !wide) return plan;
    const bool pq = par->color_trc == AVCOL_TRC_SMPTE2084;
    const char *primaries = wide                                      ? ", BT.2020"
                            : par->color_primaries == AVCOL_PRI_BT709 ? ", BT.709"
                                                                      : "";
    char what[40];
    if (hdr)
        snprintf(what, sizeof what, "HDR video (%s%s)", pq ? "PQ" : "HLG", primaries);
    else
        snprintf(what, sizeof what, "Wide-gamut video (BT.2020)");
    if (!avfilter_get_by_name("zscale") || !avfilter_get_by_name("tonemap")) {
        snprintf(plan.report, sizeof plan.report,
                 "  %s left as recorded: this FFmpeg has no zscale and tonemap filters.\n", what);
        return plan;
    }
    snprintf(plan.report, sizeof plan.report, "  %s mapped to SDR BT.709\n", what);

    // The peak in units of SDR white; a stream that fits SDR needs no curve, only the gamut
    // clipped.
    const double peak =
        hdr ? std::min(pq ? pq_peak_nits(st) : kDefaultPeakNits, 10000.0) / kWhiteNits : 1.0;
    char curve[96] = "";
    if (peak > 1.0)
        snprintf(curve, sizeof curve, "tonemap=mobius:param=%g:desat=2:peak=%g,", kKnee, peak);
    // spline36 for the chroma planes: bilinear blurs colour edges, up to 6 dB more lost on the
    // chroma planes in the round trip through RGB.
    snprintf(plan.filters, sizeof plan.filters,
             "zscale=tin=%d:min=%d:pin=%d:rin=%s:t=linear:p=bt709:npl=%g:f=spline36,"
             "format=gbrpf32le,%s"
             "zscale=t=bt709:m=bt709:r=limited:f=spline36:w=%d:h=%d,format=yuv420p",
             transfer_in(par->color_trc), matrix_in(par->color_space, wide),
             primaries_in(par->color_primaries),
             par->color_range == AVCOL_RANGE_JPEG ? "full" : "limited", kWhiteNits, curve, width,
             height);
    plan.active = true;
    return plan;
}

tone_map *tone_map_open(const tone_map_plan &plan) {
    auto *t = new tone_map;
    t->plan = plan;
    t->out = av_frame_alloc();
    if (!t->out) tone_map_close(&t);
    return t;
}

bool tone_map_apply(tone_map *t, const AVFrame *f, picture *out, char *error, size_t error_size) {
    av_frame_unref(t->out);
    if ((!t->graph || f->width != t->width || f->height != t->height || f->format != t->format) &&
        !make_graph(t, f, error, error_size))
        return false;
    // KEEP_REF only takes a reference of the decoder's frame; it is not changed.
    int err =
        av_buffersrc_add_frame_flags(t->src, const_cast<AVFrame *>(f), AV_BUFFERSRC_FLAG_KEEP_REF);
    if (err >= 0) err = av_buffersink_get_frame(t->sink, t->out);
    if (err < 0) {
        char reason[128];
        av_strerror(err, reason, sizeof reason);
        snprintf(error, error_size, "Could not map an HDR picture to SDR (%s).", reason);
        return false;
    }
    for (int p = 0; p < 4; ++p) {
        out->data[p] = t->out->data[p];
        out->linesize[p] = t->out->linesize[p];
    }
    return true;
}

void tone_map_close(tone_map **t) {
    if (!*t) return;
    avfilter_graph_free(&(*t)->graph);
    av_frame_free(&(*t)->out);
    delete *t;
    *t = nullptr;
}
