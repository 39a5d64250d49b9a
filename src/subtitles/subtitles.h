// SPDX-License-Identifier: GPL-2.0-or-later
// Subtitle stream records, the options that fill them, input-stream events, ISO 639 language
// codes, and the text services of the subtitle code: UTF-8 conversion and the warning printer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/ffmpeg.h"

struct convert_settings;

// One timed text. Memory comes from malloc and is released by free_subtitle_streams.
struct subtitle_event {
    char *text;  // UTF-8, NUL-terminated, no trailing line feed
    int len;     // bytes of text, terminator excluded
    double start_time;
    double end_time;
    bool markup;  // text is Kate simple markup (Pango's): tags to render, < > & escaped
};

// One subtitle stream of the output: a SubRip file given on the command line (stream_index -1)
// or a text subtitle stream of the input.
struct subtitle_stream {
    const char *filename;  // borrowed from the command line, never released
    unsigned num_events;
    subtitle_event *events;  // malloc'd, in the order read; grown only by reserve_subtitle_event
    int stream_index;
    unsigned event_index;  // next event to hand to the multiplexer
    char *encoding;        // malloc'd copy; null means UTF-8
    char language[16];     // empty means not set
    char category[16];     // empty means not set
};

// Makes room for one more event and returns the free slot events[num_events] (the caller fills
// it and increments num_events), or null when memory is exhausted (the stream is unchanged).
subtitle_event *reserve_subtitle_event(subtitle_stream *stream);

// Appends a record with the initial values. Returns it, or null when the array cannot grow
// (nothing changes then). Earlier pointers into the array are invalid afterwards.
subtitle_stream *add_subtitle_stream(convert_settings *settings);

// Appends the record of input stream stream_index with the language (null: unset) and category
// (null: "SUB"), each cut to 15 bytes. Returns 0, or -1 when the array cannot grow.
int add_input_subtitle_stream(convert_settings *settings, int stream_index, const char *language,
                              const char *category);

// Each fills its slot in the first file-given record where that slot is unset, appending a new
// record when there is none. Language and category are cut to 15 bytes (the option parser warns
// first); the file name is borrowed, the encoding copied. Return 0, or -1 when out of memory.
int set_subtitle_file(convert_settings *settings, const char *filename);
int set_subtitle_language(convert_settings *settings, const char *language);
int set_subtitle_category(convert_settings *settings, const char *category);
int set_subtitle_encoding(convert_settings *settings, const char *encoding);

// The two-letter ISO 639-1 code for a three-letter ISO 639-2 code (T or B form, any case), or
// null for null, an unknown code or a two-letter code. Returns a static string.
const char *find_iso639_1(const char *code);

// The two-letter code for the stream's "language" tag; null (after a warning on standard error)
// when the tag is missing or unknown. Returns a static string.
const char *input_stream_language(const AVStream *stream);

// Stores one event (start, start + duration) with a copy of text[0..len) in every record of input
// stream stream_index; trailing line feeds are removed and invalid UTF-8 is refused with a
// warning. markup says the text is Kate simple markup. Returns 0, or -1 after "Out of memory".
int add_input_subtitle(subtitle_stream *streams, int count, int stream_index, float start,
                       float duration, const char *text, int len, FILE *frontend,
                       bool markup = false);

// Releases every record's event texts, event array and encoding copy, then the record array;
// leaves the settings with no streams. File names are not released.
void free_subtitle_streams(convert_settings *settings);

// Prints one warning: on frontend, when set, as the JSON line {"WARNING": "message"} with the
// message escaped as a JSON string (file and line left out); otherwise on standard error as
// "WARNING - file:line: message\n", or "WARNING - message\n" when filename is null.
void subtitle_warning(FILE *frontend, const char *filename, unsigned line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// True when iconv can convert from the named encoding to UTF-8.
bool is_valid_encoding(const char *encoding);

// Warns "Unknown character encoding: NAME"; on the console also lists a few valid names.
void report_unknown_encoding(const char *encoding, FILE *frontend);

// Returns a malloc'd UTF-8 version of text, or null after a warning. A null encoding or
// "UTF-8"/"UTF8" (any case) copies the text, or with ignore_non_utf8 drops the bytes that do not
// decode; any other encoding goes through iconv (an encoding iconv cannot open gives "").
char *convert_to_utf8(const char *encoding, const char *text, int ignore_non_utf8, FILE *frontend);

// Bytes per code unit of an encoding whose line feed, digits or punctuation are not the ASCII
// bytes (2 for UTF-16, 4 for UTF-32, 1 for EBCDIC): a file in it must be converted before it is
// split into lines. 0 for an ASCII-compatible encoding, or one iconv cannot write.
int non_ascii_unit_size(const char *encoding);

// True when the len bytes at text are valid UTF-8 by libkate's rules.
bool is_valid_utf8(const char *text, size_t len);

// Builds Kate simple markup, the subset of Pango markup that Kate readers render: text with
// < > & escaped and the elements i, b, u, s and span foreground="#rrggbb". Elements stay
// properly nested whatever order the source closes them in: closing one that has others open
// inside it closes those first and opens them again after it.
class markup_builder {
  public:
    enum element : unsigned char { ITALIC, BOLD, UNDERLINE, STRIKE, COLOUR, NONE };
    static constexpr uint32_t NO_COLOUR = 0xFFFFFFFFu;

    void clear();
    void text(const char *p, size_t n);  // escaped
    void text(char c) { text(&c, 1); }
    void entity(const char *e) { out_ += e; }  // one of &lt; &gt; &amp;, as it is
    // Opens an element; COLOUR takes 0xRRGGBB, and NONE (a source element that renders nothing,
    // such as a font face) or COLOUR with NO_COLOUR only keeps the source's nesting.
    void open(element e, uint32_t rgb = NO_COLOUR);
    // Closes the innermost open e; false when none is open.
    bool close(element e);
    bool is_open(element e) const;
    void close_all();
    // Removes the line feeds and carriage returns that end the text written so far.
    void trim_trailing_line_ends();
    // True once an element that renders was written.
    bool marked() const { return marked_; }
    const std::string &str() const { return out_; }
    // The text without its elements and escapes.
    std::string plain() const;

  private:
    struct open_element {
        element e;
        uint32_t rgb;
    };
    void write_open(const open_element &o);
    void write_close(const open_element &o);
    std::string out_;
    std::vector<open_element> stack_;
    bool marked_ = false;
};

// How an event's text is to be read for styling.
enum subtitle_syntax { SYNTAX_PLAIN, SYNTAX_SUBRIP, SYNTAX_WEBVTT };

// The Kate text for the len bytes of a SubRip or WebVTT text: 0 when it is to go as it is (no
// tag that a reader renders or that must be removed), 1 when *out holds plain text (tags
// removed, WebVTT escapes resolved), 2 when *out holds markup. SubRip: i, b, u, s and font with
// a colour become markup; other tags are kept as text. WebVTT: i, b, u become markup; classes,
// voices, languages, ruby and timestamps are removed; character references are resolved.
int subtitle_markup(subtitle_syntax syntax, const char *text, size_t len, std::string *out);

// 0xRRGGBB for a colour as SubRip's font tag gives it (#rgb, #rrggbb, bare hex digits, or one of
// the HTML colour names), or markup_builder::NO_COLOUR.
uint32_t parse_html_colour(const char *p, size_t n);
