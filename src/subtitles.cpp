// SPDX-License-Identifier: GPL-2.0-or-later
#include "subtitles.h"

#include <iconv.h>
#include <kate/kate.h>
#include <strings.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "iso639.h"
#include "json.h"

namespace {

// The array reference keeps the slot's size known here, so sizeof gives 16 and not a pointer's
// size. strncpy writes no terminator when the value has 15 bytes or more, hence the explicit one:
// a 20-byte value keeps its first 15 bytes.
void copy_tag(char (&slot)[16], const char *value) {
    strncpy(slot, value, sizeof slot - 1);
    slot[sizeof slot - 1] = '\0';
}

// The first file-given record whose slot is unset, or a new record when there is none.
template <typename Unset>
subtitle_stream *file_stream_for(convert_settings *settings, Unset unset) {
    for (int i = 0; i < settings->num_subtitle_streams; ++i) {
        subtitle_stream *s = &settings->subtitle_streams[i];
        // Options pair up by filling gaps: file, language, file, language gives two complete
        // records, while file, file, language puts the language in the first one. Records of input
        // streams have an index of 0 or more and are passed over.
        if (s->stream_index == -1 && unset(*s)) return s;
    }
    return add_subtitle_stream(settings);
}

bool is_utf8_name(const char *encoding) {
    return !encoding || !strcasecmp(encoding, "UTF-8") || !strcasecmp(encoding, "UTF8");
}

// Decodes and re-encodes one character at a time, leaving out what does not decode: the bytes 'a',
// 0xFF, 'b' become "ab" with dropped at 1. The caller owns the result.
char *scrub_utf8(const char *text, FILE *frontend) {
    size_t remaining = strlen(text) + 1;  // the terminator is walked and copied too
    // One spare byte so the result is terminated even if the walk stops early.
    char *out = static_cast<char *>(malloc(remaining + 1));
    if (!out) {
        subtitle_warning(frontend, nullptr, 0, "Memory allocation failed - cannot convert text");
        return nullptr;
    }
    const char *in = text;
    char *o = out;
    size_t room = remaining;
    unsigned dropped = 0;
    while (remaining > 0) {
        // On success this moves in forward and lowers remaining, so the loop ends once the
        // terminator has been consumed.
        int c = kate_text_get_character(kate_utf8, &in, &remaining);
        if (c < 0) {
            // libkate leaves the position alone on failure: step over one byte and resync.
            ++in;
            --remaining;
            ++dropped;
            continue;
        }
        int written = kate_text_set_character(kate_utf8, c, &o, &room);
        if (written < 0) {
            subtitle_warning(frontend, nullptr, 0, "Failed to filter utf8 text: %s", text);
            free(out);
            return nullptr;
        }
        if (written == 0) break;
    }
    *o = '\0';
    if (dropped)
        subtitle_warning(frontend, nullptr, 0,
                         "Found non utf8 character(s) in string %s, scrubbed out", text);
    return out;
}

char *iconv_to_utf8(const char *encoding, const char *text, FILE *frontend) {
    iconv_t cd = iconv_open("UTF-8", encoding);
    if (cd == (iconv_t)-1) {
        subtitle_warning(frontend, nullptr, 0, "Character encoding %s is not handled in conversion",
                         encoding);
        // An encoding that cannot be opened yields an empty heap string, so null from this
        // function means that memory ran out.
        return strdup("");
    }
    size_t in_left = strlen(text) + 1;
    const size_t in_left_total = in_left;
    // Six bytes per input byte covers any single-call conversion; one more keeps room for a
    // terminator when iconv stops early.
    size_t size = 6 * in_left + 1;
    char *out = static_cast<char *>(malloc(size));
    if (!out) {
        subtitle_warning(frontend, nullptr, 0, "Memory allocation failed - cannot convert text\n");
        iconv_close(cd);
        return nullptr;
    }
    char *in = const_cast<char *>(text);
    char *o = out;
    size_t out_left = size - 1;
    // iconv advances in and o as it works. After a failure, in points at the first byte it could
    // not convert and o just behind the converted text, and both are used below.
    size_t r = iconv(cd, &in, &in_left, &o, &out_left);
    iconv_close(cd);
    // Terminate in every case: a multi-byte source encoding does not turn the input's
    // terminating byte into a NUL of its own.
    *o = '\0';
    // A failure at the terminator itself loses no text and stays silent. With 5 bytes of text
    // in_left_total is 6, so stopping at offset 3 warns and stopping at offset 5 does not.
    if (r == (size_t)-1 && (size_t)(in - text) < in_left_total - 1) {
        // Keep what was converted, but say so: the rest of the subtitle is lost.
        subtitle_warning(frontend, nullptr, 0, "Invalid %s text, converted only up to byte %zu: %s",
                         encoding, (size_t)(in - text), text);
    }
    return out;
}

// The length of text converted by cd from its initial state, or 0 when it cannot be converted.
size_t encode_with(iconv_t cd, const char *text, size_t len, char *out, size_t size) {
    // Puts the descriptor back in its initial state, so that one cd can serve several independent
    // conversions.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *in = const_cast<char *>(text), *o = out;
    size_t in_left = len, out_left = size;
    // The second call writes out whatever a stateful encoding needs to return to its initial
    // state, so those bytes count in the length too.
    if (iconv(cd, &in, &in_left, &o, &out_left) == (size_t)-1 ||
        iconv(cd, nullptr, nullptr, &o, &out_left) == (size_t)-1)
        return 0;
    return static_cast<size_t>(o - out);
}

}  // namespace

// Growth happens at counts 0, 1, 2, 4, 8 and so on: at 4 events the array is enlarged to 8 slots,
// and counts 5 to 7 need no call to realloc. The count must therefore rise by one at a time, since
// a jump from 3 to 5 would miss the step at 4. Reserving again without raising the count returns
// the same slot number.
subtitle_event *reserve_subtitle_event(subtitle_stream *stream) {
    unsigned n = stream->num_events;
    // The capacity is implied by the count (the next power of two), so the array grows
    // geometrically without a field of its own: a file of many subtitles loads in linear time.
    if (n == 0 || (n & (n - 1)) == 0) {
        size_t capacity = n == 0 ? 1 : 2 * (size_t)n;
        auto *grown = static_cast<subtitle_event *>(
            realloc(stream->events, capacity * sizeof(subtitle_event)));
        if (!grown) return nullptr;
        stream->events = grown;
    }
    return &stream->events[n];
}

subtitle_stream *add_subtitle_stream(convert_settings *settings) {
    int n = settings->num_subtitle_streams;
    auto *grown = static_cast<subtitle_stream *>(
        realloc(settings->subtitle_streams, (n + 1) * sizeof(subtitle_stream)));
    // The old array is still valid and still held by the settings when realloc fails, so it must
    // not be overwritten before this test.
    if (!grown) return nullptr;
    settings->subtitle_streams = grown;
    subtitle_stream *s = &grown[n];
    // Zero bytes make the pointers null, the tags empty and the counters 0, which is what the set
    // functions test for as unset. Only stream_index needs another value, because 0 is a real
    // input stream.
    memset(s, 0, sizeof *s);
    s->stream_index = -1;
    settings->num_subtitle_streams = n + 1;
    return s;
}

int add_input_subtitle_stream(convert_settings *settings, int stream_index, const char *language,
                              const char *category) {
    subtitle_stream *s = add_subtitle_stream(settings);
    if (!s) return -1;
    s->stream_index = stream_index;
    copy_tag(s->category, category ? category : "SUB");
    if (language) copy_tag(s->language, language);
    return 0;
}

int set_subtitle_file(convert_settings *settings, const char *filename) {
    subtitle_stream *s =
        file_stream_for(settings, [](const subtitle_stream &s) { return s.filename == nullptr; });
    if (!s) return -1;
    s->filename = filename;
    return 0;
}

int set_subtitle_language(convert_settings *settings, const char *language) {
    subtitle_stream *s =
        file_stream_for(settings, [](const subtitle_stream &s) { return s.language[0] == '\0'; });
    if (!s) return -1;
    copy_tag(s->language, language);
    return 0;
}

int set_subtitle_category(convert_settings *settings, const char *category) {
    subtitle_stream *s =
        file_stream_for(settings, [](const subtitle_stream &s) { return s.category[0] == '\0'; });
    if (!s) return -1;
    copy_tag(s->category, category);
    return 0;
}

int set_subtitle_encoding(convert_settings *settings, const char *encoding) {
    // The copy is made before a record is looked for, so a failure here cannot leave a newly
    // appended, empty record behind.
    char *copy = strdup(encoding);
    if (!copy) return -1;
    subtitle_stream *s =
        file_stream_for(settings, [](const subtitle_stream &s) { return s.encoding == nullptr; });
    if (!s) {
        free(copy);
        return -1;
    }
    s->encoding = copy;
    return 0;
}

const char *find_iso639_1(const char *code) {
    if (!code) return nullptr;
    for (size_t i = 0; i < iso639_table_size; ++i) {
        const iso639_entry &e = iso639_table[i];
        // The B form is optional in the table and is tested for null first. German, for instance,
        // has the T form "deu" and the B form "ger".
        if (!strcasecmp(code, e.iso639_2t) || (e.iso639_2b && !strcasecmp(code, e.iso639_2b)))
            return e.iso639_1;
    }
    return nullptr;
}

const char *input_stream_language(const AVStream *stream) {
    const AVDictionaryEntry *tag = av_dict_get(stream->metadata, "language", nullptr, 0);
    // A missing tag becomes an empty code, so the warning below has a string to print.
    const char *code = tag && tag->value ? tag->value : "";
    const char *lang = find_iso639_1(code);
    if (!lang) fprintf(stderr, "WARNING - unrecognized ISO 639-2 language code: %s\n", code);
    return lang;
}

int add_input_subtitle(subtitle_stream *streams, int count, int stream_index, float start,
                       float duration, const char *text, int len, FILE *frontend) {
    if (!text || len < 0) {
        text = "";
        len = 0;
    }
    for (int i = 0; i < count; ++i) {
        subtitle_stream &s = streams[i];
        if (s.stream_index != stream_index) continue;
        // The slot is reserved before the text is checked. A refused text leaves num_events as it
        // was, so the next event takes the same slot.
        subtitle_event *e = reserve_subtitle_event(&s);
        if (!e) {
            subtitle_warning(frontend, nullptr, 0, "Out of memory");
            return -1;
        }
        if (!is_valid_utf8(text, len)) {
            subtitle_warning(frontend, nullptr, 0, "stream %d: subtitle %.*s is not valid UTF-8",
                             stream_index, len, text);
            continue;
        }
        // Each matching record gets a copy of its own, because each record's texts are freed
        // separately.
        char *copy = static_cast<char *>(malloc(len + 1));
        if (!copy) {
            subtitle_warning(frontend, nullptr, 0, "Out of memory");
            return -1;
        }
        if (len) memcpy(copy, text, len);
        // Trimming only shortens the recorded length: "Hi" with two line feeds goes from 4 to 2
        // bytes, and a text of line feeds alone is stored as an empty event.
        int n = len;
        while (n > 0 && copy[n - 1] == '\n') --n;
        copy[n] = '\0';
        e->text = copy;
        e->len = n;
        e->start_time = start;
        // The sum is formed in double, since float is coarse at late times: around ten hours its
        // steps are 1/256 second.
        e->end_time = (double)start + (double)duration;
        // The count is raised last, so it covers finished events only; free_subtitle_streams
        // relies on that when it frees the texts.
        ++s.num_events;
    }
    return 0;
}

void free_subtitle_streams(convert_settings *settings) {
    for (int i = 0; i < settings->num_subtitle_streams; ++i) {
        subtitle_stream &s = settings->subtitle_streams[i];
        for (unsigned k = 0; k < s.num_events; ++k) free(s.events[k].text);
        free(s.events);
        free(s.encoding);
    }
    free(settings->subtitle_streams);
    // With the pointer and count cleared, a second call finds nothing to release.
    settings->subtitle_streams = nullptr;
    settings->num_subtitle_streams = 0;
}

void subtitle_warning(FILE *frontend, const char *filename, unsigned line, const char *format,
                      ...) {
    va_list ap;
    if (frontend) {
        // Format into memory first: the message must be escaped as a whole.
        char small[1024];
        va_start(ap, format);
        int n = vsnprintf(small, sizeof small, format, ap);
        va_end(ap);
        char *message = small;
        // vsnprintf returns the full length even when it truncates: a 1500-byte message gets a
        // 1501-byte block and is formatted again. The argument list has to be restarted for that,
        // as the first pass used it up.
        if (n >= (int)sizeof small) {
            message = static_cast<char *>(malloc(n + 1));
            if (message) {
                va_start(ap, format);
                vsnprintf(message, n + 1, format, ap);
                va_end(ap);
            } else {
                message = small;  // the truncated text is still better than nothing
            }
        } else if (n < 0) {
            small[0] = '\0';
        }
        fputs("{\"WARNING\": ", frontend);
        json_write_string(frontend, message);
        fputs("}\n", frontend);
        fflush(frontend);
        if (message != small) free(message);
        return;
    }
    if (filename)
        fprintf(stderr, "WARNING - %s:%u: ", filename, line);
    else
        fputs("WARNING - ", stderr);
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
}

bool is_valid_encoding(const char *encoding) {
    // Null is refused here, although convert_to_utf8 accepts it as UTF-8.
    if (!encoding) return false;
    iconv_t cd = iconv_open("UTF-8", encoding);
    if (cd == (iconv_t)-1) return false;
    iconv_close(cd);
    return true;
}

void report_unknown_encoding(const char *encoding, FILE *frontend) {
    subtitle_warning(frontend, nullptr, 0, "Unknown character encoding: %s", encoding);
    if (!frontend)
        fputs("Valid character encodings are:\n  utf-8, utf8, iso-8859-1, latin1\n", stderr);
}

char *convert_to_utf8(const char *encoding, const char *text, int ignore_non_utf8, FILE *frontend) {
    if (!text) return nullptr;
    // ignore_non_utf8 has no effect on this path; it matters for UTF-8 input only. Without it,
    // UTF-8 text is copied unchecked, and is_valid_utf8 is the separate test for that.
    if (!is_utf8_name(encoding)) return iconv_to_utf8(encoding, text, frontend);
    if (ignore_non_utf8) return scrub_utf8(text, frontend);
    return strdup(text);
}

// Works by encoding a sample and comparing bytes, so no list of encoding names is needed.
int non_ascii_unit_size(const char *encoding) {
    if (is_utf8_name(encoding)) return 0;
    iconv_t cd = iconv_open(encoding, "UTF-8");
    if (cd == (iconv_t)-1) return 0;
    // The bytes of a SubRip file's structure, and a line feed more to see the unit size by (a
    // byte order mark that the encoder puts in front cancels out).
    static const char sample[] = "0123456789:,.-> \n";
    char out[8 * sizeof sample];
    const size_t n = encode_with(cd, sample, sizeof sample - 1, out, sizeof out);
    int unit = 0;
    // Output identical to the sample means an ASCII-compatible encoding, and the unit stays 0.
    if (n > 0 && (n != sizeof sample - 1 || memcmp(out, sample, n) != 0)) {
        // The difference between one and two line feeds is the size of one unit. UTF-16 with a
        // byte order mark gives 4 and 6 bytes, without it 2 and 4, so the result is 2 either way.
        const size_t one = encode_with(cd, "\n", 1, out, sizeof out);
        const size_t two = encode_with(cd, "\n\n", 2, out, sizeof out);
        if (one > 0 && two > one) unit = static_cast<int>(two - one);
    }
    iconv_close(cd);
    return unit;
}

bool is_valid_utf8(const char *text, size_t len) {
    // The length is passed explicitly, so text needs no terminator and can point straight into a
    // packet.
    return kate_text_validate(kate_utf8, text, len) >= 0;
}
