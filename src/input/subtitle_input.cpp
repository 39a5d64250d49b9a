// SPDX-License-Identifier: GPL-2.0-or-later
// Subtitle streams of the input and of subtitle files become Kate streams: taking the input's
// text streams, turning their packets into events, and handing events to the multiplexer.
#include "input/subtitle_input.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "subtitles/ssa.h"
#include "subtitles/subrip.h"
#include "subtitles/subtitles.h"

struct subtitle_input {
    int nb_streams;
    unsigned char *taken;       // per input stream: its packets become events
    AVCodecContext **decoders;  // per input stream: the decoder opened for it, or null
    bool muxing;                // the Kate parameters are set and oggmux_init follows
    subtitle_text_buffer text;
};

namespace {

bool reserve(subtitle_text_buffer *buf, size_t n) {
    if (n <= buf->capacity) return true;
    auto *grown = static_cast<char *>(realloc(buf->data, n));
    if (!grown) return false;
    buf->data = grown;
    buf->capacity = n;
    return true;
}

// Line ends of SubRip text in Matroska are CR LF; events keep LF only, as the SubRip loader
// stores them.
int plain_text(const uint8_t *data, int size, subtitle_text_buffer *buf, const char **text) {
    const char *p = reinterpret_cast<const char *>(data);
    *text = p;
    if (!memchr(p, '\r', size)) return size;
    if (!reserve(buf, size)) return -1;
    int n = 0;
    for (int i = 0; i < size; ++i)
        if (p[i] != '\r' || i + 1 >= size || p[i + 1] != '\n') buf->data[n++] = p[i];
    *text = buf->data;
    return n;
}

int mov_text(const uint8_t *data, int size, const char **text) {
    if (size <= 1) return -1;
    const int n = data[0] << 8 | data[1];
    const int len = std::min(size - 2, n);
    *text = reinterpret_cast<const char *>(data + 2);
    return len > 0 ? len : -1;
}

void format_ssa_time(char *out, size_t n, long long cs) {
    if (cs < 0) cs = 0;
    snprintf(out, n, "%lld:%02lld:%02lld.%02lld", cs / 360000, cs / 6000 % 60, cs / 100 % 60,
             cs % 100);
}

// Packets of today's demuxers hold ReadOrder,Layer,Style,Name,MarginL,MarginR,MarginV,Effect,Text
// with the times in the packet; older ones held whole "Dialogue:" lines. The former is rebuilt
// into the latter, so that one dialogue parser serves both.
int ssa_text(const uint8_t *data, int size, double start, float *duration,
             subtitle_text_buffer *buf, const char **text, bool *markup) {
    const char *p = reinterpret_cast<const char *>(data);
    const char *c1 = static_cast<const char *>(memchr(p, ',', size));
    const char *c2 =
        c1 ? static_cast<const char *>(memchr(c1 + 1, ',', p + size - c1 - 1)) : nullptr;
    const bool legacy = size >= 9 && memcmp(p, "Dialogue:", 9) == 0;
    if (!reserve(buf, static_cast<size_t>(size) + 64)) return -1;
    if (legacy || !c2) {
        memcpy(buf->data, p, size);
        buf->data[size] = '\0';
    } else {
        const long long from = std::llround(start * 100);
        const long long to = from + std::llround(*duration * 100.0);
        char t0[32], t1[32];
        format_ssa_time(t0, sizeof t0, from);
        format_ssa_time(t1, sizeof t1, to);
        snprintf(buf->data, buf->capacity, "Dialogue: %.*s,%s,%s,%.*s",
                 static_cast<int>(c2 - c1 - 1), c1 + 1, t0, t1, static_cast<int>(p + size - c2 - 1),
                 c2 + 1);
    }
    *duration = ssa_dialogue_duration(buf->data);
    char *dialogue = markup ? ssa_dialogue_markup(buf->data, markup) : ssa_dialogue_text(buf->data);
    if (!dialogue) {
        *text = p;
        return size;
    }
    const size_t len = strlen(dialogue);
    if (!reserve(buf, len + 1)) {
        free(dialogue);
        return -1;
    }
    memcpy(buf->data, dialogue, len + 1);
    free(dialogue);
    *text = buf->data;
    return static_cast<int>(len);
}

// Replaces a SubRip or WebVTT text by its Kate form when it has one (tags to render or remove).
int styled_text(subtitle_syntax syntax, int len, subtitle_text_buffer *buf, const char **text,
                bool *markup) {
    std::string styled;
    const int kind = subtitle_markup(syntax, *text, static_cast<size_t>(len), &styled);
    if (kind == 0) return len;
    if (!reserve(buf, styled.size() + 1)) return -1;
    memcpy(buf->data, styled.c_str(), styled.size() + 1);
    *text = buf->data;
    *markup = kind == 2;
    return static_cast<int>(styled.size());
}

int packet_text(AVCodecID id, const uint8_t *data, int size, double start, float *duration,
                subtitle_text_buffer *buf, const char **text, bool *markup) {
    if (markup) *markup = false;
    if (!data || size <= 0) return -1;
    switch (id) {
        case AV_CODEC_ID_SSA:
        case AV_CODEC_ID_ASS:
            return ssa_text(data, size, start, duration, buf, text, markup);
        case AV_CODEC_ID_MOV_TEXT:
            return mov_text(data, size, text);
        case AV_CODEC_ID_SUBRIP:
        case AV_CODEC_ID_WEBVTT: {
            const int len = plain_text(data, size, buf, text);
            if (!markup || len < 0) return len;
            return styled_text(id == AV_CODEC_ID_SUBRIP ? SYNTAX_SUBRIP : SYNTAX_WEBVTT, len, buf,
                               text, markup);
        }
        default:
            return plain_text(data, size, buf, text);
    }
}

// SubRip tags of a loaded file's events become markup, as the input's SubRip tracks' do.
int style_subrip_events(subtitle_stream *r, FILE *frontend) {
    std::string styled;
    for (unsigned i = 0; i < r->num_events; ++i) {
        subtitle_event &e = r->events[i];
        const int kind =
            subtitle_markup(SYNTAX_SUBRIP, e.text, static_cast<size_t>(e.len), &styled);
        if (kind == 0) continue;
        char *copy = strdup(styled.c_str());
        if (!copy) {
            subtitle_warning(frontend, nullptr, 0, "Out of memory");
            return -1;
        }
        free(e.text);
        e.text = copy;
        e.len = static_cast<int>(styled.size());
        e.markup = kind == 2;
    }
    return 0;
}

enum subtitle_file_kind { SUBRIP_FILE, WEBVTT_FILE, ASS_FILE };

bool has_extension(const char *name, const char *ext) {
    const size_t n = strlen(name), e = strlen(ext);
    return n > e && strcasecmp(name + n - e, ext) == 0;
}

// What a --subtitles file holds: told by its first line ("WEBVTT", "[Script Info]"), which is
// read only from a regular file (a pipe is read once, by the loader), else by its name.
subtitle_file_kind subtitle_file_kind_of(const char *name) {
    struct stat st;
    if (stat(name, &st) == 0 && S_ISREG(st.st_mode)) {
        if (FILE *f = fopen(name, "rb")) {
            unsigned char raw[256];
            const size_t n = fread(raw, 1, sizeof raw, f);
            fclose(f);
            // The ASCII of the start: UTF-16 files are looked at through their low bytes.
            std::string head;
            size_t i = 0, step = 1, low = 0;
            if (n >= 3 && !memcmp(raw, "\xEF\xBB\xBF", 3)) {
                i = 3;
            } else if (n >= 2 && (!memcmp(raw, "\xFF\xFE", 2) || !memcmp(raw, "\xFE\xFF", 2))) {
                i = 2, step = 2, low = raw[0] == 0xFE ? 1 : 0;
            }
            for (; i + low < n; i += step) head += static_cast<char>(raw[i + low]);
            if (head.compare(0, 6, "WEBVTT") == 0 &&
                (head.size() == 6 || strchr(" \t\r\n", head[6])))
                return WEBVTT_FILE;
            const size_t first = head.find_first_not_of(" \t\r\n");
            if (first != std::string::npos &&
                strncasecmp(head.c_str() + first, "[Script Info]", 13) == 0)
                return ASS_FILE;
        }
    }
    if (has_extension(name, ".vtt")) return WEBVTT_FILE;
    if (has_extension(name, ".ass") || has_extension(name, ".ssa")) return ASS_FILE;
    return SUBRIP_FILE;
}

// Reads a WebVTT or ASS/SSA file with libavformat; its events are made as those of the input's
// tracks of that kind are, converted from the stream's encoding first. Returns the number of
// events, or -1 after a warning.
int load_with_demuxer(subtitle_stream *r, const char *format, int ignore_non_utf8, FILE *frontend) {
    AVFormatContext *ctx = nullptr;
    char reason[AV_ERROR_MAX_STRING_SIZE];
    int err = avformat_open_input(&ctx, r->filename, av_find_input_format(format), nullptr);
    if (err < 0) {
        av_strerror(err, reason, sizeof reason);
        subtitle_warning(frontend, nullptr, 0, "Failed to open subtitles file %s (%s)", r->filename,
                         reason);
        return -1;
    }
    int index = -1;
    for (unsigned i = 0; i < ctx->nb_streams && index < 0; ++i)
        if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE)
            index = static_cast<int>(i);
    if (index < 0) {
        subtitle_warning(frontend, nullptr, 0, "No subtitles found in subtitles file %s",
                         r->filename);
        avformat_close_input(&ctx);
        return -1;
    }
    const AVCodecID id = ctx->streams[index]->codecpar->codec_id;
    const double tb = av_q2d(ctx->streams[index]->time_base);
    // UTF-16 and UTF-32 files are turned into UTF-8 by libavformat's text reader already.
    const char *encoding = non_ascii_unit_size(r->encoding) > 0 ? nullptr : r->encoding;
    AVPacket *pkt = av_packet_alloc();
    subtitle_text_buffer buf{nullptr, 0};
    bool warned_invalid = false, failed = !pkt;
    while (!failed && (err = av_read_frame(ctx, pkt)) >= 0) {
        if (pkt->stream_index == index && pkt->size > 0 && pkt->pts != AV_NOPTS_VALUE) {
            const double start = static_cast<double>(pkt->pts) * tb;
            float duration = pkt->duration > 0 ? static_cast<float>(pkt->duration * tb) : 2.0f;
            char *raw = static_cast<char *>(malloc(static_cast<size_t>(pkt->size) + 1));
            char *utf8 = nullptr;
            if (raw) {
                memcpy(raw, pkt->data, pkt->size);
                raw[pkt->size] = '\0';
                utf8 = convert_to_utf8(encoding, raw, ignore_non_utf8, frontend);
                free(raw);
            }
            const char *text = nullptr;
            bool markup = false;
            const int len = utf8 ? packet_text(id, reinterpret_cast<const uint8_t *>(utf8),
                                               static_cast<int>(strlen(utf8)), start, &duration,
                                               &buf, &text, &markup)
                                 : -1;
            if (len >= 0 && !is_valid_utf8(text, static_cast<size_t>(len))) {
                if (!warned_invalid)
                    subtitle_warning(frontend, nullptr, 0, "%s: subtitle is not valid UTF-8: %.*s",
                                     r->filename, len, text);
                warned_invalid = true;
            } else if (len >= 0) {
                subtitle_event *e = reserve_subtitle_event(r);
                char *copy =
                    e ? static_cast<char *>(malloc(static_cast<size_t>(len) + 1)) : nullptr;
                if (!copy) {
                    subtitle_warning(frontend, nullptr, 0, "Out of memory");
                    failed = true;
                } else {
                    memcpy(copy, text, static_cast<size_t>(len));
                    int n = len;
                    while (n > 0 && copy[n - 1] == '\n') --n;
                    copy[n] = '\0';
                    *e = subtitle_event{copy, n, start, start + duration, markup};
                    ++r->num_events;
                }
            } else if (!utf8) {
                failed = true;
            }
            free(utf8);
        }
        av_packet_unref(pkt);
    }
    if (!failed && err != AVERROR_EOF) {
        av_strerror(err, reason, sizeof reason);
        subtitle_warning(frontend, nullptr, 0, "Failed to read subtitles file %s (%s)", r->filename,
                         reason);
        failed = true;
    }
    av_packet_free(&pkt);
    free(buf.data);
    avformat_close_input(&ctx);
    if (failed) {
        for (unsigned i = 0; i < r->num_events; ++i) free(r->events[i].text);
        free(r->events);
        r->events = nullptr;
        r->num_events = 0;
        return -1;
    }
    // A file that parses to nothing is most likely not of the kind its name says.
    if (r->num_events == 0)
        subtitle_warning(frontend, nullptr, 0, "No subtitles found in subtitles file %s",
                         r->filename);
    return static_cast<int>(r->num_events);
}

// Loads a --subtitles file of any of the kinds read: SubRip by its own loader, WebVTT and ASS/SSA
// through libavformat.
int load_subtitle_file(subtitle_stream *r, int ignore_non_utf8, FILE *frontend) {
    if (r->filename) {
        switch (subtitle_file_kind_of(r->filename)) {
            case WEBVTT_FILE:
                return load_with_demuxer(r, "webvtt", ignore_non_utf8, frontend);
            case ASS_FILE:
                return load_with_demuxer(r, "ass", ignore_non_utf8, frontend);
            case SUBRIP_FILE:
                break;
        }
    }
    const int n = load_subrip_file(r, ignore_non_utf8, frontend);
    return n > 0 && style_subrip_events(r, frontend) < 0 ? -1 : n;
}

// The record at position k goes, with what it owns; the later ones move down.
void remove_record(convert_settings *s, int k) {
    subtitle_stream *r = &s->subtitle_streams[k];
    for (unsigned i = 0; i < r->num_events; ++i) free(r->events[i].text);
    free(r->events);
    free(r->encoding);
    memmove(r, r + 1, sizeof *r * static_cast<size_t>(s->num_subtitle_streams - k - 1));
    --s->num_subtitle_streams;
}

AVRational granule_rate(const convert_settings *s, const subtitle_stream &r,
                        AVRational video_rate) {
    if (r.stream_index < 0) return {1000, 1};
    AVRational rate = video_rate;
    const AVRational tb = s->context->streams[r.stream_index]->time_base;
    if (s->force_input_fps.num > 0)
        rate = s->force_input_fps;
    else if (s->framerate.num > 0)
        rate = s->framerate;
    else if (tb.num > 0)
        rate = {tb.den, tb.num};
    // With 32 bits of shift a granule counts at most 2^31 units of time: at MP4's microseconds
    // that is 35 minutes, after which every event would be refused. Milliseconds hold 24 days.
    if (rate.den <= 0 || rate.num <= 0 || av_q2d(rate) > 1000.0) rate = {1000, 1};
    return rate;
}

// Time of the newest packet queued in the audio and video streams. The coming flush writes no
// page later than that, so an event starting before it must reach its Kate stream now: a page
// that took longer than a second (low-rate audio, tiny pictures) would otherwise be written ahead
// of an earlier subtitle page.
double queued_time(oggmux_info *info) {
    double t = 0.0;
    if (!info->audio_only && info->td && info->to.granulepos > 0)
        t = std::max(t, th_granule_time(info->td, info->to.granulepos));
    if (!info->video_only && info->vo.granulepos > 0)
        t = std::max(t, vorbis_granule_time(&info->vd, info->vo.granulepos));
    return t;
}

}  // namespace

int is_supported_subtitle_stream(const convert_settings *s, int index) {
    const AVCodecParameters *par = s->context->streams[index]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_SUBTITLE) return 0;
    switch (par->codec_id) {
        case AV_CODEC_ID_TEXT:
        case AV_CODEC_ID_SUBRIP:
        case AV_CODEC_ID_WEBVTT:
        case AV_CODEC_ID_SSA:
        case AV_CODEC_ID_ASS:
        case AV_CODEC_ID_MOV_TEXT:
            return 1;
        default:
            return 0;
    }
}

int subtitle_packet_text(AVCodecID id, const uint8_t *data, int size, double start, float *duration,
                         subtitle_text_buffer *buf, const char **text) {
    return packet_text(id, data, size, start, duration, buf, text, nullptr);
}

int subtitle_packet_event_text(AVCodecID id, const uint8_t *data, int size, double start,
                               float *duration, subtitle_text_buffer *buf, const char **text,
                               bool *markup) {
    return packet_text(id, data, size, start, duration, buf, text, markup);
}

subtitle_input *subtitle_input_open(convert_settings *s, oggmux_info *info) {
    AVFormatContext *ctx = s->context;
    auto *in = static_cast<subtitle_input *>(calloc(1, sizeof(subtitle_input)));
    const int n = static_cast<int>(ctx->nb_streams);
    if (!in || !(in->taken = static_cast<unsigned char *>(calloc(n + 1, 1))) ||
        !(in->decoders = static_cast<AVCodecContext **>(calloc(n + 1, sizeof(AVCodecContext *)))))
        fatal("Out of memory.\n");
    in->nb_streams = n;

    for (int i = 0; i < n && !s->disable_subtitles; ++i) {
        const AVStream *st = ctx->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) continue;
        if (const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id)) {
            AVCodecContext *c = avcodec_alloc_context3(codec);
            if (c && avcodec_parameters_to_context(c, st->codecpar) >= 0) {
                c->pkt_timebase = st->time_base;
                if (avcodec_open2(c, codec, nullptr) >= 0) in->decoders[i] = c;
            }
            if (!in->decoders[i]) avcodec_free_context(&c);
        }
        if (is_supported_subtitle_stream(s, i)) {
            in->taken[i] = 1;
            if (add_input_subtitle_stream(s, i, input_stream_language(st), nullptr) < 0)
                fatal("Out of memory.\n");
        } else if (!info->frontend) {
            fprintf(stderr, "Subtitle stream %d codec not supported, ignored\n", i);
        }
    }

    for (int k = 0; k < s->num_subtitle_streams;) {
        subtitle_stream *r = &s->subtitle_streams[k];
        if (r->stream_index >= 0) {
            if (!s->disable_subtitles) info->with_kate = 1;
            ++k;
        } else if (load_subtitle_file(r, s->ignore_non_utf8, info->frontend) <= 0) {
            remove_record(s, k);
        } else {
            // Files need not list their subtitles in time order, but the Kate encoder takes
            // them only in that order.
            std::stable_sort(r->events, r->events + r->num_events,
                             [](const subtitle_event &a, const subtitle_event &b) {
                                 return a.start_time < b.start_time;
                             });
            ++k;
        }
    }
    if (s->num_subtitle_streams > 0) info->with_kate = 1;
    oggmux_setup_kate_streams(info, s->num_subtitle_streams);
    return in;
}

void subtitle_kate_params(subtitle_input *in, convert_settings *s, oggmux_info *info,
                          AVRational video_rate) {
    for (int k = 0; k < info->n_kate_streams; ++k) {
        const subtitle_stream &r = s->subtitle_streams[k];
        kate_info *ki = &info->kate_streams[k].ki;
        kate_info_init(ki);
        if (!info->frontend && r.language[0] == '\0')
            fprintf(stderr, "WARNING - Subtitles language not set for input file %d\n", k);
        kate_info_set_language(ki, r.language);
        kate_info_set_category(ki, r.category[0] ? r.category : "SUB");
        const AVRational rate = granule_rate(s, r, video_rate);
        ki->gps_numerator = static_cast<kate_uint32_t>(rate.num);
        ki->gps_denominator = static_cast<kate_uint32_t>(rate.den);
        ki->granule_shift = 32;
    }
    if (in) in->muxing = true;
}

void subtitle_skip_to_start(convert_settings *s) {
    for (int k = 0; k < s->num_subtitle_streams; ++k) {
        subtitle_stream &r = s->subtitle_streams[k];
        while (r.event_index < r.num_events && r.events[r.event_index].end_time <= s->start_time)
            ++r.event_index;
    }
}

void subtitle_input_packet(subtitle_input *in, convert_settings *s, oggmux_info *info,
                           const AVPacket *pkt) {
    if (!in || pkt->stream_index < 0 || pkt->stream_index >= in->nb_streams ||
        !in->taken[pkt->stream_index])
        return;
    const AVStream *st = s->context->streams[pkt->stream_index];
    const double tb = av_q2d(st->time_base);
    const double at = static_cast<double>(pkt->pts) * tb;
    // Events are kept on the input's timeline, as subtitle files give them.
    float t = static_cast<float>(at - s->origin);
    float duration = pkt->duration > 0 ? static_cast<float>(pkt->duration * tb) : 2.0f;
    const char *text = nullptr;
    bool markup = false;
    const int len = packet_text(st->codecpar->codec_id, pkt->data, pkt->size, at, &duration,
                                &in->text, &text, &markup);
    if (t < 0 && t + duration > 0) {
        duration += t;
        t = 0;
    }
    if (len >= 0 && t >= 0)
        add_input_subtitle(s->subtitle_streams, s->num_subtitle_streams, pkt->stream_index, t,
                           duration, text, len, info->frontend, markup);
}

void subtitle_schedule(convert_settings *s, oggmux_info *info) {
    double now = std::min(info->audiotime, info->videotime);
    if (info->audio_only)
        now = info->audiotime;
    else if (info->video_only)
        now = info->videotime;
    const double queued = queued_time(info);
    for (int k = 0; k < s->num_subtitle_streams && k < info->n_kate_streams; ++k) {
        subtitle_stream &r = s->subtitle_streams[k];
        while (r.event_index < r.num_events &&
               (s->start_time + now >= r.events[r.event_index].start_time - 1 ||
                r.events[r.event_index].start_time - s->start_time <= queued)) {
            const subtitle_event &e = r.events[r.event_index];
            // To output time: what starts before the start time is shown from output time 0.
            const double end = e.end_time - s->start_time;
            if (end > 0)
                oggmux_add_kate_text(info, k, std::max(e.start_time - s->start_time, 0.0), end,
                                     e.text, static_cast<size_t>(e.len), e.markup);
            ++r.event_index;
        }
    }
}

void subtitle_input_close(subtitle_input *in, convert_settings *, oggmux_info *info, int e_o_s) {
    if (!in) return;
    if (in->muxing) {
        // Every Kate stream ends, also one that never got an event: a logical stream without
        // its end-of-stream page is never finished for a reader.
        const double t = std::max(info->audiotime, info->videotime);
        for (int k = 0; k < info->n_kate_streams; ++k) {
            oggmux_add_kate_end_packet(info, k, t);
            oggmux_flush(info, e_o_s);
        }
    } else {
        // The multiplexer was never set up, so oggmux_close will not release the streams.
        free(info->kate_streams);
        oggmux_setup_kate_streams(info, 0);
    }
    for (int i = 0; i < in->nb_streams; ++i) avcodec_free_context(&in->decoders[i]);
    free(in->decoders);
    free(in->taken);
    free(in->text.data);
    free(in);
}
