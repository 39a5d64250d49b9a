// SPDX-License-Identifier: GPL-2.0-or-later
#include "subrip.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "subtitles.h"

namespace {

constexpr int LINE_SIZE = 4096;
constexpr size_t TEXT_SIZE = 4096;

enum subrip_state { EXPECT_ID, EXPECT_TIME, EXPECT_TEXT };

void strip_final_newline(char *text) {
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
}

// Reads the first line, skipping a UTF-8 byte order mark. Reading the line and stripping the mark
// (rather than peeking and rewinding) also works on pipes; the line is topped up so it is cut at
// the same length as any other.
char *read_first_line(char *line, FILE *file) {
    if (!read_subrip_line(line, LINE_SIZE, file)) return nullptr;
    if (strncmp(line, "\xEF\xBB\xBF", 3) == 0) {
        size_t n = strlen(line) - 3;
        memmove(line, line + 3, n + 1);
        if (n == LINE_SIZE - 4 && line[n - 1] != '\n' && !read_subrip_line(line + n, 4, file))
            line[n] = '\0';
        if (line[0] == '\0' && !read_subrip_line(line, LINE_SIZE, file)) return nullptr;
    }
    return line;
}

struct subrip_loader {
    subtitle_stream *stream;
    const char *name;
    int ignore_non_utf8;
    FILE *frontend;
    unsigned line_no;
    bool warned_invalid;
    double start, end;
    size_t text_len;
    char text[TEXT_SIZE];
};

// Converts, validates and stores the gathered subtitle. Returns -1 when loading must stop.
int finish_subtitle(subrip_loader &l) {
    strip_final_newline(l.text);
    char *utf8 = convert_to_utf8(l.stream->encoding, l.text, l.ignore_non_utf8, l.frontend);
    if (!utf8) {
        subtitle_warning(l.frontend, l.name, l.line_no, "Failed to get UTF-8 text");
        return -1;
    }
    subtitle_event *e = reserve_subtitle_event(l.stream);
    if (!e) {
        free(utf8);
        subtitle_warning(l.frontend, nullptr, 0, "Out of memory");
        return -1;
    }
    size_t n = strlen(utf8);
    if (!is_valid_utf8(utf8, n + 1)) {
        if (!l.warned_invalid) {
            subtitle_warning(l.frontend, l.name, l.line_no, "subtitle is not valid UTF-8: %s",
                             utf8);
            if (!l.frontend) fputs("  further invalid subtitles will NOT be flagged\n", stderr);
            l.warned_invalid = true;
        }
        free(utf8);
        return 0;
    }
    while (n > 0 && utf8[n - 1] == '\n') --n;
    utf8[n] = '\0';
    e->text = utf8;
    e->len = (int)n;
    e->start_time = l.start;
    e->end_time = l.end;
    ++l.stream->num_events;
    return 0;
}

void release_events(subtitle_stream *stream) {
    for (unsigned i = 0; i < stream->num_events; ++i) free(stream->events[i].text);
    free(stream->events);
    stream->events = nullptr;
    stream->num_events = 0;
}

}  // namespace

char *read_subrip_line(char *buffer, int size, FILE *file) {
    int n = 0;
    while (n < size - 1) {
        const int c = getc(file);
        if (c == EOF) break;
        if (c == '\r') {
            // CR LF and a lone CR (old Mac files) end a line as LF does.
            const int next = getc(file);
            if (next != '\n' && next != EOF) ungetc(next, file);
            buffer[n++] = '\n';
            break;
        }
        buffer[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buffer[n] = '\0';
    return n > 0 ? buffer : nullptr;
}

double subrip_time(int h, int m, int s, int ms) {
    // Wrapping, not overflowing: a file may hold any digits in these fields.
    uint32_t seconds = (uint32_t)h * 3600u + (uint32_t)m * 60u + (uint32_t)s;
    return (double)(int32_t)seconds + ms / 1000.0;
}

int load_subrip(subtitle_stream *stream, FILE *file, const char *name, int ignore_non_utf8,
                FILE *frontend) {
    subrip_loader l;
    l.stream = stream;
    l.name = name;
    l.ignore_non_utf8 = ignore_non_utf8;
    l.frontend = frontend;
    l.line_no = 0;
    l.warned_invalid = false;
    l.start = l.end = 0.0;
    l.text_len = 0;
    l.text[0] = '\0';

    char line[LINE_SIZE];
    subrip_state state = EXPECT_ID;
    int last_id = 0;
    bool continued = false;           // this piece continues a line longer than the buffer
    subrip_state line_state = state;  // the state the current line began in
    bool warned_long = false;         // the current subtitle's text was reported as too long
    for (char *got = read_first_line(line, file); got;
         got = read_subrip_line(line, LINE_SIZE, file)) {
        const bool piece_of_previous = continued;
        const size_t got_len = strlen(line);
        continued = got_len > 0 && line[got_len - 1] != '\n';
        if (piece_of_previous) {
            // The rest of an over-long line: more text, or nothing of an identifier or time line.
            if (line_state != EXPECT_TEXT) continue;
        } else {
            ++l.line_no;
            line_state = state;
        }
        switch (state) {
            case EXPECT_ID: {
                if (strcmp(line, "\n") == 0) break;
                int id;
                if (sscanf(line, "%d\n", &id) != 1 || id < 0) goto syntax_error;
                if ((int64_t)id != (int64_t)last_id + 1)
                    subtitle_warning(frontend, name, l.line_no,
                                     "Non consecutive ids: %s - pretending not to have noticed",
                                     line);
                last_id = id;
                l.text_len = 0;
                l.text[0] = '\0';
                warned_long = false;
                state = EXPECT_TIME;
                break;
            }
            case EXPECT_TIME: {
                int t[8];
                if (sscanf(line, "%d:%d:%d%*[.,]%d --> %d:%d:%d%*[.,]%d\n", &t[0], &t[1], &t[2],
                           &t[3], &t[4], &t[5], &t[6], &t[7]) != 8)
                    goto syntax_error;
                for (int v : t)
                    if (v < 0) goto syntax_error;
                l.start = subrip_time(t[0], t[1], t[2], t[3]);
                l.end = subrip_time(t[4], t[5], t[6], t[7]);
                state = EXPECT_TEXT;
                break;
            }
            case EXPECT_TEXT: {
                if (line[0] == '\n' && !piece_of_previous) {
                    if (finish_subtitle(l) < 0) goto fail;
                    state = EXPECT_ID;
                    break;
                }
                size_t n = strlen(line);
                if (l.text_len + n > TEXT_SIZE - 1) {
                    if (!warned_long)
                        subtitle_warning(frontend, name, l.line_no,
                                         "Subtitle text is too long - truncated");
                    warned_long = true;
                    n = TEXT_SIZE - 1 - l.text_len;
                }
                memcpy(l.text + l.text_len, line, n);
                l.text_len += n;
                l.text[l.text_len] = '\0';
                break;
            }
        }
    }
    if (ferror(file)) {
        subtitle_warning(frontend, nullptr, 0, "Failed to read subtitles file %s (%s)", name,
                         strerror(errno));
        goto fail;
    }
    // Many files end right after the last text line, or without a final line feed: the end of
    // the file closes the subtitle as an empty line would.
    if (state == EXPECT_TEXT && finish_subtitle(l) < 0) goto fail;
    return (int)stream->num_events;

syntax_error:
    subtitle_warning(frontend, name, l.line_no, "Syntax error: %s", line);
fail:
    release_events(stream);
    return -1;
}

int load_subrip_file(subtitle_stream *stream, int ignore_non_utf8, FILE *frontend) {
    if (!stream->filename) {
        subtitle_warning(frontend, nullptr, 0, "No subtitles file to load from");
        return -1;
    }
    FILE *file = fopen(stream->filename, "r");
    if (!file) {
        subtitle_warning(frontend, nullptr, 0, "Failed to open subtitles file %s (%s)",
                         stream->filename, strerror(errno));
        return -1;
    }
    int result = load_subrip(stream, file, stream->filename, ignore_non_utf8, frontend);
    fclose(file);
    return result;
}
