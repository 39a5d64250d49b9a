// SPDX-License-Identifier: GPL-2.0-or-later
#include "report/info_report.h"

#include <cctype>
#include <cstring>

#include "report/content_hash.h"
#include "common/json.h"

namespace {

// Set once an object has been written into the current stream array, so later ones get ", ".
// Reset whenever an array is opened.
int stream_written = 0;

// Pairs a codec with the bits one sample of one channel takes in the stream.
struct pcm_bits {
    AVCodecID id;
    int bits;
};

// PCM codecs whose bit rate follows from the sample format; PCM_DVD keeps the codec's own.
const pcm_bits PCM_TABLE[] = {
    {AV_CODEC_ID_PCM_S16LE, 16}, {AV_CODEC_ID_PCM_S16BE, 16},        {AV_CODEC_ID_PCM_U16LE, 16},
    {AV_CODEC_ID_PCM_U16BE, 16}, {AV_CODEC_ID_PCM_S16LE_PLANAR, 16}, {AV_CODEC_ID_PCM_S8, 8},
    {AV_CODEC_ID_PCM_U8, 8},     {AV_CODEC_ID_PCM_MULAW, 8},         {AV_CODEC_ID_PCM_ALAW, 8},
    {AV_CODEC_ID_PCM_ZORK, 8},   {AV_CODEC_ID_PCM_S24LE, 24},        {AV_CODEC_ID_PCM_S24BE, 24},
    {AV_CODEC_ID_PCM_U24LE, 24}, {AV_CODEC_ID_PCM_U24BE, 24},        {AV_CODEC_ID_PCM_S24DAUD, 24},
    {AV_CODEC_ID_PCM_S32LE, 32}, {AV_CODEC_ID_PCM_S32BE, 32},        {AV_CODEC_ID_PCM_U32LE, 32},
    {AV_CODEC_ID_PCM_U32BE, 32}, {AV_CODEC_ID_PCM_F32BE, 32},        {AV_CODEC_ID_PCM_F32LE, 32},
    {AV_CODEC_ID_PCM_F64BE, 64}, {AV_CODEC_ID_PCM_F64LE, 64},
};

// For codecs in the table the rate is computed and par->bit_rate is ignored: 48000 Hz, 2 channels
// and 16 bits give 1536000 bit/s. The first factor is widened so that the product is formed in 64
// bits. Other codecs return the stated rate, which may be 0 for unknown.
int64_t audio_bit_rate(const AVCodecParameters *par) {
    for (const pcm_bits &p : PCM_TABLE) {
        if (p.id == par->codec_id)
            return static_cast<int64_t>(par->sample_rate) * par->ch_layout.nb_channels * p.bits;
    }
    return par->bit_rate;
}

// Tries the decoder's name, then the fixed name for MPEG-TS, then the codec tag. The first depends
// on the decoders built into this FFmpeg, so the same stream can be named differently elsewhere;
// fix_codec_name evens out some of these names.
void codec_name(const AVCodecParameters *par, char *name, size_t size) {
    const AVCodec *decoder = avcodec_find_decoder(par->codec_id);
    if (decoder) {
        snprintf(name, size, "%s", decoder->name);
    } else if (par->codec_id == AV_CODEC_ID_MPEG2TS) {
        snprintf(name, size, "mpeg2ts");
    } else {
        // Codec parameters carry no free-form codec name, so the tag comes next.
        uint32_t tag = par->codec_tag;
        int c[4];
        bool printable = true;
        for (int i = 0; i < 4; i++) {
            // The lowest byte is the first character: tag 0x31637661 gives "avc1 / 0x31637661".
            // The mask keeps each value within 0 to 255, the range isprint accepts.
            c[i] = (tag >> (8 * i)) & 0xff;
            printable = printable && isprint(c[i]);
        }
        // One unprintable byte is enough to show the number alone. A tag of 0 becomes "0x0000",
        // the very text fix_codec_name looks up.
        if (printable)
            snprintf(name, size, "%c%c%c%c / 0x%04X", c[0], c[1], c[2], c[3], tag);
        else
            snprintf(name, size, "0x%04x", tag);
    }
}

void ratio_member(FILE *out, const char *key, int num, int den) {
    char text[32];
    snprintf(text, sizeof text, "%d:%d", num, den);
    json_add_string(out, key, text, 0, 3);
}

// The pixel and display aspect ratio members for ratio sar of a width x height picture.
void aspect_members(FILE *out, AVRational sar, int width, int height) {
    // Display ratio is picture size times pixel ratio, reduced: 720x576 with 16:15 pixels gives
    // 11520:8640, so 4:3. The products are 64-bit, and av_reduce approximates when a reduced term
    // would exceed 1024 * 1024.
    int num = 0, den = 0;
    av_reduce(&num, &den, static_cast<int64_t>(width) * sar.num,
              static_cast<int64_t>(height) * sar.den, 1024 * 1024);
    ratio_member(out, "pixel_aspect_ratio", sar.num, sar.den);
    ratio_member(out, "display_aspect_ratio", num, den);
}

// Writes the members that depend on the stream type, and nothing for types other than video, audio
// and subtitle. None is flagged as last, because json_stream_info goes on to write "id" into the
// same object.
void json_codec_info(FILE *out, const AVCodecParameters *par) {
    char name[64];
    codec_name(par, name, sizeof name);
    const char *shown = fix_codec_name(name);
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        json_add_string(out, "codec", shown, 0, 3);
        // `format` is a plain int that holds a sample format for audio, so the cast is valid only
        // in this branch. A format without a name leaves the member out.
        const char *pix = par->format == AV_PIX_FMT_NONE
                              ? nullptr
                              : av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format));
        if (pix) json_add_string(out, "pixel_format", pix, 0, 3);
        // A width of 0 means the size is unknown, so height and aspect ratio are left out with it.
        if (par->width) {
            json_add_int(out, "width", par->width, 0, 3);
            json_add_int(out, "height", par->height, 0, 3);
            if (par->sample_aspect_ratio.num)
                aspect_members(out, par->sample_aspect_ratio, par->width, par->height);
        }
        if (par->bit_rate)
            json_add_real(out, "bitrate", static_cast<float>(par->bit_rate / 1000.0), 0, 3);
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        json_add_string(out, "codec", shown, 0, 3);
        if (par->sample_rate) json_add_int(out, "samplerate", par->sample_rate, 0, 3);
        json_add_int(out, "channels", par->ch_layout.nb_channels, 0, 3);
        int64_t bit_rate = audio_bit_rate(par);
        if (bit_rate) json_add_real(out, "bitrate", static_cast<float>(bit_rate / 1000.0), 0, 3);
    } else if (par->codec_type == AVMEDIA_TYPE_SUBTITLE) {
        // FFmpeg's codec name ("subrip", "ass", "dvd_subtitle"): decoder names are older
        // aliases ("srt"), and the tag rule would call a teletext stream "mu-law".
        json_add_string(out, "codec", avcodec_get_name(par->codec_id), 0, 3);
    }
}

// The stream's language tag; "und" is what several muxers write for no language at all.
const char *stream_language(const AVStream *st) {
    // Returns null for a missing, empty or "und" tag, so the caller writes no member. Otherwise
    // the text belongs to the stream's metadata and must not be freed.
    const AVDictionaryEntry *e = av_dict_get(st->metadata, "language", nullptr, 0);
    if (!e || !e->value || !*e->value || strcmp(e->value, "und") == 0) return nullptr;
    return e->value;
}

// Writes one object of the array that stream_array has opened. The separator goes before each
// object but the first, so the last one needs no special case.
void json_stream_info(FILE *out, const AVStream *st) {
    const AVCodecParameters *par = st->codecpar;
    if (stream_written) fputs(", ", out);
    stream_written = 1;
    fputs("{\n", out);
    json_codec_info(out, par);
    // Covers a ratio known only to the container, such as 16:15 on the stream against 0:1 in the
    // codec parameters.
    if (st->sample_aspect_ratio.num && av_cmp_q(st->sample_aspect_ratio, par->sample_aspect_ratio))
        aspect_members(out, st->sample_aspect_ratio, par->width, par->height);
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        // A time base coarser than a millisecond is taken as the length of one frame and inverted:
        // 1001/30000 becomes "30000:1001". Finer ones such as 1/1000 or 1/90000 are mere clock
        // ticks, so r_frame_rate is used.
        AVRational tb = st->time_base;
        if (tb.num && tb.den && av_q2d(tb) > 0.001)
            ratio_member(out, "framerate", tb.den, tb.num);
        else
            ratio_member(out, "framerate", st->r_frame_rate.num, st->r_frame_rate.den);
    }
    if (const char *language = stream_language(st))
        json_add_string(out, "language", language, 0, 3);
    // Written for every stream and flagged as last; the optional members before it rely on that
    // for their trailing commas.
    json_add_int(out, "id", st->index, 1, 3);
    json_indent(out, 1);
    fputs("}", out);
}

// Writes the objects of every stream of the given type, program by program when there are
// programs (a stream in two programs appears twice, one in none not at all).
void stream_array(FILE *out, AVFormatContext *ctx, const char *key, AVMediaType type) {
    // Without the reset the audio array would start with ", " after any video stream.
    stream_written = 0;
    json_indent(out, 1);
    fprintf(out, "\"%s\": [", key);
    if (ctx->nb_programs > 0) {
        for (unsigned p = 0; p < ctx->nb_programs; p++) {
            const AVProgram *prog = ctx->programs[p];
            for (unsigned k = 0; k < prog->nb_stream_indexes; k++) {
                unsigned idx = prog->stream_index[k];
                if (idx < ctx->nb_streams && ctx->streams[idx]->codecpar->codec_type == type)
                    json_stream_info(out, ctx->streams[idx]);
            }
        }
    } else {
        for (unsigned i = 0; i < ctx->nb_streams; i++) {
            if (ctx->streams[i]->codecpar->codec_type == type)
                json_stream_info(out, ctx->streams[i]);
        }
    }
    // The comma is unconditional because info_report always writes "path" and "size" later. A type
    // with no streams leaves an empty array.
    fputs("],\n", out);
}

// Looks at all streams, including those in no program. An input with programs whose subtitles
// belong to none therefore still gets the array, but empty.
bool has_stream_of_type(const AVFormatContext *ctx, AVMediaType type) {
    for (unsigned i = 0; i < ctx->nb_streams; i++)
        if (ctx->streams[i]->codecpar->codec_type == type) return true;
    return false;
}

// The object is opened only at the first entry with a value, so metadata that is absent or all
// empty leaves no trace.
void json_metadata(FILE *out, const AVDictionary *metadata) {
    const AVDictionaryEntry *e = nullptr;
    int shown = 0;
    // The empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing `e` back in
    // continues after it.
    while ((e = av_dict_get(metadata, "", e, AV_DICT_IGNORE_SUFFIX))) {
        if (!e->value || !*e->value) continue;
        if (!shown) {
            json_indent(out, 1);
            fputs("\"metadata\": {\n", out);
            json_add_string(out, e->key, e->value, 1, 2);
        } else {
            // Whether another entry follows is not known when one is written, so each is flagged
            // as last and the next brings its own comma. Level 0 is passed since the indent is
            // already out.
            json_indent(out, 2);
            fputs(",", out);
            json_add_string(out, e->key, e->value, 1, 0);
        }
        shown++;
    }
    if (shown) {
        json_indent(out, 1);
        fputs("},\n", out);
    }
}

}  // namespace

// Compares whole names only. The result is either a static string or `name` itself, so it must not
// outlive the caller's buffer.
const char *fix_codec_name(const char *name) {
    static const char *const FIXES[][2] = {
        {"libschrodinger", "dirac"}, {"vp6f", "vp6"},      {"mpeg2video", "mpeg2"},
        {"mpeg1video", "mpeg1"},     {"0x0000", "mu-law"},
    };
    for (const auto &fix : FIXES) {
        if (strcmp(name, fix[0]) == 0) return fix[1];
    }
    return name;
}

// A null `ctx` stands for an input that could not be opened and gives an error document. Both
// kinds end with the same facts about the file, with "size" as the member that closes the object.
void info_report(FILE *out, AVFormatContext *ctx, const char *path) {
    fputs("{\n", out);
    if (ctx) {
        // FFmpeg counts the duration in microseconds, so 12500000 is written as 12.5 seconds; -1
        // stands for unknown.
        float duration =
            ctx->duration == AV_NOPTS_VALUE ? -1.0f : static_cast<float>(ctx->duration / 1e6);
        json_add_real(out, "duration", duration, 0, 1);
        if (ctx->bit_rate)
            json_add_real(out, "bitrate", static_cast<float>(ctx->bit_rate / 1000.0), 0, 1);
        stream_array(out, ctx, "video", AVMEDIA_TYPE_VIDEO);
        stream_array(out, ctx, "audio", AVMEDIA_TYPE_AUDIO);
        // Only inputs with subtitles get the array, so other documents stay as they were.
        if (has_stream_of_type(ctx, AVMEDIA_TYPE_SUBTITLE))
            stream_array(out, ctx, "subtitle", AVMEDIA_TYPE_SUBTITLE);
        json_metadata(out, ctx->metadata);
    } else {
        json_add_string(out, "code", "badfile", 0, 1);
        json_add_string(out, "error", "file does not exist or has unknown format.", 0, 1);
    }
    // Reads the file by its path and not through `ctx`, so a file of unknown format still gets its
    // hash and size. For a pipe or a missing file the hash is left out and the size is 0.
    json_oshash(out, path, 1);
    json_add_string(out, "path", path, 0, 1);
    json_add_long(out, "size", file_size(path), 1, 1);
    fputs("}\n", out);
}
