// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// The stream fills in buf and len for certain only once it is flushed or closed, so the fclose has
// to come before the string is built. The buffer is malloc'ed by open_memstream and belongs to the
// caller, hence the free. The length is passed on, so the copy does not stop at a NUL byte.
std::string to_json(const char *s) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    json_write_string(f, s);
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
}

TEST(Json, SingleLineKeepsValuesWhole) {
    // A document as the report writes it, with a value that holds an escaped line feed and
    // blanks: only the layout between members goes.
    char *doc = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&doc, &len);
    fputs("{\n", f);
    // The last two arguments are the last-member flag, where 0 puts a comma after the value, and
    // the indent depth in steps of two blanks.
    json_add_string(f, "title", "two\n  lines", 0, 1);
    json_indent(f, 1);
    fputs("\"metadata\": {\n", f);
    json_add_int(f, "n", 3, 1, 2);
    json_indent(f, 1);
    fputs("},\n", f);
    json_add_long(f, "size", 0, 1, 1);
    fputs("}\n", f);
    fclose(f);
    char *line = nullptr;
    size_t line_len = 0;
    f = open_memstream(&line, &line_len);
    json_single_line(f, doc, len);
    fclose(f);
    // The two blanks after the escaped line feed belong to the title and stay, while line breaks
    // and indents between members shrink to one blank. One line feed ends the result.
    EXPECT_EQ(std::string(line, line_len),
              "{ \"title\": \"two\\n  lines\", \"metadata\": { \"n\": 3 }, \"size\": 0 }\n");
    free(doc);
    free(line);
}

TEST(Json, StringEscapes) {
    struct escape_case {
        const char *in;
        const char *out;
    };
    // Bytes that could still begin a valid sequence are replaced together: E2 82 gives one mark.
    // ED cannot be followed by A0, so ED, A0 and 80 give one each, three in all. 0x7f passes
    // through unescaped.
    const escape_case cases[] = {
        {"plain text", "\"plain text\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir", "\"C:\\\\dir\""},
        {"a\nb\r\tc", "\"a\\nb\\r\\tc\""},
        {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
        {"\xff", "\"\xef\xbf\xbd\""},
        {"cut \xe2\x82", "\"cut \xef\xbf\xbd\""},      // truncated sequence: one U+FFFD
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},  // overlong "/"
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
        {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {nullptr, "\"\""},
    };
    // A null pointer must not be streamed as text, so the message names it instead.
    for (const escape_case &c : cases) EXPECT_EQ(to_json(c.in), c.out) << (c.in ? c.in : "null");
}

TEST(Json, MembersAndReals) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    // 1411.2 has no exact float; the nearest prints as 1411.199951 with six decimals.
    json_add_real(f, "bitrate", static_cast<float>(1411200 / 1000.0), 0, 1);
    json_add_real(f, "duration", -1.0f, 0, 1);
    // Too large for 32 bits, so a narrowed value would show.
    json_add_long(f, "size", 5000000000LL, 0, 2);
    json_add_int(f, "id", -3, 1, 0);
    fclose(f);
    EXPECT_EQ(std::string(buf, len),
              "  \"bitrate\": 1411.199951,\n  \"duration\": -1.000000,\n"
              "    \"size\": 5000000000,\n\"id\": -3\n");
    free(buf);
}

// Random byte strings, checked by Python: each must parse and decode to what Python's own
// UTF-8 decoder makes of the bytes with replacement.
TEST(Json, RandomBytesDecodeAsPythonDoes) {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char dir_tmpl[] = "/tmp/json_test.XXXXXX";
    std::string dir = mkdtemp(dir_tmpl);
    std::string doc = dir + "/doc.json", raw = dir + "/raw.hex";
    FILE *d = fopen(doc.c_str(), "wb");
    FILE *r = fopen(raw.c_str(), "w");
    ASSERT_TRUE(d && r);
    // A fixed seed repeats the same strings on each run with the same C library.
    srand(7);
    fputs("[", d);
    for (int i = 0; i < 300; i++) {
        std::string s;
        int n = rand() % 12;
        for (int k = 0; k < n; k++) {
            // Favour the bytes that matter: controls, quotes, backslash, UTF-8 lead and tail bytes.
            static const unsigned char interesting[] = {1,    9,    10,   '"',  '\\', 'a',  0x7f,
                                                        0x80, 0xbf, 0xc2, 0xc3, 0xe0, 0xed, 0xef,
                                                        0xf0, 0xf4, 0xf5, 0xff, 0xa0, 0x9f};
            // Zero is never drawn: c_str() would end the JSON value there, while the hex line
            // would go on.
            unsigned char c = rand() % 3 ? interesting[rand() % sizeof interesting]
                                         : static_cast<unsigned char>(1 + rand() % 255);
            s.push_back(static_cast<char>(c));
        }
        if (i) fputs(",", d);
        json_write_string(d, s.c_str());
        for (unsigned char c : s) fprintf(r, "%02x", c);
        fputs("\n", r);
    }
    fputs("]", d);
    // Both files must be closed, and so flushed, before Python reads them.
    fclose(d);
    fclose(r);
    std::string cmd =
        "python3 -c 'import json,sys\n"
        "v=json.load(open(sys.argv[1],encoding=\"utf-8\"))\n"
        "w=[bytes.fromhex(l.strip()).decode(\"utf-8\",\"replace\") for l in open(sys.argv[2])]\n"
        "sys.exit(0 if v==w else 1)' " +
        doc + " " + raw;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
