// SPDX-License-Identifier: GPL-2.0-or-later
// One conversion pass: selects the input streams, prepares the paths and the encoders, and runs
// the loop that reads the input and hands pictures, samples and subtitle events to the
// multiplexer.
#include "input/convert.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <vector>

#include "input/audio_path.h"
#include "input/cut.h"
#include "picture/geometry.h"
#include "input/input_links.h"
#include "input/metadata.h"
#include "ogg/page_writer.h"
#include "ogg/progress.h"
#include "ogg/seek_index.h"
#include "encode/segment_encoder.h"
#include "ogg/skeleton.h"
#include "input/subtitle_input.h"
#include "input/timeline.h"
#include "encode/twopass.h"
#include "input/video_path.h"
#include "input/part_run.h"
#include "split/plan_file.h"

volatile sig_atomic_t convert_interrupted = 0;
video_feed convert_video_feed = VIDEO_FEED_AUTO;
int64_t convert_fed_segments[2] = {0, 0};
bool convert_plan_decodes = false;
bool convert_planned_from_packets = false;

namespace {

// Chooses the converted streams: those named by --audiostream and --videostream when they are of
// their kind, else the first of each (cover pictures are not video), as the options allow.
void select_streams(convert_settings *s, bool quiet) {
    AVFormatContext *ctx = s->context;
    const int n = static_cast<int>(ctx->nb_streams);
    auto type = [&](int i) { return ctx->streams[i]->codecpar->codec_type; };
    if (s->audiostream >= 0 && s->audiostream < n) {
        if (type(s->audiostream) == AVMEDIA_TYPE_AUDIO) {
            s->audio_index = s->audiostream;
            if (!quiet) fprintf(stderr, "  Using stream #0.%d as audio input\n", s->audio_index);
        } else {
            fprintf(stderr,
                    "  The selected stream is not audio, falling back to automatic selection\n");
        }
    }
    if (s->videostream >= 0 && s->videostream < n) {
        if (type(s->videostream) == AVMEDIA_TYPE_VIDEO) {
            s->video_index = s->videostream;
            if (!quiet) fprintf(stderr, "  Using stream #0.%d as video input\n", s->video_index);
        } else {
            fprintf(stderr,
                    "  The selected stream is not video, falling back to automatic selection\n");
        }
    }
    // A cover picture is not video: it goes with the sound as a comment, and only when named
    // with --videostream becomes a video stream.
    int cover = -1;
    for (int i = 0; i < n; ++i) {
        const bool picture = is_attached_picture(ctx->streams[i]);
        if (picture && cover < 0) cover = i;
        if (type(i) == AVMEDIA_TYPE_VIDEO && !picture && s->video_index < 0 && !s->disable_video)
            s->video_index = i;
        if (type(i) == AVMEDIA_TYPE_AUDIO && s->audio_index < 0 && !s->disable_audio)
            s->audio_index = i;
    }
    if (!quiet && cover >= 0 && s->video_index < 0 && !s->disable_video)
        fprintf(stderr,
                "  Stream #0.%d is a cover picture, not video%s (--videostream %d converts the "
                "picture as video)\n",
                cover, s->audio_index >= 0 ? ": the output has sound only" : "", cover);
}

// --- encoder set-up ------------------------------------------------------------------------------

void configure_encoder(convert_settings *s, oggmux_info *info) {
    th_enc_ctx *td = info->td;
    if (info->speed_level >= 0) {
        int max = 0;
        th_encode_ctl(td, TH_ENCCTL_GET_SPLEVEL_MAX, &max, sizeof max);
        if (info->speed_level > max) info->speed_level = max;
        th_encode_ctl(td, TH_ENCCTL_SET_SPLEVEL, &info->speed_level, sizeof info->speed_level);
    }
    const int wanted_keyint = s->keyint;
    if (th_encode_ctl(td, TH_ENCCTL_SET_KEYFRAME_FREQUENCY_FORCE, &s->keyint, sizeof s->keyint) < 0)
        fprintf(stderr, "Could not set keyframe interval to %d.\n", wanted_keyint);
    if (s->soft_target) {
        int flags = TH_RATECTL_CAP_UNDERFLOW;
        if (th_encode_ctl(td, TH_ENCCTL_SET_RATE_FLAGS, &flags, sizeof flags) < 0)
            fprintf(stderr, "Could not set encoder flags for --soft-target\n");
        if (info->twopass == 0 && s->buf_delay < 0) {
            int buffer = soft_target_buffer(s->keyint, s->output_fps);
            if (th_encode_ctl(td, TH_ENCCTL_SET_RATE_BUFFER, &buffer, sizeof buffer) < 0)
                fprintf(stderr, "Could not set rate control buffer for --soft-target\n");
        }
    }
    if (info->passno == 1 && info->split != SPLIT_PLAN) twopass_first_pass_setup(info);
    if (info->passno == 2) {
        twopass_second_pass_setup(info);
        if (info->twopass == 3) {
            info->videotime = 0.0;
            s->frame_count = 0;
        }
    }
    if (info->passno != 1 && s->buf_delay >= 0) {
        const int wanted = s->buf_delay;
        const int r =
            th_encode_ctl(td, TH_ENCCTL_SET_RATE_BUFFER, &s->buf_delay, sizeof s->buf_delay);
        if (s->buf_delay != wanted)
            fprintf(stderr,
                    "Warning: could not set desired buffer delay of %d, using %d instead.\n",
                    wanted, s->buf_delay);
        if (r < 0) fprintf(stderr, "Warning: could not set desired buffer delay.\n");
    }
    // Segment encoders of a parallel run repeat these settings.
    info->theora_set = {info->speed_level, s->keyint,
                        info->passno != 1 && s->buf_delay >= 0 ? s->buf_delay : -1,
                        s->soft_target || info->twopass != 0};
}

void fill_theora_info(convert_settings *s, oggmux_info *info) {
    th_info *ti = &info->ti;
    th_info_init(ti);
    ti->frame_width = s->frame_width;
    ti->frame_height = s->frame_height;
    ti->pic_width = s->picture_width;
    ti->pic_height = s->picture_height;
    ti->pic_x = s->frame_x_offset;
    ti->pic_y = s->frame_y_offset;
    ti->fps_numerator = s->output_fps.num;
    ti->fps_denominator = s->output_fps.den;
    if (s->aspect_numerator == 1 && s->aspect_denominator == 1)
        s->aspect_numerator = s->aspect_denominator = 0;
    ti->aspect_numerator = s->aspect_numerator;
    ti->aspect_denominator = s->aspect_denominator;
    ti->colorspace = static_cast<th_colorspace>(s->colorspace);
    ti->target_bitrate = static_cast<int>(static_cast<int64_t>(s->video_bitrate) * 64870 >> 16);
    ti->quality = s->video_quality;
    ti->keyframe_granule_shift = bit_length(static_cast<unsigned>(s->keyint - 1));
    ti->pixel_fmt = TH_PF_420;
}

// --- segment planning ----------------------------------------------------------------------------

// Pixels a second a live stream asks of the encoders: nonzero for a stream delivered as it
// happens or read as it is written, where the video should leave promptly.
double live_pixel_rate(const convert_settings *s, const oggmux_info *info) {
    const AVFormatContext *ctx = s->context;
    if (!info->outfile) return 0;  // a first pass writes none
    struct stat st {};
    const bool pipe_out = fstat(fileno(info->outfile), &st) != 0 || !S_ISREG(st.st_mode);
    const bool live_in = !ctx->pb || !(ctx->pb->seekable & AVIO_SEEKABLE_NORMAL);
    if (!pipe_out && !live_in) return 0;
    return av_q2d(s->output_fps) * s->frame_width * s->frame_height;
}

// A live stream one encoder keeps up with easily (it sustains some 25 million pixels a second on
// a busy machine) is encoded by it alone: segments would only delay its first pictures by a
// segment's length.
void plan_live_encoder(const convert_settings *s, oggmux_info *info) {
    const double rate = live_pixel_rate(s, info);
    if (rate > 0 && rate < 1e7) info->theora_set.serial_only = 1;
}

// A plan the parts could not follow: the run ends, before any plan file is written.
[[noreturn]] void refuse_plan(const convert_settings *s, const char *reason) {
    fprintf(stderr, "\nCannot plan `%s': %s.\n", s->context->url, reason);
    exit(1);
}

bool numbered_pictures(const AVFormatContext *ctx) {
    return strncmp(ctx->iformat->name, "image2", 6) == 0 ||
           strstr(ctx->iformat->name, "_pipe") != nullptr;
}

// The plan's run: the pictures are named by their timestamps, which a part decoding again from a
// keyframe must find; the segments are those of a run on one machine with these settings.
void begin_plan(video_state *v, const convert_settings *s, oggmux_info *info) {
    const AVFormatContext *ctx = s->context;
    if (s->video_index < 0) refuse_plan(s, "it has no video to encode");
    if (numbered_pictures(ctx))
        refuse_plan(s, "numbered pictures have no stream that a part could decode from the middle");
    if (!ctx->pb || !(ctx->pb->seekable & AVIO_SEEKABLE_NORMAL))
        refuse_plan(s, "the input cannot seek, and each part reads only its own range of it");
    if (info->theora_set.serial_only)
        refuse_plan(s,
                    "--two-pass and --soft-target keep one rate control over the whole video, "
                    "on one machine");
    v->named = true;
    // The plan needs which pictures come and when, not what they show: the decoder skips the
    // pixel work it can (a third of the time at 720p).
    v->dec->skip_loop_filter = AVDISCARD_ALL;
    v->dec->skip_idct = AVDISCARD_ALL;
    // Where the packets' timestamps tell the pictures, nothing needs decoding: a read of the
    // input instead (a 720p minute of H.264 in 0.1 s against 0.5). A cut would start or end the
    // pictures at a point the decoder's own timing sets, so it is decoded.
    convert_planned_from_packets = false;
    if (s->start_time == 0.0 && s->end_time <= 0 && !convert_plan_decodes) {
        auto timing = std::make_unique<packet_timing>();
        if (packet_timing_open(timing.get(), ctx, s->video_index, v->dec->has_b_frames,
                               info->interrupted)) {
            v->timing = std::move(timing);
            v->timing_mark = av_buffer_alloc(1);
            if (!v->timing_mark) fatal("Out of memory.\n");
            convert_planned_from_packets = true;
        }
    }
    split_plan *plan = info->plan;
    plan->video_index = s->video_index;
    plan->segment_length = segment_frame_layout(info->ti, info->theora_set, &plan->warmup);
}

// How the segment encoder gets the pictures.
void plan_segments(video_state *v, convert_settings *s, oggmux_info *info) {
    const AVFormatContext *ctx = s->context;
    // Numbered pictures have no stream to decode again; every picture is its own keyframe anyway.
    const bool images = numbered_pictures(ctx);
    if (convert_video_feed == VIDEO_FEED_PICTURES ||
        (convert_video_feed == VIDEO_FEED_AUTO &&
         (images || segment_encoder_copies_suffice(info->segments))))
        return;
    picture_chain_config workers = v->chain_config;
    workers.tone_map.threads = 1;  // each has a core
    segment_encoder_redecode(info->segments, v->st, workers);
    v->named = true;
}

// --- the pass ------------------------------------------------------------------------------------

// What the pass holds from its start to its end.
struct pass_state {
    video_state v;
    audio_state a;
    AVRational input_rate{0, 1};
    subtitle_input *subs = nullptr;
    bool started = false;  // the input has reached the start time
    AVPacket *pkt = nullptr;
    bool discontinuous = false;  // timestamps may jump (MPEG-TS, MPEG-PS)
    std::vector<stream_clock> clocks;
    input_link link;
    char link_failure[1200] = "";
    // A join: the next video packet of the parts when it waits for the sound, and how many went.
    ogg_packet join_packet{};
    bool join_held = false, join_eos = false, join_ended = false;
    int64_t join_handed = 0;
    int64_t join_read = 0;         // video packets read
    double join_read_time = -1e9;  // output time of the latest packet read
};

// Opens the decoders of the selected streams and the subtitle input.
void open_streams(pass_state *p, convert_settings *s, oggmux_info *info) {
    if (s->video_index >= 0) video_prepare(&p->v, s, info, &p->input_rate);
    if (s->video_index >= 0) {
        s->output_fps = s->framerate.num > 0 ? s->framerate : p->input_rate;
        report_frame_rate(s, p->input_rate, quiet_report(info));
    }
    if (s->audio_index >= 0) audio_prepare(&p->a, s, info);
    if (info->passno != 1) p->subs = subtitle_input_open(s, info);
}

int no_streams(pass_state *p, convert_settings *s, oggmux_info *info) {
    fprintf(stderr, "No video or audio stream found.\n");
    subtitle_input_close(p->subs, s, info, 0);
    video_free(&p->v);
    audio_free(&p->a, s);
    return 1;
}

// Places the streams on the output timeline: its origin, which path leads, and how far one gap
// may be filled.
void prepare_timeline(pass_state *p, convert_settings *s, oggmux_info *info) {
    AVFormatContext *ctx = s->context;
    video_state &v = p->v;
    audio_state &a = p->a;
    info->audio_only = s->video_index < 0;
    info->video_only = s->audio_index < 0;
    // A join takes the video's packets from the parts.
    v.done = s->video_index < 0 || info->split == SPLIT_JOIN;
    a.done = s->audio_index < 0 || info->passno == 1;
    if (s->audio_index >= 0) a.frame = av_frame_alloc();
    s->origin = timeline_origin(s);
    v.lead = a.lead = s->video_index >= 0 && s->audio_index >= 0;
    if (s->audio_index >= 0) a.st = ctx->streams[s->audio_index];
    // One gap is filled with at most the input's own duration; unknown, with a count that still
    // cannot overflow.
    const double input_seconds =
        ctx->duration > 0 ? ctx->duration / static_cast<double>(AV_TIME_BASE) + 1 : 0;
    v.max_gap = 1 << 29;  // twice this still fits the int of a repeat count
    a.max_silence = INT64_MAX / 4;
    if (s->video_index >= 0 && input_seconds > 0)
        v.max_gap = clamp_repeats(input_seconds * av_q2d(s->output_fps), v.max_gap);
    if (input_seconds > 0) a.max_silence = clamp_repeats(input_seconds * s->sample_rate, INT64_MAX);
}

// Makes the Theora encoder and sets the Vorbis parameters.
void prepare_encoders(pass_state *p, convert_settings *s, oggmux_info *info) {
    if (s->video_index >= 0) {
        if (!video_alloc(&p->v)) fatal("Out of memory.\n");
        fill_theora_info(s, info);
        info->td = th_encode_alloc(&info->ti);
        if (!info->td) {
            fprintf(stderr, "The Theora encoder refused the video parameters (%dx%d at %d/%d).\n",
                    s->frame_width, s->frame_height, s->output_fps.num, s->output_fps.den);
            exit(1);
        }
        configure_encoder(s, info);
        p->v.keyint = s->keyint;
    }
    info->channels = s->channels;
    info->sample_rate = s->sample_rate;
    info->vorbis_quality = s->audio_quality * 0.1;
    info->vorbis_bitrate = s->audio_bitrate;
}

// Starts the multiplexer, and with it the segment encoders.
void open_output(pass_state *p, convert_settings *s, oggmux_info *info) {
    if (info->passno != 1) subtitle_kate_params(p->subs, s, info, p->input_rate);
    info->interrupted = &convert_interrupted;
    if (s->video_index >= 0) plan_live_encoder(s, info);
    oggmux_init(info);
    if (info->segments && s->video_index >= 0) plan_segments(&p->v, s, info);
    if (info->split == SPLIT_PLAN) begin_plan(&p->v, s, info);
}

// Goes to the start time and sets the limits of the end time.
void go_to_start(pass_state *p, convert_settings *s, oggmux_info *info) {
    if (s->start_time != 0.0) {
        seek_to_start(s, p->v);
        if (info->passno != 1) subtitle_skip_to_start(s);
    }
    set_cut_limits(s, &p->v, &p->a);
}

void start_reading(pass_state *p, const convert_settings *s) {
    p->pkt = av_packet_alloc();
    if (!p->pkt) fatal("Out of memory.\n");
    p->discontinuous = s->context->iformat->flags & AVFMT_TS_DISCONT;
    p->clocks.resize(s->context->nb_streams);
}

// Reads the next packet into p->pkt, from the next link when the current one has ended, its
// timestamps mended; false at the end of the input (or of what can be converted).
bool read_packet(pass_state *p, convert_settings *s, oggmux_info *info) {
    AVFormatContext *ctx = s->context;
    AVPacket *pkt = p->pkt;
    int read = convert_interrupted ? AVERROR_EXIT : av_read_frame(ctx, pkt);
    if (read < 0 && !convert_interrupted && !p->link_failure[0]) {
        const int r = open_next_link(s, &p->v, &p->a, info, &p->link, read, p->link_failure,
                                     sizeof p->link_failure);
        if (r > 0 && info->split == SPLIT_PLAN)
            refuse_plan(s, "a chained Ogg file has links that no part can seek to");
        if (r > 0) {
            ctx = s->context;
            p->clocks.assign(ctx->nb_streams, stream_clock{});
            read = av_read_frame(ctx, pkt);
        }
    }
    if (read < 0) return false;
    if (p->discontinuous && follow_program_change(s, &p->v, &p->a, info, &p->link, pkt,
                                                  p->link_failure, sizeof p->link_failure)) {
        if (info->split == SPLIT_PLAN)
            refuse_plan(s, "its programme changes midway, which a part seeking into it would miss");
        p->clocks.resize(ctx->nb_streams);
    }
    const bool converted_stream =
        pkt->stream_index == s->video_index || pkt->stream_index == s->audio_index;
    // The input's duration spans the timestamps' jump: an estimate from it would be off by
    // the jump, so from here on the length counts as unknown (an end time still holds).
    if (converted_stream && p->discontinuous &&
        mend_discontinuity(&p->clocks[pkt->stream_index], ctx->streams[pkt->stream_index], pkt)) {
        if (info->split == SPLIT_PLAN)
            refuse_plan(s,
                        "its timestamps jump, and a part seeking past the jump could not mend "
                        "them as a whole read does");
        if (s->end_time == 0) info->duration = -1.0;
    }
    link_note(&p->link, s, converted_stream ? ctx->streams[pkt->stream_index] : nullptr, pkt);
    return true;
}

// A join: the parts' video packets enter the stream behind the input read, and at most a second
// ahead of the sound converted so far, so that neither waits long for the other in memory; the
// rest once the input has been read. `cur` is the packet read (null at the end).
void join_video(pass_state *p, convert_settings *s, oggmux_info *info, const AVPacket *cur) {
    if (convert_interrupted) return;  // the join is abandoned
    // On one machine the video comes some seconds behind the input read, as the segments are
    // encoded: subtitle events read meanwhile go to their streams before the pictures reach them.
    // The join keeps as far behind, which gives the same pages.
    if (cur) {
        const AVStream *st = s->context->streams[cur->stream_index];
        const int64_t ts = cur->pts != AV_NOPTS_VALUE ? cur->pts : cur->dts;
        const double t = ts == AV_NOPTS_VALUE ? NAN : output_time(s, st, ts);
        if (t > p->join_read_time) p->join_read_time = t;
    }
    double until = cur ? p->join_read_time - 2.0 : INFINITY;
    if (s->audio_index >= 0 && !p->a.done)
        until = std::min(until, s->sample_count / static_cast<double>(s->sample_rate) + 1.0);
    char error[1400] = "";
    while (!p->join_ended) {
        if (!p->join_held && !(p->join_held = part_reader_next(
                                   info->parts, &p->join_packet.bytes, &p->join_packet.granulepos,
                                   &p->join_eos, error, sizeof error))) {
            if (error[0]) {
                fprintf(stderr, "\n%s\n", error);
                exit(1);
            }
            p->join_ended = true;
            break;
        }
        ogg_packet &op = p->join_packet;
        if (th_granule_time(info->td, op.granulepos) > until) break;
        op.packet = info->parts->data.data();
        op.b_o_s = 0;
        op.e_o_s = p->join_eos;
        op.packetno = 3 + p->join_handed++;  // after the three header packets
        oggmux_video_packet(info, &op);
        p->join_held = false;
        p->join_ended = p->join_eos;
        if (info->with_kate) subtitle_schedule(s, info);
        oggmux_flush(info, 0);
    }
}

// Whether a join has read the input as far as a run on one machine would: there the video ends
// at the end of the input, or at the frame limit once the plan's last video packet is read; the
// subtitle packets up to there are the same.
bool join_input_done(const pass_state *p, const convert_settings *s, const oggmux_info *info) {
    if (info->split != SPLIT_JOIN || s->video_index < 0) return true;
    return p->v.frame_limit > 0 && p->join_read >= static_cast<int64_t>(info->plan->packets.size());
}

// One step of the loop: the packet (null at the end) to its path, subtitles due, pages out.
void convert_step(pass_state *p, convert_settings *s, oggmux_info *info, const AVPacket *cur) {
    video_state &v = p->v;
    audio_state &a = p->a;
    if (v.frame_limit > 0 && s->frame_count >= v.frame_limit) v.end = v.end_by_limit = true;
    if (!v.done && (v.end || (cur && cur->stream_index == s->video_index)))
        video_step(&v, s, info, cur);
    if (!a.done && (a.end || (cur && cur->stream_index == s->audio_index)))
        audio_step(&a, s, info, cur);
    if (info->split == SPLIT_JOIN) join_video(p, s, info, cur);
    if (info->passno != 1) {
        // Subtitle streams are taken from the first link only.
        if (cur && p->link.number == 1) subtitle_input_packet(p->subs, s, info, cur);
        if (info->with_kate) subtitle_schedule(s, info);
    }
    // A join's video has ended once the last part's last packet is in.
    const bool video_in = v.done && (info->split != SPLIT_JOIN || p->join_ended);
    oggmux_flush(info, a.done && video_in ? 2 : 0);
}

// The input has ended: the decoders give what they still hold, and the paths end.
void drain(pass_state *p, convert_settings *s, oggmux_info *info) {
    p->a.end = s->audio_index >= 0;
    p->v.end = s->video_index >= 0;
    convert_step(p, s, info, nullptr);
    av_packet_unref(p->pkt);
}

// Closes the streams and the output. Returns convert_run's status.
int finish(pass_state *p, convert_settings *s, oggmux_info *info) {
    video_state &v = p->v;
    av_packet_free(&p->pkt);

    if (info->split == SPLIT_JOIN) {
        // A cut ends the reading before the input does: the rest of the video goes in now.
        join_video(p, s, info, nullptr);
        oggmux_flush(info, 2);
        s->frame_count = info->plan->pictures_total;
    }
    // A first pass converts no sound; the second will when there is an audio stream.
    const bool sound = info->passno == 1 ? s->audio_index >= 0 : s->sample_count > 0;
    const bool nothing = (s->frame_count == 0 || v.blank) && !sound;
    if (v.blank && !nothing)
        fprintf(stderr,
                "\nWarning: no picture could be decoded; the video holds one blank picture.\n");
    if (info->passno != 1) subtitle_input_close(p->subs, s, info, 2);
    if (info->segments)
        segment_encoder_counts(info->segments, &convert_fed_segments[0], &convert_fed_segments[1]);
    video_free(&v);
    audio_free(&p->a, s);
    if (info->passno != 1 && info->with_seek_index && !nothing) write_seek_index(info);
    // The final report gives the length of the result: the input's own duration can be far off
    // (timestamps that jump, an end time past the end) or unknown.
    info->duration =
        info->passno == 1 ? info->videotime : std::max(info->audiotime, info->videotime);
    oggmux_close(info);
    if (p->link_failure[0]) {
        fprintf(stderr, "\n%s\n", p->link_failure);
        return nothing ? 1 : 2;
    }
    if (!nothing) return 0;
    // After the final progress report, so that the reason is the last line.
    fprintf(stderr, "\nNo picture or sound of `%s' could be converted.\n", s->context->url);
    return 1;
}

// A part of a plan: the video alone, from the packets its segments decode.
int run_part(pass_state *p, convert_settings *s, oggmux_info *info) {
    if (s->video_index >= 0) video_prepare(&p->v, s, info, &p->input_rate);
    if (s->video_index < 0) {
        fprintf(stderr, "\nNo video stream of `%s' can be decoded.\n", s->context->url);
        video_free(&p->v);
        return 1;
    }
    s->output_fps = s->framerate.num > 0 ? s->framerate : p->input_rate;
    report_frame_rate(s, p->input_rate, quiet_report(info));
    prepare_encoders(p, s, info);
    info->interrupted = &convert_interrupted;
    const int r = part_run(s, info, &p->v);
    th_encode_free(info->td);
    info->td = nullptr;
    th_info_clear(&info->ti);
    video_free(&p->v);
    return r;
}

}  // namespace

int convert_run(convert_settings *s, oggmux_info *info) {
    pass_state p;
    p.started = s->start_time == 0.0;
    select_streams(s, info->quiet);
    if (info->split == SPLIT_PART) return run_part(&p, s, info);
    open_streams(&p, s, info);
    if (s->video_index < 0 && s->audio_index < 0) return no_streams(&p, s, info);
    prepare_timeline(&p, s, info);
    prepare_encoders(&p, s, info);
    open_output(&p, s, info);
    go_to_start(&p, s, info);

    start_reading(&p, s);
    for (;;) {
        if (!read_packet(&p, s, info)) {
            drain(&p, s, info);
            break;
        }
        if (!p.started && cut_before_start(&p.started, s, &p.v, info, p.pkt)) {
            av_packet_unref(p.pkt);
            continue;
        }
        if (info->split == SPLIT_JOIN && p.pkt->stream_index == s->video_index) ++p.join_read;
        convert_step(&p, s, info, p.pkt);
        av_packet_unref(p.pkt);
        if (p.a.done && p.v.done && join_input_done(&p, s, info)) break;
    }
    return finish(&p, s, info);
}
