// SPDX-License-Identifier: GPL-2.0-or-later
// Subtitle stream records, ISO 639 lookups, text conversion and the warning printer.
#include "subtitles/subtitles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "subtitles/iso639.h"
#include "common/settings.h"

namespace {

// Rewinding first returns the whole stream whatever the current position, and is also the
// repositioning stdio requires between writing a file and reading it. A pipe cannot seek, so there
// reading begins with whatever is still unread.
std::string read_all(FILE *f) {
    std::string s;
    rewind(f);
    // c is an int so that a 0xFF byte, which these tests do write, stays distinct from EOF.
    for (int c; (c = fgetc(f)) != EOF;) s += (char)c;
    return s;
}

TEST(iso639, table_shape) {
    ASSERT_EQ(iso639_table_size, 184u);
    std::set<std::string> seen;
    int second_codes = 0;
    for (size_t i = 0; i < iso639_table_size; ++i) {
        const iso639_entry &e = iso639_table[i];
        SCOPED_TRACE(e.iso639_1);
        ASSERT_EQ(strlen(e.iso639_1), 2u);
        ASSERT_EQ(strlen(e.iso639_2t), 3u);
        if (i > 0) {
            // Strictly less, so two equal neighbours fail as well as a wrong order.
            EXPECT_LT(strcmp(iso639_table[i - 1].iso639_1, e.iso639_1), 0);
        }
        for (const char *code : {e.iso639_1, e.iso639_2t, e.iso639_2b}) {
            // Only iso639_2b can be null here, since the other two codes have already gone through
            // strlen.
            if (!code) continue;
            for (const char *p = code; *p; ++p) EXPECT_TRUE(*p >= 'a' && *p <= 'z');
            // One set serves all three columns, so a code may not lead to two entries, nor be
            // repeated within one entry.
            EXPECT_TRUE(seen.insert(code).second) << code << " appears twice";
        }
        if (e.iso639_2b) {
            ++second_codes;
            EXPECT_STRNE(e.iso639_2b, e.iso639_2t);
        }
    }
    EXPECT_EQ(second_codes, 22);
    EXPECT_EQ(seen.count("bh"), 1u);
    EXPECT_EQ(seen.count("mo"), 0u);
    EXPECT_EQ(seen.count("sh"), 0u);
}

// Matching ignores case and takes whole three-letter codes: "FRA" and "Deu" are found, while the
// two-letter "en" and the longer "english" give null, as do empty and null input.
TEST(iso639, lookups) {
    const struct {
        const char *code, *expected;
    } cases[] = {
        {"fre", "fr"}, {"FRA", "fr"},    {"fra", "fr"},        {"scc", "sr"},      {"srp", "sr"},
        {"scr", "hr"}, {"eng", "en"},    {"ger", "de"},        {"Deu", "de"},      {"aar", "aa"},
        {"zul", "zu"}, {"cor", "kw"},    {"bih", "bh"},        {"chi", "zh"},      {"en", nullptr},
        {"", nullptr}, {"und", nullptr}, {"english", nullptr}, {nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code ? c.code : "(null)");
        const char *got = find_iso639_1(c.code);
        if (c.expected)
            EXPECT_STREQ(got, c.expected);
        else
            EXPECT_EQ(got, nullptr);
    }
}

TEST(iso639, input_stream_language) {
    AVFormatContext *context = avformat_alloc_context();
    AVStream *tagged = avformat_new_stream(context, nullptr);
    AVStream *undetermined = avformat_new_stream(context, nullptr);
    AVStream *untagged = avformat_new_stream(context, nullptr);
    av_dict_set(&tagged->metadata, "language", "fre", 0);
    av_dict_set(&undetermined->metadata, "language", "und", 0);
    // One capture spans the three lookups. "fre" prints nothing, "und" gives the first warning,
    // and the stream without a language tag gives the second, with an empty code.
    testing::internal::CaptureStderr();
    EXPECT_STREQ(input_stream_language(tagged), "fr");
    EXPECT_EQ(input_stream_language(undetermined), nullptr);
    EXPECT_EQ(input_stream_language(untagged), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING - unrecognized ISO 639-2 language code: und\n"
              "WARNING - unrecognized ISO 639-2 language code: \n");
    avformat_free_context(context);
}

// Each option goes to the first stream that still lacks that value, and adds a stream if there is
// none. With languages first, "en" and "fr" create streams 0 and 1 and the files then fill them;
// otherwise each file creates a stream and the language after it fills that one.
TEST(subtitle_streams, options_fill_the_nth_file_stream) {
    // The same options in two orders describe the same streams.
    for (bool languages_first : {false, true}) {
        // An all-zero struct is a valid start: no streams and a null array, the same state that
        // free_subtitle_streams leaves behind.
        convert_settings s{};
        if (languages_first) {
            set_subtitle_language(&s, "en");
            set_subtitle_language(&s, "fr");
        }
        set_subtitle_file(&s, "a.srt");
        if (!languages_first) set_subtitle_language(&s, "en");
        set_subtitle_file(&s, "b.srt");
        if (!languages_first) set_subtitle_language(&s, "fr");
        ASSERT_EQ(s.num_subtitle_streams, 2);
        EXPECT_STREQ(s.subtitle_streams[0].filename, "a.srt");
        EXPECT_STREQ(s.subtitle_streams[0].language, "en");
        EXPECT_STREQ(s.subtitle_streams[1].filename, "b.srt");
        EXPECT_STREQ(s.subtitle_streams[1].language, "fr");
        free_subtitle_streams(&s);
        EXPECT_EQ(s.num_subtitle_streams, 0);
        EXPECT_EQ(s.subtitle_streams, nullptr);
    }

    convert_settings s{};
    set_subtitle_file(&s, "a.srt");
    set_subtitle_language(&s, "");  // leaves the slot unset
    set_subtitle_language(&s, "de");
    set_subtitle_language(&s, "it");  // a second stream, without a file
    // The category keeps 15 characters, so these twenty end as "twenty characte". The language of
    // the last stream is cut in the same way.
    set_subtitle_category(&s, "twenty characters!!!");
    // Each kind of option is matched on its own: stream 1 is newer, but stream 0 has no encoding
    // yet and so receives "latin1".
    set_subtitle_encoding(&s, "latin1");
    // A null category becomes "SUB" for an input stream, whereas a stream made by an option keeps
    // an empty one.
    ASSERT_EQ(add_input_subtitle_stream(&s, 4, "sv", nullptr), 0);
    set_subtitle_encoding(&s, "cp1252");  // skips the input stream
    ASSERT_EQ(add_input_subtitle_stream(&s, 5, "a language over fifteen", "TEXT"), 0);
    ASSERT_EQ(s.num_subtitle_streams, 4);
    // Taken after the last add, because a pointer held from earlier would dangle if growing the
    // array moved it.
    const subtitle_stream *r = s.subtitle_streams;
    EXPECT_STREQ(r[0].language, "de");
    EXPECT_STREQ(r[0].category, "twenty characte");
    EXPECT_STREQ(r[0].encoding, "latin1");
    // -1 marks a stream that does not come from the input; 0 could not, being a valid stream
    // index.
    EXPECT_EQ(r[0].stream_index, -1);
    EXPECT_EQ(r[1].filename, nullptr);
    EXPECT_STREQ(r[1].language, "it");
    EXPECT_STREQ(r[1].encoding, "cp1252");
    EXPECT_STREQ(r[1].category, "");
    EXPECT_EQ(r[2].stream_index, 4);
    EXPECT_STREQ(r[2].language, "sv");
    EXPECT_STREQ(r[2].category, "SUB");
    EXPECT_EQ(r[2].encoding, nullptr);
    EXPECT_STREQ(r[3].language, "a language over");
    EXPECT_STREQ(r[3].category, "TEXT");
    EXPECT_EQ(r[3].num_events, 0u);
    EXPECT_EQ(r[3].event_index, 0u);
    free_subtitle_streams(&s);
}

// Records 0 and 2 both name input stream 3, so one call adds its event to both, while record 1
// receives only what is sent for stream 5.
TEST(subtitle_streams, input_events) {
    convert_settings s{};
    add_input_subtitle_stream(&s, 3, nullptr, nullptr);
    add_input_subtitle_stream(&s, 5, nullptr, nullptr);
    add_input_subtitle_stream(&s, 3, nullptr, nullptr);
    const char packet[] = "Hello\n\nXYZ";  // the length given stops before XYZ
    testing::internal::CaptureStderr();
    // The 7 bytes are "Hello" and two newlines; the trailing newlines are dropped, which leaves a
    // length of 5. The times are start and duration, so the event ends at 1.5 + 2.0 = 3.5.
    EXPECT_EQ(add_input_subtitle(s.subtitle_streams, 3, 3, 1.5f, 2.0f, packet, 7, nullptr), 0);
    // Text that is not valid UTF-8 is left out with one warning for each matching record, hence
    // two, yet the call still returns 0.
    EXPECT_EQ(add_input_subtitle(s.subtitle_streams, 3, 3, 4.0f, 1.0f, "bad\xFF", 4, nullptr), 0);
    // Empty text is still stored as an event, ending at 9.0 + 0.25.
    EXPECT_EQ(add_input_subtitle(s.subtitle_streams, 3, 5, 9.0f, 0.25f, "", 0, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING - stream 3: subtitle bad\xFF is not valid UTF-8\n"
              "WARNING - stream 3: subtitle bad\xFF is not valid UTF-8\n");
    for (int i : {0, 2}) {
        const subtitle_stream &r = s.subtitle_streams[i];
        ASSERT_EQ(r.num_events, 1u);
        EXPECT_STREQ(r.events[0].text, "Hello");
        EXPECT_EQ(r.events[0].len, 5);
        EXPECT_DOUBLE_EQ(r.events[0].start_time, 1.5);
        EXPECT_DOUBLE_EQ(r.events[0].end_time, 3.5);
    }
    ASSERT_EQ(s.subtitle_streams[1].num_events, 1u);
    EXPECT_STREQ(s.subtitle_streams[1].events[0].text, "");
    EXPECT_DOUBLE_EQ(s.subtitle_streams[1].events[0].end_time, 9.25);
    free_subtitle_streams(&s);
}

// All calls share one text buffer, so finding a different number in each event also shows that the
// text is copied. The record stands outside any convert_settings, so its texts and its array are
// freed by hand.
TEST(subtitle_streams, many_events_keep_their_order) {
    subtitle_stream s{};
    s.stream_index = 1;
    char text[16];
    for (int i = 0; i < 1000; ++i) {
        snprintf(text, sizeof text, "%d", i);
        ASSERT_EQ(add_input_subtitle(&s, 1, 1, i, 1, text, strlen(text), nullptr), 0);
    }
    ASSERT_EQ(s.num_events, 1000u);
    for (unsigned i = 0; i < s.num_events; ++i) {
        EXPECT_EQ(std::to_string(i), s.events[i].text);
        free(s.events[i].text);
    }
    free(s.events);
}

struct conversion {
    const char *encoding;
    const char *text;
    // Nonzero drops the bytes that do not form valid UTF-8 and prints a warning quoting the
    // original text.
    int ignore;
    const char *expected;  // null: conversion fails
    // The exact stderr output; an empty string demands silence.
    const char *console;
};

TEST(text_encoding, convert_to_utf8) {
    // In the longer scrubbing case the lone C3, the cut-off E2 82 and the final C3 go, while "(",
    // the space and C3 A9 stay. As UTF-16BE, "ABC" with its terminator reads as 4142 and 4300,
    // which become E4 85 82 and E4 8C 80. An ASCII failure keeps the part before the bad byte, and
    // an unknown encoding gives an empty string, not null.
    const conversion cases[] = {
        {nullptr, "plain", 0, "plain", ""},
        {"latin1", "caf\xE9", 0, "caf\xC3\xA9", ""},
        {"ISO-8859-1", "\xE9", 0, "\xC3\xA9", ""},
        // UTF-8 names copy the text, valid or not: the caller validates it.
        {"UTF8", "\xE9", 0, "\xE9", ""},
        {"utf-8", "\xE9", 0, "\xE9", ""},
        {"Utf-8", "\xE9", 0, "\xE9", ""},
        {nullptr,
         "a\xFF"
         "b",
         1, "ab",
         "WARNING - Found non utf8 character(s) in string a\xFF"
         "b, scrubbed out\n"},
        {"utf8", "caf\xC3\xA9 \xE2\x82\xAC", 1, "caf\xC3\xA9 \xE2\x82\xAC", ""},
        {nullptr, "\xC3(\xE2\x82 \xC3\xA9\xC3", 1, "( \xC3\xA9",
         "WARNING - Found non utf8 character(s) in string \xC3(\xE2\x82 \xC3\xA9\xC3, scrubbed "
         "out\n"},
        {nullptr, "", 1, "", ""},
        // Two bytes make one UTF-16 character, so the terminator is part of the last one (or a
        // lone byte, not reported): the result must be terminated all the same.
        {"UTF-16BE", "ABC", 0, "\xE4\x85\x82\xE4\x8C\x80", ""},
        {"UTF-16BE", "AB", 0, "\xE4\x85\x82", ""},
        {"ASCII", "ok\xE9rest", 0, "ok",
         "WARNING - Invalid ASCII text, converted only up to byte 2: ok\xE9rest\n"},
        {"no-such-encoding", "text", 0, "",
         "WARNING - Character encoding no-such-encoding is not handled in conversion\n"},
    };
    for (const conversion &c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        char *got = convert_to_utf8(c.encoding, c.text, c.ignore, nullptr);
        // Fetched before the assertion that can leave the test, since this call also ends the
        // capture and gtest allows only one at a time.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.console);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.expected);
        free(got);
    }
    // Null text is the one input here that returns null; any other result belongs to the caller,
    // who frees it.
    EXPECT_EQ(convert_to_utf8(nullptr, nullptr, 0, nullptr), nullptr);
}

// Validity reaches further than the printed list: CP1252 and utf-16 are accepted but not listed.
// The list appears only on the console; a frontend file receives a single JSON line and stderr
// stays silent.
TEST(text_encoding, encoding_names) {
    for (const char *name : {"latin1", "ISO-8859-1", "utf-8", "UTF8", "CP1252", "utf-16"})
        EXPECT_TRUE(is_valid_encoding(name)) << name;
    for (const char *name : {"no-such-encoding", "latin-99"})
        EXPECT_FALSE(is_valid_encoding(name)) << name;

    testing::internal::CaptureStderr();
    report_unknown_encoding("klingon", nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING - Unknown character encoding: klingon\n"
              "Valid character encodings are:\n"
              "  utf-8, utf8, iso-8859-1, latin1\n");

    FILE *frontend = tmpfile();
    testing::internal::CaptureStderr();
    report_unknown_encoding("klingon", frontend);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_all(frontend), "{\"WARNING\": \"Unknown character encoding: klingon\"}\n");
    fclose(frontend);
}

TEST(warnings, console_form) {
    testing::internal::CaptureStderr();
    // The message's own newline is kept and another is added, hence the blank line in the expected
    // output.
    subtitle_warning(nullptr, "subs.srt", 12, "Syntax error: %s", "junk\n");
    subtitle_warning(nullptr, nullptr, 0, "Out of memory");
    // Without a file name the line number is dropped too, so 7 does not appear.
    subtitle_warning(nullptr, nullptr, 7, "%d%%", 50);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING - subs.srt:12: Syntax error: junk\n\n"
              "WARNING - Out of memory\n"
              "WARNING - 50%\n");
}

// Runs python3's JSON parser over the frontend lines; returns each WARNING value, or fails the
// test if a line is not one JSON object with that single key.
std::vector<std::string> parse_json_lines(const std::string &lines) {
    // A writable array, because mkstemp replaces the X characters in place.
    char name[] = "/tmp/ogvmill-warnings-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, lines.data(), lines.size()), (ssize_t)lines.size());
    close(fd);
    // The input is split at newline bytes and the empty piece after the last one discarded. Each
    // value is written with a NUL after it, as values may contain newlines themselves. A failed
    // parse, another key or a lone surrogate, which encode() refuses, raises an exception and so
    // gives a nonzero exit status.
    std::string command =
        "python3 -c 'import json,sys\n"
        "for line in open(sys.argv[1], \"rb\").read().split(b\"\\n\")[:-1]:\n"
        "    o = json.loads(line)\n"
        "    assert list(o) == [\"WARNING\"], o\n"
        "    sys.stdout.buffer.write(o[\"WARNING\"].encode() + b\"\\0\")\n' " +
        std::string(name);
    FILE *p = popen(command.c_str(), "r");
    // Read to the end before pclose, so that python can write all its output and exit normally.
    std::string out = read_all(p);
    int status = pclose(p);
    unlink(name);
    EXPECT_EQ(status, 0) << lines;
    std::vector<std::string> values;
    for (size_t start = 0, end; (end = out.find('\0', start)) != std::string::npos; start = end + 1)
        values.push_back(out.substr(start, end - start));
    return values;
}

// Messages go out as one JSON object per line and must come back from an independent parser
// unchanged, except that malformed UTF-8 is replaced by U+FFFD (EF BF BD).
TEST(warnings, frontend_form_is_json) {
    if (system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "python3 is not available";
    // Long enough to show a message being cut by a modest fixed buffer.
    const std::string long_text(3000, 'x');
    const struct {
        std::string message, decoded;
    } cases[] = {
        {"Unknown character encoding: klingon", "Unknown character encoding: klingon"},
        {"Syntax error: a \"quoted\" \\ line\n", "Syntax error: a \"quoted\" \\ line\n"},
        {"controls \t\r\b\f\x01\x1f\x7f", "controls \t\r\b\f\x01\x1f\x7f"},
        {"\", \"code\": \"badfile", "\", \"code\": \"badfile"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"cut \xC3", "cut \xEF\xBF\xBD"},
        {"\xED\xA0\x80 \xC0\x80 \xF4\x90\x80\x80 \xF8", ""},  // only checked to parse
        {long_text, long_text},
    };
    FILE *frontend = tmpfile();
    testing::internal::CaptureStderr();
    // The message is passed through "%s" so that its own characters are not read as a format. The
    // file name and line do not appear in the JSON, as the first line shows.
    for (const auto &c : cases) subtitle_warning(frontend, "subs.srt", 3, "%s", c.message.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::string lines = read_all(frontend);
    fclose(frontend);
    // 51 is the length of the expected first line, including its newline.
    EXPECT_EQ(lines.substr(0, 51), "{\"WARNING\": \"Unknown character encoding: klingon\"}\n");
    std::vector<std::string> values = parse_json_lines(lines);
    // An unescaped newline in a message would split its line and fail the parse; the equal counts
    // also keep cases[i] in range below.
    ASSERT_EQ(values.size(), std::size(cases));
    for (size_t i = 0; i < values.size(); ++i) {
        if (!cases[i].decoded.empty()) {
            EXPECT_EQ(values[i], cases[i].decoded) << i;
        }
    }
}

}  // namespace
