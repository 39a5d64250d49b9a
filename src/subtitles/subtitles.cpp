// SPDX-License-Identifier: GPL-2.0-or-later
#include "subtitles/subtitles.h"

#include <iconv.h>
#include <kate/kate.h>
#include <strings.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "subtitles/iso639.h"
#include "common/json.h"
#include "common/settings.h"

namespace {

// Keeps at most 15 bytes of value, so a longer tag is cut. strncpy writes no terminator when it
// fills its limit, hence the explicit one after it. value must not be null.
void copy_tag(char (&slot)[16], const char *value) {
    strncpy(slot, value, sizeof slot - 1);
    slot[sizeof slot - 1] = '\0';
}

// The first file-given record whose slot is unset, or a new record when there is none.
template <typename Unset>
subtitle_stream *file_stream_for(convert_settings *settings, Unset unset) {
    // Each setter looks for the first record that lacks its own field. Given file A, language en,
    // file B, language fr, B opens a second record and fr lands there; given A, B, fr, the
    // language goes to A. Records bound to an input stream have another index and are passed over.
    // The returned pointer holds only until the next record is added, and is null when memory runs
    // out.
    for (int i = 0; i < settings->num_subtitle_streams; ++i) {
        subtitle_stream *s = &settings->subtitle_streams[i];
        if (s->stream_index == -1 && unset(*s)) return s;
    }
    return add_subtitle_stream(settings);
}

// A null encoding counts as UTF-8. Both callers depend on this: no conversion is opened for it,
// and the file is read byte by byte as it stands.
bool is_utf8_name(const char *encoding) {
    return !encoding || !strcasecmp(encoding, "UTF-8") || !strcasecmp(encoding, "UTF8");
}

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
    // The output has as much room as the input has bytes, which is enough because scrubbing only
    // copies or drops characters. The walk can fill that room completely, terminator included, and
    // the final store then lands in the spare byte.
    size_t room = remaining;
    unsigned dropped = 0;
    while (remaining > 0) {
        int c = kate_text_get_character(kate_utf8, &in, &remaining);
        // A stray 0xFF between a and b is dropped and gives "ab". When a sequence is broken, its
        // leftover continuation bytes fail in turn and each adds one to dropped.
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
        // An encoding iconv does not know gives an empty string, not null. The SubRip loader takes
        // null as a reason to stop, so here it goes on and stores events with empty text.
        return strdup("");
    }
    size_t in_left = strlen(text) + 1;
    // Includes the terminator, so the test after the conversion subtracts one to get the text's
    // own length.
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
    // One byte is held back from iconv, so the terminator written below fits even if the
    // conversion fills all it was given.
    size_t out_left = size - 1;
    size_t r = iconv(cd, &in, &in_left, &o, &out_left);
    iconv_close(cd);
    // Terminate in every case: a multi-byte source encoding does not turn the input's
    // terminating byte into a NUL of its own.
    *o = '\0';
    // iconv leaves in at the start of the sequence it could not convert. If that is the
    // terminating byte itself, which is half a code unit in UTF-16, all of the text has been
    // converted and no warning is due.
    if (r == (size_t)-1 && (size_t)(in - text) < in_left_total - 1) {
        // Keep what was converted, but say so: the rest of the subtitle is lost.
        subtitle_warning(frontend, nullptr, 0, "Invalid %s text, converted only up to byte %zu: %s",
                         encoding, (size_t)(in - text), text);
    }
    return out;
}

// The length of text converted by cd from its initial state, or 0 when it cannot be converted.
size_t encode_with(iconv_t cd, const char *text, size_t len, char *out, size_t size) {
    // Puts cd back in its initial state, since the same descriptor is used for several samples.
    // Otherwise a byte order mark or shift state from one sample could change the length of the
    // next, and the lengths could not be compared.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *in = const_cast<char *>(text), *o = out;
    size_t in_left = len, out_left = size;
    // The second call, without input, writes whatever bytes the encoding needs to return to its
    // initial state, so they count in the length. Running out of room in out is also reported as
    // 0.
    if (iconv(cd, &in, &in_left, &o, &out_left) == (size_t)-1 ||
        iconv(cd, nullptr, nullptr, &o, &out_left) == (size_t)-1)
        return 0;
    return static_cast<size_t>(o - out);
}

}  // namespace

// Returns the uninitialised slot after the last event without counting it. The caller fills the
// slot and then raises num_events by one; a caller that gives up leaves the count alone, and the
// next call hands out the same slot. On null the old array is still valid and still owned by the
// stream.
subtitle_event *reserve_subtitle_event(subtitle_stream *stream) {
    unsigned n = stream->num_events;
    // The capacity is implied by the count (the next power of two), so the array grows
    // geometrically without a field of its own: a file of many subtitles loads in linear time.
    if (n == 0 || (n & (n - 1)) == 0) {
        // With 4 events the array grows to 8 slots, and counts 5 to 7 need no call to realloc.
        // This holds only while num_events goes up by one at a time: a jump over a power of two
        // would skip a growth step and the write would pass the end of the array.
        size_t capacity = n == 0 ? 1 : 2 * (size_t)n;
        auto *grown = static_cast<subtitle_event *>(
            realloc(stream->events, capacity * sizeof(subtitle_event)));
        if (!grown) return nullptr;
        stream->events = grown;
    }
    return &stream->events[n];
}

// Growing may move the whole array, so pointers to records taken before this call must not be used
// after it. On failure the existing records and their count are unchanged.
subtitle_stream *add_subtitle_stream(convert_settings *settings) {
    int n = settings->num_subtitle_streams;
    auto *grown = static_cast<subtitle_stream *>(
        realloc(settings->subtitle_streams, (n + 1) * sizeof(subtitle_stream)));
    if (!grown) return nullptr;
    settings->subtitle_streams = grown;
    subtitle_stream *s = &grown[n];
    // Zeroed fields are what the setters test for as unset: null filename and encoding, empty
    // language and category. The index is then set to -1, because 0 is a real stream index.
    memset(s, 0, sizeof *s);
    s->stream_index = -1;
    settings->num_subtitle_streams = n + 1;
    return s;
}

int add_input_subtitle_stream(convert_settings *settings, int stream_index, const char *language,
                              const char *category) {
    subtitle_stream *s = add_subtitle_stream(settings);
    if (!s) return -1;
    // Any index but -1 takes the record out of reach of the file setters, so options for files
    // cannot alter it.
    s->stream_index = stream_index;
    copy_tag(s->category, category ? category : "SUB");
    if (language) copy_tag(s->language, language);
    return 0;
}

int set_subtitle_file(convert_settings *settings, const char *filename) {
    subtitle_stream *s =
        file_stream_for(settings, [](const subtitle_stream &s) { return s.filename == nullptr; });
    if (!s) return -1;
    // The pointer is stored, not copied, and is not freed with the streams. The string must
    // outlive every use of the settings, including the later opening of the file.
    s->filename = filename;
    return 0;
}

int set_subtitle_language(convert_settings *settings, const char *language) {
    subtitle_stream *s =
        file_stream_for(settings, [](const subtitle_stream &s) { return s.language[0] == '\0'; });
    if (!s) return -1;
    // An empty language leaves the slot looking unset, so the next call would fill the same
    // record.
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
    // Copied before a record is looked for, so a failed copy does not leave a new empty record
    // behind. The record owns the copy, and free_subtitle_streams releases it.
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
        // Either of a language's two three-letter forms matches, in any case. The second form may
        // be null in the table, hence the check before it is compared.
        if (!strcasecmp(code, e.iso639_2t) || (e.iso639_2b && !strcasecmp(code, e.iso639_2b)))
            return e.iso639_1;
    }
    return nullptr;
}

const char *input_stream_language(const AVStream *stream) {
    const AVDictionaryEntry *tag = av_dict_get(stream->metadata, "language", nullptr, 0);
    // A missing tag is looked up as an empty code, so a stream without a language also draws the
    // warning when nothing matches.
    const char *code = tag && tag->value ? tag->value : "";
    const char *lang = find_iso639_1(code);
    if (!lang) fprintf(stderr, "WARNING - unrecognized ISO 639-2 language code: %s\n", code);
    return lang;
}

int add_input_subtitle(subtitle_stream *streams, int count, int stream_index, float start,
                       float duration, const char *text, int len, FILE *frontend, bool markup) {
    // Null text or a negative length still stores an event, with empty text and the given times.
    if (!text || len < 0) {
        text = "";
        len = 0;
    }
    for (int i = 0; i < count; ++i) {
        subtitle_stream &s = streams[i];
        // Several records may carry the same input stream, so the loop does not stop at the first
        // match. Each gets its own copy of the text, since each record frees its events
        // separately.
        if (s.stream_index != stream_index) continue;
        subtitle_event *e = reserve_subtitle_event(&s);
        if (!e) {
            subtitle_warning(frontend, nullptr, 0, "Out of memory");
            return -1;
        }
        // An invalid text is skipped with a warning and the result is still 0. The slot reserved
        // above was not counted, so the next event takes it.
        if (!is_valid_utf8(text, len)) {
            subtitle_warning(frontend, nullptr, 0, "stream %d: subtitle %.*s is not valid UTF-8",
                             stream_index, len, text);
            continue;
        }
        // text is used by its length and need not be terminated; the extra byte holds the
        // terminator added after trailing line feeds are cut.
        char *copy = static_cast<char *>(malloc(len + 1));
        if (!copy) {
            subtitle_warning(frontend, nullptr, 0, "Out of memory");
            return -1;
        }
        if (len) memcpy(copy, text, len);
        int n = len;
        while (n > 0 && copy[n - 1] == '\n') --n;
        copy[n] = '\0';
        e->text = copy;
        e->len = n;
        e->start_time = start;
        // Added in double so that the sum gains no rounding of its own: at ten hours, 36000 s,
        // neighbouring float values are 1/256 s apart.
        e->end_time = (double)start + (double)duration;
        e->markup = markup;
        ++s.num_events;
    }
    return 0;
}

// Event texts, event arrays and encodings belong to the streams and must come from malloc or its
// relatives. File names are borrowed and left alone. Clearing the pointer and the count makes a
// second call harmless.
void free_subtitle_streams(convert_settings *settings) {
    for (int i = 0; i < settings->num_subtitle_streams; ++i) {
        subtitle_stream &s = settings->subtitle_streams[i];
        for (unsigned k = 0; k < s.num_events; ++k) free(s.events[k].text);
        free(s.events);
        free(s.encoding);
    }
    free(settings->subtitle_streams);
    settings->subtitle_streams = nullptr;
    settings->num_subtitle_streams = 0;
}

// With a frontend the message goes out as one JSON object on a line, without filename and line
// number; otherwise it goes to stderr, prefixed with them when a filename is given.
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
        // vsnprintf returns the length needed without the terminator: 1023 still fits the buffer,
        // while 1024 needs 1025 bytes and a second pass.
        if (n >= (int)sizeof small) {
            message = static_cast<char *>(malloc(n + 1));
            if (message) {
                // The first vsnprintf used up ap, so the arguments have to be started again before
                // they are read a second time.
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
        // Sends the line at once; in a buffered pipe it could otherwise wait until much later
        // output.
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

// Opens the same direction of conversion as the text conversion does. Null is rejected here,
// although convert_to_utf8 takes it as UTF-8.
bool is_valid_encoding(const char *encoding) {
    if (!encoding) return false;
    iconv_t cd = iconv_open("UTF-8", encoding);
    if (cd == (iconv_t)-1) return false;
    iconv_close(cd);
    return true;
}

void report_unknown_encoding(const char *encoding, FILE *frontend) {
    subtitle_warning(frontend, nullptr, 0, "Unknown character encoding: %s", encoding);
    // The list is plain text, so it is left out when a frontend is reading JSON lines.
    if (!frontend)
        fputs("Valid character encodings are:\n  utf-8, utf8, iso-8859-1, latin1\n", stderr);
}

// The result is malloc'd and the caller frees it. ignore_non_utf8 matters only for UTF-8 input;
// without it the bytes are copied unchecked, which is why the SubRip loader validates the result
// before storing it.
char *convert_to_utf8(const char *encoding, const char *text, int ignore_non_utf8, FILE *frontend) {
    if (!text) return nullptr;
    if (!is_utf8_name(encoding)) return iconv_to_utf8(encoding, text, frontend);
    if (ignore_non_utf8) return scrub_utf8(text, frontend);
    return strdup(text);
}

int non_ascii_unit_size(const char *encoding) {
    // 0 means the file can be split into lines as raw bytes. It is also the answer for an encoding
    // iconv cannot open, whose failure is then reported when the texts are converted.
    if (is_utf8_name(encoding)) return 0;
    iconv_t cd = iconv_open(encoding, "UTF-8");
    if (cd == (iconv_t)-1) return 0;
    // The bytes of a SubRip file's structure, and a line feed more to see the unit size by (a
    // byte order mark that the encoder puts in front cancels out).
    static const char sample[] = "0123456789:,.-> \n";
    // The sample has 17 characters, so sizeof gives 18 and the buffer 144 bytes. UTF-32 with a
    // byte order mark needs 72.
    char out[8 * sizeof sample];
    const size_t n = encode_with(cd, sample, sizeof sample - 1, out, sizeof out);
    int unit = 0;
    // Latin-1 reproduces the sample exactly and keeps 0. A one-byte encoding that gives digits
    // other values differs in content though not in length, and ends up with unit 1.
    if (n > 0 && (n != sizeof sample - 1 || memcmp(out, sample, n) != 0)) {
        const size_t one = encode_with(cd, "\n", 1, out, sizeof out);
        const size_t two = encode_with(cd, "\n\n", 2, out, sizeof out);
        // UTF-16 with a mark gives 4 bytes for one line feed and 6 for two, so the unit is 2;
        // without a mark the lengths are 2 and 4, with the same result.
        if (one > 0 && two > one) unit = static_cast<int>(two - one);
    }
    iconv_close(cd);
    return unit;
}

bool is_valid_utf8(const char *text, size_t len) {
    return kate_text_validate(kate_utf8, text, len) >= 0;
}

void markup_builder::clear() {
    out_.clear();
    stack_.clear();
    marked_ = false;
}

// Because these three characters are escaped here, a '<' in out_ can only begin an element written
// by the builder, and a '&' only an escape. plain() relies on both.
void markup_builder::text(const char *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        switch (p[i]) {
            case '<':
                out_ += "&lt;";
                break;
            case '>':
                out_ += "&gt;";
                break;
            case '&':
                out_ += "&amp;";
                break;
            default:
                out_ += p[i];
        }
    }
}

void markup_builder::write_open(const open_element &o) {
    // Indexed by the element value, so the order must follow the enumerators below COLOUR, here
    // and in write_close.
    static const char *const names[] = {"<i>", "<b>", "<u>", "<s>"};
    if (o.e < COLOUR) {
        out_ += names[o.e];
    } else if (o.e == COLOUR && o.rgb != NO_COLOUR) {
        char tag[32];
        // The zero padding matters: navy, 0x000080, has to come out as #000080 and not #80.
        snprintf(tag, sizeof tag, "<span foreground=\"#%06x\">", static_cast<unsigned>(o.rgb));
        out_ += tag;
    } else {
        // A colour that was not understood, or a span without rendering, writes nothing and does
        // not set marked_. write_close has to apply the same conditions, or closing tags would
        // appear without their opening ones.
        return;
    }
    marked_ = true;
}

void markup_builder::write_close(const open_element &o) {
    static const char *const names[] = {"</i>", "</b>", "</u>", "</s>"};
    if (o.e < COLOUR)
        out_ += names[o.e];
    else if (o.e == COLOUR && o.rgb != NO_COLOUR)
        out_ += "</span>";
}

void markup_builder::open(element e, uint32_t rgb) {
    // The element is pushed even when it writes nothing, so that its closing tag finds it. In a
    // red font holding a font tag with only a size, the inner close removes the silent entry and
    // the text after it stays red.
    stack_.push_back({e, rgb});
    write_open(stack_.back());
}

bool markup_builder::close(element e) {
    // Searches from the innermost element outwards. k ends as the position counted from one, so 0
    // means there is no such element open.
    size_t k = stack_.size();
    while (k > 0 && stack_[k - 1].e != e) --k;
    if (k == 0) return false;
    // Output elements must nest, so everything opened inside the one being closed is closed first
    // and opened again after it. With b then i open around x, closing b writes "</i></b><i>", and
    // i stays on the stack for the text that follows.
    for (size_t i = stack_.size(); i-- > k - 1;) write_close(stack_[i]);
    for (size_t i = k; i < stack_.size(); ++i) write_open(stack_[i]);
    // Removed only now, because both loops above still read the stack by its old positions.
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(k - 1));
    return true;
}

bool markup_builder::is_open(element e) const {
    for (const auto &o : stack_)
        if (o.e == e) return true;
    return false;
}

void markup_builder::close_all() {
    // Closes from the innermost outwards, which keeps the output properly nested.
    while (!stack_.empty()) {
        write_close(stack_.back());
        stack_.pop_back();
    }
}

// Stops at the first other character, so line ends that stand before an already written closing
// tag are not reached.
void markup_builder::trim_trailing_line_ends() {
    while (!out_.empty() && (out_.back() == '\n' || out_.back() == '\r')) out_.pop_back();
}

// Undoes the escaping of text() and drops the elements, giving the text as a reader without markup
// should show it.
std::string markup_builder::plain() const {
    std::string s;
    s.reserve(out_.size());
    for (size_t i = 0; i < out_.size(); ++i) {
        if (out_[i] == '<') {
            // Only the builder's own elements hold a '<' here.
            const size_t end = out_.find('>', i);
            if (end == std::string::npos) break;
            i = end;
        } else if (out_.compare(i, 4, "&lt;") == 0) {
            s += '<';
            // Three more characters here and one from the loop step over the whole escape.
            // Resolved text is not looked at again, so "&amp;lt;" becomes "&lt;" and not "<".
            i += 3;
        } else if (out_.compare(i, 4, "&gt;") == 0) {
            s += '>';
            i += 3;
        } else if (out_.compare(i, 5, "&amp;") == 0) {
            s += '&';
            i += 4;
        } else {
            s += out_[i];
        }
    }
    return s;
}

namespace {

struct named_colour {
    const char *name;
    uint32_t rgb;
};

// The HTML colour names SubRip editors offer. Given as values, not left to the reader: X11's
// "green", "gray" and "purple" differ from HTML's, and SubRip's font tag is HTML's.
const named_colour html_colours[] = {
    {"aqua", 0x00ffff},   {"black", 0x000000},   {"blue", 0x0000ff},  {"brown", 0xa52a2a},
    {"cyan", 0x00ffff},   {"fuchsia", 0xff00ff}, {"gold", 0xffd700},  {"gray", 0x808080},
    {"green", 0x008000},  {"grey", 0x808080},    {"lime", 0x00ff00},  {"magenta", 0xff00ff},
    {"maroon", 0x800000}, {"navy", 0x000080},    {"olive", 0x808000}, {"orange", 0xffa500},
    {"pink", 0xffc0cb},   {"purple", 0x800080},  {"red", 0xff0000},   {"silver", 0xc0c0c0},
    {"teal", 0x008080},   {"violet", 0xee82ee},  {"white", 0xffffff}, {"yellow", 0xffff00},
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool all_hex(const char *p, size_t n) {
    // An empty range passes, so callers check the length themselves.
    for (size_t i = 0; i < n; ++i)
        if (hex_digit(p[i]) < 0) return false;
    return true;
}

uint32_t hex_value(const char *p, size_t n) {
    uint32_t v = 0;
    // Expects digits that all_hex has accepted, and at most eight of them: the -1 for any other
    // character would set every bit.
    for (size_t i = 0; i < n; ++i) v = v << 4 | static_cast<uint32_t>(hex_digit(p[i]));
    return v;
}

bool is_space(char c) {
    // Works on plain char, so UTF-8 bytes above 0x7F, negative where char is signed, are simply
    // not spaces; isspace may not be given such values.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The tag at text[0] ('<'): its length up to and with the '>', or 0 when there is no '>' before
// the next '<' or the end (a lone '<' is text).
size_t tag_length(const char *text, size_t len) {
    for (size_t i = 1; i < len; ++i) {
        if (text[i] == '>') return i + 1;
        if (text[i] == '<') return 0;
    }
    return 0;
}

// The name of the tag body [p, p + n) (after '<' or '</'): its length.
size_t name_length(const char *p, size_t n) {
    // Stopping at '.' lets a WebVTT class follow the name: "c.yellow" yields "c", and "v Bob"
    // yields "v".
    size_t i = 0;
    while (i < n && !is_space(p[i]) && p[i] != '.' && p[i] != '/' && p[i] != '>') ++i;
    return i;
}

bool name_is(const char *p, size_t n, const char *name) {
    // The lengths must agree as well, so "i" does not match "img". p is not terminated, hence the
    // bounded comparison.
    return strlen(name) == n && strncasecmp(p, name, n) == 0;
}

// The value of attribute `attr` in the attribute text [p, p + n), quoted or not.
bool attribute(const char *p, size_t n, const char *attr, const char **value, size_t *vlen) {
    const size_t alen = strlen(attr);
    for (size_t i = 0; i + alen <= n; ++i) {
        // The name has to start the text or follow white space, which keeps "color" from being
        // found inside "bgcolor".
        if ((i > 0 && !is_space(p[i - 1])) || strncasecmp(p + i, attr, alen) != 0) continue;
        size_t k = i + alen;
        while (k < n && is_space(p[k])) ++k;
        // Skips longer names too: in "colors=" the character after "color" is not '='.
        if (k >= n || p[k] != '=') continue;
        ++k;
        while (k < n && is_space(p[k])) ++k;
        if (k < n && (p[k] == '"' || p[k] == '\'')) {
            const char quote = p[k++];
            const char *end = static_cast<const char *>(memchr(p + k, quote, n - k));
            // A quote that is not closed within the tag counts as no value, and the font is then
            // opened without a colour.
            if (!end) return false;
            *value = p + k;
            *vlen = static_cast<size_t>(end - (p + k));
            return true;
        }
        size_t e = k;
        while (e < n && !is_space(p[e]) && p[e] != '/') ++e;
        *value = p + k;
        *vlen = e - k;
        return true;
    }
    return false;
}

// One WebVTT character reference at text[0] ('&'): its length, with the UTF-8 it stands for in
// *utf8 (an escape the builder keeps as it is for < > &); 0 when it is not one.
size_t webvtt_reference(const char *text, size_t len, const char **utf8) {
    static const struct {
        const char *ref, *utf8;
    } refs[] = {{"&amp;", "&"},
                {"&lt;", "<"},
                {"&gt;", ">"},
                {"&nbsp;", "\xC2\xA0"},
                {"&lrm;", "\xE2\x80\x8E"},
                {"&rlm;", "\xE2\x80\x8F"}};
    // Matching is exact, including case and the semicolon. For anything else, numeric references
    // included, the caller keeps the '&' as text.
    for (const auto &r : refs) {
        const size_t n = strlen(r.ref);
        if (n <= len && memcmp(text, r.ref, n) == 0) {
            *utf8 = r.utf8;
            return n;
        }
    }
    return 0;
}

}  // namespace

uint32_t parse_html_colour(const char *p, size_t n) {
    while (n > 0 && is_space(*p)) ++p, --n;
    while (n > 0 && is_space(p[n - 1])) --n;
    const bool hash = n > 0 && p[0] == '#';
    const char *h = hash ? p + 1 : p;
    const size_t hn = hash ? n - 1 : n;
    if (hn == 6 && all_hex(h, 6)) return hex_value(h, 6);
    // The short form needs its '#'; three bare digits go on to the name table. "#f80" reads as
    // 0xf80, and repeating each digit gives 0xff0000 + 0x8800 + 0 = 0xff8800.
    if (hash && hn == 3 && all_hex(h, 3)) {
        const uint32_t v = hex_value(h, 3);
        return (v >> 8 & 0xf) * 0x110000 + (v >> 4 & 0xf) * 0x1100 + (v & 0xf) * 0x11;
    }
    for (const auto &c : html_colours)
        if (strlen(c.name) == n && strncasecmp(p, c.name, n) == 0) return c.rgb;
    return markup_builder::NO_COLOUR;
}

// Returns 0 when the text can be used as it is, leaving *out untouched; 1 when *out holds plain
// text with tags or references resolved; 2 when *out holds markup with < > & escaped.
int subtitle_markup(subtitle_syntax syntax, const char *text, size_t len, std::string *out) {
    if (syntax == SYNTAX_PLAIN || !text) return 0;
    const bool vtt = syntax == SYNTAX_WEBVTT;
    // Most texts hold no tag and, for WebVTT, no reference: those go as they are.
    if (!memchr(text, '<', len) && !(vtt && memchr(text, '&', len))) return 0;
    markup_builder m;
    bool changed = false;  // a tag was taken or a reference resolved
    for (size_t i = 0; i < len;) {
        const char c = text[i];
        if (c == '&' && vtt) {
            const char *utf8;
            const size_t n = webvtt_reference(text + i, len - i, &utf8);
            if (n > 0) {
                // Passing the character through text() escapes it again, so a resolved "&lt;"
                // cannot be taken for the start of an element.
                m.text(utf8, strlen(utf8));
                changed = true;
                i += n;
                continue;
            }
        }
        const size_t tag = c == '<' ? tag_length(text + i, len - i) : 0;
        if (tag == 0) {
            m.text(c);
            ++i;
            continue;
        }
        const char *body = text + i + 1;
        // tag counts both brackets: "</i>" is 4 long, its body "/i" is 2, and dropping the slash
        // leaves the name "i".
        size_t body_len = tag - 2;
        const bool closing = body_len > 0 && body[0] == '/';
        if (closing) ++body, --body_len;
        const size_t nl = name_length(body, body_len);
        markup_builder::element e = markup_builder::NONE;
        bool known = true;
        if (name_is(body, nl, "i"))
            e = markup_builder::ITALIC;
        else if (name_is(body, nl, "b"))
            e = markup_builder::BOLD;
        else if (name_is(body, nl, "u"))
            e = markup_builder::UNDERLINE;
        else if (!vtt && name_is(body, nl, "s"))
            e = markup_builder::STRIKE;
        else if (!vtt && name_is(body, nl, "font"))
            e = markup_builder::COLOUR;
        else if (vtt && (name_is(body, nl, "c") || name_is(body, nl, "v") ||
                         name_is(body, nl, "lang") || name_is(body, nl, "ruby") ||
                         name_is(body, nl, "rt") || (nl > 0 && body[0] >= '0' && body[0] <= '9')))
            e = markup_builder::NONE;  // WebVTT spans without a rendering of their own
        else
            known = false;
        // A tag's own attributes decide nothing but the font colour: "<i class=x>" is italic.
        if (known && !closing && e != markup_builder::NONE && e != markup_builder::COLOUR &&
            nl != body_len && !is_space(body[nl]) && body[nl] != '.')
            known = false;
        // "<i/>" ends up here as well, because neither white space nor a dot follows its name.
        if (!known) {
            // Not a tag this format has: the reader shows it, so it stays text.
            m.text(text + i, tag);
            i += tag;
            continue;
        }
        // Set for dropped closes and unrendered spans too, since their tags must vanish from the
        // result: "a</i>" gives "a" with return value 1.
        changed = true;
        if (closing) {
            m.close(e);  // a close without its open is dropped
        } else if (e == markup_builder::COLOUR) {
            const char *v;
            size_t vn;
            // Without a readable colour the font is still opened, so that its closing tag does not
            // end an outer font.
            uint32_t rgb = markup_builder::NO_COLOUR;
            if (attribute(body + nl, body_len - nl, "color", &v, &vn))
                rgb = parse_html_colour(v, vn);
            m.open(e, rgb);
        } else if (e == markup_builder::NONE) {
            // WebVTT timestamps have no closing tag; the other spans do, and close the same way.
            if (!(body[0] >= '0' && body[0] <= '9')) m.open(e);
        } else {
            m.open(e);
        }
        i += tag;
    }
    // Only unknown tags, lone brackets or unresolved references were found, so the caller's own
    // text is already right.
    if (!changed) return 0;
    // Elements still open at the end of the text are closed here, before the markup is taken; the
    // result has to be complete by itself.
    m.close_all();
    // The escaped form is returned only if some element was really written. A text whose tags
    // render nothing comes back unescaped through plain().
    if (m.marked()) {
        *out = m.str();
        return 2;
    }
    *out = m.plain();
    return 1;
}
