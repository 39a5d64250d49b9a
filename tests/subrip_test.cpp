// SPDX-License-Identifier: GPL-2.0-or-later
// SubRip loading: the line grammar, warnings, limits and text conversion, from in-memory files.
#include "subtitles/subrip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/settings.h"
#include "subtitles/subtitles.h"

namespace {

// Feeds SubRip data to the loader from memory, pipes and real files, and compares the events, the
// return value and the exact warning text. Most tests go through load(), which builds a stream,
// captures standard error around the call and copies the results out before everything is freed.
// The fixtures derive from a few base strings, rewritten with other line ends or encodings, so one
// expected event list serves many inputs. The loader returns the number of subtitles kept, or -1
// when it gives up, and then the stream must hold no events.
struct event {
    std::string text;
    double start, end;
};

struct loaded {
    // Counts the subtitles kept, so 0 is a valid outcome for a file with none; -1 means the load
    // failed.
    int result;
    std::vector<event> events;
    std::string console;   // standard error
    std::string frontend;  // the frontend stream, when one was given
};

// Copies the events into strings, so the result stays usable after the stream is freed.
std::vector<event> events_of(const subtitle_stream &s) {
    std::vector<event> out;
    for (unsigned i = 0; i < s.num_events; ++i) {
        const subtitle_event &e = s.events[i];
        // The stored length must match the terminated text: no byte counted twice, no NUL inside.
        EXPECT_EQ(e.len, (int)strlen(e.text));
        out.push_back({std::string(e.text, e.len), e.start_time, e.end_time});
    }
    return out;
}

std::string read_all(FILE *f) {
    std::string s;
    // The loader has left the position at the end of what it wrote.
    rewind(f);
    // c is an int so that EOF stays distinct from a 0xFF byte.
    for (int c; (c = fgetc(f)) != EOF;) s += (char)c;
    return s;
}

// Loads the file text through fmemopen with the given options.
loaded load(const std::string &file, const char *encoding = nullptr, int ignore = 0,
            bool with_frontend = false) {
    convert_settings settings{};
    set_subtitle_file(&settings, "subs.srt");
    if (encoding) set_subtitle_encoding(&settings, encoding);
    // The stream reads straight from the string's own bytes, so file must outlive it; mode "r"
    // means the const_cast never leads to a write.
    FILE *in = fmemopen(const_cast<char *>(file.data()), file.size(), "r");
    FILE *frontend = with_frontend ? tmpfile() : nullptr;
    // Capturing has to begin before the load, or the warnings would go to the real standard error
    // and console would stay empty.
    testing::internal::CaptureStderr();
    loaded r;
    r.result = load_subrip(&settings.subtitle_streams[0], in, "subs.srt", ignore, frontend);
    r.console = testing::internal::GetCapturedStderr();
    fclose(in);
    // Read before closing, because a tmpfile disappears when it is closed.
    if (frontend) {
        r.frontend = read_all(frontend);
        fclose(frontend);
    }
    r.events = events_of(settings.subtitle_streams[0]);
    // A failed load must also discard the subtitles it had already read, as in the cases that
    // append a bad third one to two good ones.
    if (r.result < 0) {
        EXPECT_EQ(settings.subtitle_streams[0].num_events, 0u);
        EXPECT_EQ(settings.subtitle_streams[0].events, nullptr);
    }
    // Only now may the stream go: r holds copies of all it needs.
    free_subtitle_streams(&settings);
    return r;
}

// The first subtitle takes exactly 39 bytes, its closing empty line included (2 + 30 + 6 + 1). The
// cases use substr(39) to split between the two, so a change to this text has to keep or update
// that number.
const std::string two =
    "1\n00:00:01,500 --> 00:00:02,000\nHello\n\n2\n00:00:03,000 --> "
    "00:00:04,000\nWorld\n\n";

struct case_ {
    const char *name;
    std::string file;
    int result;
    std::vector<event> events;
    std::string console;  // exact standard error
};

// Turns every line feed into two bytes, which is why the case without a final line end cuts 4
// bytes from the result where the plain one cuts 2.
std::string crlf(std::string s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

std::string cr(std::string s) {
    for (char &c : s)
        if (c == '\n') c = '\r';
    return s;
}

const std::vector<event> hello_world = {{"Hello", 1.5, 2.0}, {"World", 3.0, 4.0}};

TEST(subrip, line_grammar) {
    const std::string timing = "00:00:01,000 --> 00:00:02,000\n";
    // Digits after the comma or point count thousandths without padding: 01.5 is 1.005 and 02.25
    // is 2.025. A CR LF pair ends one line, but LF CR ends two, so "Hello\n\r" already contains
    // the closing empty line. Odd identifiers only warn and the subtitle stays, whereas a
    // malformed identifier or time line fails the whole file. The syntax error messages end in two
    // line feeds because the quoted line brings its own.
    const case_ cases[] = {
        {"plain", two, 2, hello_world, ""},
        {"byte order mark", "\xEF\xBB\xBF" + two, 2, hello_world, ""},
        {"crlf", crlf(two), 2, hello_world, ""},
        {"bom and crlf", "\xEF\xBB\xBF" + crlf(two), 2, hello_world, ""},
        {"blank lines around", "\n\n" + two.substr(0, 39) + "\n\n\n" + two.substr(39) + "\n", 2,
         hello_world, ""},
        {"no closing empty line", two.substr(0, two.size() - 1), 2, hello_world, ""},
        {"no final line feed", two.substr(0, two.size() - 2), 2, hello_world, ""},
        {"crlf, no final line end", crlf(two).substr(0, crlf(two).size() - 4), 2, hello_world, ""},
        {"three lines", "1\n" + timing + "one\ntwo\nthree\n\n", 1, {{"one\ntwo\nthree", 1, 2}}, ""},
        {"empty text", "1\n" + timing + "\n", 1, {{"", 1, 2}}, ""},
        {"empty text at the end", "1\n" + timing, 1, {{"", 1, 2}}, ""},
        {"a lone carriage return ends a line",
         "1\n" + timing + "a\rb\n\n",
         1,
         {{"a\nb", 1, 2}},
         ""},
        {"carriage returns only (old Mac files)", cr(two), 2, hello_world, ""},
        {"crlf, cr and lf mixed", "1\r\n00:00:01,500 --> 00:00:02,000\rHello\n\r" + two.substr(39),
         2, hello_world, ""},
        {"bom and cr", "\xEF\xBB\xBF" + cr(two), 2, hello_world, ""},
        {"short fraction", "1\n00:00:01.5 --> 00:00:02.25\nx\n", 1, {{"x", 1.005, 2.025}}, ""},
        {"unpadded fields", "1\n1:2:3,4 --> 1:2:4,0\nx\n", 1, {{"x", 3723.004, 3724.0}}, ""},
        {"position after the end time",
         "1\n00:00:01,000 --> 00:00:02,000 X1:10 X2:20\nx\n",
         1,
         {{"x", 1, 2}},
         ""},
        {"end before start", "1\n00:00:05,000 --> 00:00:02,000\nx\n", 1, {{"x", 5, 2}}, ""},
        {"too short for a mark", "\n\n", 0, {}, ""},
        {"identifier without time", "1\n", 0, {}, ""},
        {"ids 1 2 4",
         "1\n" + timing + "a\n\n2\n" + timing + "b\n\n4\n" + timing + "c\n\n",
         3,
         {{"a", 1, 2}, {"b", 1, 2}, {"c", 1, 2}},
         "WARNING - subs.srt:9: Non consecutive ids: 4\n - pretending not to have noticed\n"},
        {"first id 2",
         "2\n" + timing + "a\n",
         1,
         {{"a", 1, 2}},
         "WARNING - subs.srt:1: Non consecutive ids: 2\n - pretending not to have noticed\n"},
        {"first id 0",
         "0\n" + timing + "a\n",
         1,
         {{"a", 1, 2}},
         "WARNING - subs.srt:1: Non consecutive ids: 0\n - pretending not to have noticed\n"},
        {"empty line before the time",
         two + "3\n\n" + timing + "x\n",
         -1,
         {},
         "WARNING - subs.srt:10: Syntax error: \n\n"},
        {"spaces for an identifier",
         two + "   \n",
         -1,
         {},
         "WARNING - subs.srt:9: Syntax error:    \n\n"},
        {"word for an identifier", "one\n", -1, {}, "WARNING - subs.srt:1: Syntax error: one\n\n"},
        {"negative identifier", "-1\n", -1, {}, "WARNING - subs.srt:1: Syntax error: -1\n\n"},
        {"negative time field",
         "1\n00:00:-1,000 --> 00:00:02,000\n",
         -1,
         {},
         "WARNING - subs.srt:2: Syntax error: 00:00:-1,000 --> 00:00:02,000\n\n"},
        {"seven numbers",
         "1\n00:00:01,000 --> 00:00:02\n",
         -1,
         {},
         "WARNING - subs.srt:2: Syntax error: 00:00:01,000 --> 00:00:02\n\n"},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        loaded r = load(c.file);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.console, c.console);
        // Stops this test on a mismatch, since the loop below indexes both lists by the expected
        // size.
        ASSERT_EQ(r.events.size(), c.events.size());
        for (size_t i = 0; i < c.events.size(); ++i) {
            EXPECT_EQ(r.events[i].text, c.events[i].text);
            // 1.005 and 3723.004 have no exact binary form, so the times are compared with a
            // tolerance of a few units in the last place.
            EXPECT_DOUBLE_EQ(r.events[i].start, c.events[i].start);
            EXPECT_DOUBLE_EQ(r.events[i].end, c.events[i].end);
        }
    }
}

TEST(subrip, long_text_is_truncated_to_4095_bytes) {
    std::string text(5000, 'x');
    loaded r = load("1\n00:00:01,000 --> 00:00:02,000\n" + text + "\n\n");
    EXPECT_EQ(r.result, 1);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].text, text.substr(0, 4095));
    // The over-long line is line 3, however many buffers it takes to read.
    EXPECT_EQ(r.console, "WARNING - subs.srt:3: Subtitle text is too long - truncated\n");

    // Several lines adding up past the limit: one warning for the subtitle, at the first line
    // that does not fit.
    std::string line(1500, 'y');
    r = load("1\n00:00:01,000 --> 00:00:02,000\n" + line + "\n" + line + "\n" + line + "\n" + line +
             "\n\n");
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].text.size(), 4095u);
    EXPECT_EQ(r.console, "WARNING - subs.srt:5: Subtitle text is too long - truncated\n");

    // A very long line (a binary file renamed, a file without line ends) warns once, and the
    // lines after it keep their numbers: the next subtitle's error names its own line. A line
    // exactly filling the buffer does not end the subtitle with its line feed.
    const std::string huge(300000, 'z');
    r = load("1\n00:00:01,000 --> 00:00:02,000\n" + huge + "\nafter\n\n2\nbad time\n");
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.console,
              "WARNING - subs.srt:3: Subtitle text is too long - truncated\n"
              "WARNING - subs.srt:7: Syntax error: bad time\n\n");
    // The rest of an over-long time line is not text.
    r = load("1\n00:00:01,000 --> 00:00:02,000 " + std::string(5000, ' ') + "X1:1\ntext\n\n");
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].text, "text");
    EXPECT_EQ(r.console, "");
    r = load("1\n00:00:01,000 --> 00:00:02,000\n" + std::string(4095, 'w') + "\nmore\n\n");
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].text, std::string(4095, 'w'));
    EXPECT_EQ(r.console, "WARNING - subs.srt:3: Subtitle text is too long - truncated\n");
}

TEST(subrip, text_encodings) {
    const std::string head = "1\n00:00:01,000 --> 00:00:02,000\n";
    // Byte E9 is é in Latin-1 and must come out as the two UTF-8 bytes C3 A9.
    loaded r = load(head + "caf\xE9\n", "latin1");
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].text, "caf\xC3\xA9");
    EXPECT_EQ(r.console, "");

    // Invalid UTF-8 drops the subtitle; only the first of a file is reported.
    const std::string bad =
        head + "caf\xE9\n\n2\n" + head.substr(2) + "ok\n\n3\n" + head.substr(2) + "\xFF\n";
    // No declared encoding and a declared "utf8" must behave alike: both check the text and
    // convert nothing.
    for (const char *encoding : {(const char *)nullptr, "utf8"}) {
        r = load(bad, encoding);
        EXPECT_EQ(r.result, 1);
        ASSERT_EQ(r.events.size(), 1u);
        EXPECT_EQ(r.events[0].text, "ok");
        EXPECT_EQ(r.console,
                  "WARNING - subs.srt:4: subtitle is not valid UTF-8: caf\xE9\n"
                  "  further invalid subtitles will NOT be flagged\n");
    }

    // With ignore set to 1 the bad byte is removed and the subtitle kept. The literal is split
    // after \xFF because a hex escape takes in every hex digit that follows, and b is one.
    r = load(head +
                 "a\xFF"
                 "b\n",
             nullptr, 1);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].text, "ab");
    EXPECT_EQ(r.console,
              "WARNING - Found non utf8 character(s) in string a\xFF"
              "b, scrubbed out\n");
}

// UTF-8 text in UTF-16 or UTF-32 (unit 2 or 4), little or big endian, with or without a byte
// order mark; written out here so the fixtures do not come from the converter under test.
std::string wide(const std::string &utf8, int unit, bool little, bool mark) {
    std::u32string points;
    for (size_t i = 0; i < utf8.size();) {
        // Unsigned, since with a signed char any byte from 0x80 up would be negative and pass for
        // a one-byte character.
        const unsigned char c = utf8[i];
        const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
        char32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (int k = 1; k < n; ++k) cp = cp << 6 | (utf8[i + k] & 0x3F);
        points += cp;
        i += n;
    }
    // Added as a code point before encoding, so the mark comes out in the same unit size and byte
    // order as the text: FF FE for little-endian UTF-16, FE FF for big-endian.
    if (mark) points = U"\uFEFF" + points;
    std::string out;
    auto put = [&](uint32_t v) {
        for (int k = 0; k < unit; ++k) {
            // Little endian emits the lowest byte first; big endian starts with a shift of 8 for
            // two-byte units and 24 for four-byte ones.
            const int shift = 8 * (little ? k : unit - 1 - k);
            out += static_cast<char>(v >> shift & 0xFF);
        }
    };
    for (char32_t cp : points) {
        // Characters beyond 16 bits need two units in UTF-16. For U+1D11E the remainder is 0xD11E,
        // whose upper bits give D834 and whose lower ten give DD1E.
        if (unit == 2 && cp > 0xFFFF) {
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

TEST(subrip, unicode_files_are_converted_before_lines_are_split) {
    // Non-ASCII letters, a character beyond 16 bits (a surrogate pair in UTF-16), two lines.
    const std::string utf8 =
        "1\n00:00:01,500 --> 00:00:02,000\ncaf\xC3\xA9 \xF0\x9D\x84\x9E\n\n"
        "2\n00:00:03,000 --> 00:00:04,000\nline\ntwo\n\n";
    const std::vector<event> want = {{"caf\xC3\xA9 \xF0\x9D\x84\x9E", 1.5, 2.0},
                                     {"line\ntwo", 3.0, 4.0}};
    const std::string le16 = wide(utf8, 2, true, false);
    // A null encoding leaves the mark as the only clue. Where a mark and a declaration disagree
    // the mark wins, and "UTF-16" or "UTF-32" without a mark still has to come out right in the
    // byte order of the data.
    const struct {
        const char *name;
        std::string file;
        const char *encoding;
    } cases[] = {
        {"UTF-16LE mark", wide(utf8, 2, true, true), nullptr},
        {"UTF-16BE mark", wide(utf8, 2, false, true), nullptr},
        {"UTF-32LE mark", wide(utf8, 4, true, true), nullptr},
        {"UTF-32BE mark", wide(utf8, 4, false, true), nullptr},
        {"UTF-16LE mark, CR LF", wide(crlf(utf8), 2, true, true), nullptr},
        {"the mark outweighs the declared encoding", wide(utf8, 2, false, true), "latin1"},
        {"UTF-16 declared, little endian without a mark", le16, "UTF-16"},
        {"UTF-16 declared, big endian without a mark", wide(utf8, 2, false, false), "utf-16"},
        {"UTF-16LE declared", le16, "UTF-16LE"},
        {"UTF-32 declared, little endian without a mark", wide(utf8, 4, true, false), "UTF-32"},
        {"UTF-32BE declared", wide(utf8, 4, false, false), "UTF-32BE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        loaded r = load(c.file, c.encoding);
        EXPECT_EQ(r.result, 2);
        EXPECT_EQ(r.console, "");
        ASSERT_EQ(r.events.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(r.events[i].text, want[i].text);
            EXPECT_DOUBLE_EQ(r.events[i].start, want[i].start);
            EXPECT_DOUBLE_EQ(r.events[i].end, want[i].end);
        }
    }

    // A lone surrogate and a cut last character become U+FFFD; only the first is reported.
    std::string broken = wide(utf8, 2, true, true);
    // Finds the l of "line" in its little-endian form. The length 3 is needed because the pattern
    // contains a NUL, at which a plain literal would end.
    const size_t at = broken.find(std::string("l\0i", 3));
    // Bytes 00 D8 are the unit D800, the first half of a surrogate pair, and the i that follows
    // cannot be its second half.
    broken.replace(at, 2, std::string("\x00\xD8", 2));
    // Cutting 4 bytes removes the two closing line feeds, and the single x then leaves half a unit
    // at the end of the file.
    loaded r = load(broken.substr(0, broken.size() - 4) + "x");  // for the final "\n\n"
    EXPECT_EQ(r.result, 2);
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[1].text, "\xEF\xBF\xBDine\ntwo\xEF\xBF\xBD");
    // The offset counts from the start of the file, byte order mark included, as at does.
    EXPECT_EQ(r.console, "WARNING - Invalid UTF-16LE text in subtitles file subs.srt at byte " +
                             std::to_string(at) + " - replaced\n");

    // Without a mark or a declared encoding the bytes are taken as they are.
    r = load(le16);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.console, "WARNING - subs.srt:2: Syntax error: \n");  // the line starts with a NUL

    // Any encoding whose line ends are not the ASCII byte is converted first (EBCDIC here).
    r = load(
        "\xF1\x25\xF0\xF0\x7A\xF0\xF0\x7A\xF0\xF1\x6B\xF0\xF0\xF0\x40\x60\x60\x6E\x40\xF0\xF0"
        "\x7A\xF0\xF0\x7A\xF0\xF2\x6B\xF0\xF0\xF0\x25\xC8\x89\x25",
        "IBM037");
    EXPECT_EQ(r.result, 1);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].text, "Hi");
}

TEST(subrip, frontend_gets_the_warnings) {
    loaded r = load("1\nnot a time\n", nullptr, 0, true);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.console, "");
    // The JSON form carries neither file name nor line number, and the line feed of the quoted
    // line is escaped to keep the object on one line.
    EXPECT_EQ(r.frontend, "{\"WARNING\": \"Syntax error: not a time\\n\"}\n");

    r = load("1\n00:00:01,000 --> 00:00:02,000\n\xFF\n", nullptr, 0, true);
    // Dropping the only subtitle is not a failure, so the result is 0 and not -1.
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.console, "");
    // The bad byte is replaced by U+FFFD, which keeps the JSON itself valid UTF-8.
    EXPECT_EQ(r.frontend, "{\"WARNING\": \"subtitle is not valid UTF-8: \xEF\xBF\xBD\"}\n");
}

TEST(subrip, reads_pipes) {
    // A pipe cannot be rewound after looking for the byte order mark.
    for (const std::string &file : {two, "\xEF\xBB\xBF" + two, std::string("\xEF\xBB") + "\n" + two,
                                    wide(two, 2, true, true)}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Nobody reads yet, so the write has to fit the pipe's buffer or it would block forever;
        // these files are well under a kilobyte.
        ASSERT_EQ(write(fds[1], file.data(), file.size()), (ssize_t)file.size());
        // Without closing the write end the loader would never see the end of the file and would
        // hang.
        close(fds[1]);
        // The stream takes over the descriptor, and the fclose below closes both.
        FILE *in = fdopen(fds[0], "r");
        subtitle_stream s{};
        s.stream_index = -1;
        testing::internal::CaptureStderr();
        int result = load_subrip(&s, in, "pipe", 0, nullptr);
        std::string console = testing::internal::GetCapturedStderr();
        fclose(in);
        // Picks out the third input, the one whose mark breaks off after EF BB.
        if (file[1] == '\xBB' && file[2] == '\n') {
            // A broken mark is not skipped: it is the first identifier line.
            EXPECT_EQ(result, -1);
            EXPECT_EQ(console, "WARNING - pipe:1: Syntax error: \xEF\xBB\n\n");
        } else {
            EXPECT_EQ(result, 2);
            EXPECT_EQ(console, "");
        }
        // There are no settings here to release the stream, so each text and then the array are
        // freed by hand. After a failed load the count is 0 and the array null, which makes both
        // steps harmless.
        for (unsigned i = 0; i < s.num_events; ++i) free(s.events[i].text);
        free(s.events);
    }
}

TEST(subrip, files) {
    convert_settings settings{};
    // A stream without a file name has to be refused with a warning of its own, before any attempt
    // to open something.
    add_subtitle_stream(&settings);
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_subrip_file(&settings.subtitle_streams[0], 0, nullptr), -1);
    // Names the file on the stream added above, so the second call gets as far as opening it.
    set_subtitle_file(&settings, "/nonexistent/subs.srt");
    EXPECT_EQ(load_subrip_file(&settings.subtitle_streams[0], 0, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING - No subtitles file to load from\n"
              "WARNING - Failed to open subtitles file /nonexistent/subs.srt (No such file or "
              "directory)\n");
    free_subtitle_streams(&settings);
}

TEST(subrip, ten_thousand_subtitles_load_quickly) {
    // A writable array, because mkstemp replaces the X characters in place.
    char name[] = "/tmp/ogvmill-subrip-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    FILE *out = fdopen(fd, "w");
    const int count = 10000;
    // Subtitle i starts at second i and lasts half a second, so i = 3661 starts at 01:01:01,000.
    // Identifiers begin at 1 to avoid the warning about non-consecutive ids.
    for (int i = 0; i < count; ++i)
        fprintf(out,
                "%d\n%02d:%02d:%02d,%03d --> %02d:%02d:%02d,%03d\nLine %d of the text\nand a "
                "second line\n\n",
                i + 1, i / 3600, i / 60 % 60, i % 60, 0, i / 3600, i / 60 % 60, i % 60, 500, i);
    // Flushes the buffered text; the loader opens the file by name and would otherwise miss its
    // end.
    fclose(out);

    convert_settings settings{};
    set_subtitle_file(&settings, name);
    // A steady clock, so that setting the system time cannot distort the measurement.
    auto t0 = std::chrono::steady_clock::now();
    int result = load_subrip_file(&settings.subtitle_streams[0], 0, nullptr);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Removed straight after the load, so a failing check below cannot leave the file behind.
    unlink(name);
    EXPECT_EQ(result, count);
    EXPECT_EQ(std::string(settings.subtitle_streams[0].events[count - 1].text),
              "Line 9999 of the text\nand a second line");
    printf("loaded %d subtitles in %.4f s\n", count, seconds);
    // Generous, for sanitizer builds: it catches a loader that grows quadratically.
    EXPECT_LT(seconds, 1.0);
    free_subtitle_streams(&settings);
}

}  // namespace
