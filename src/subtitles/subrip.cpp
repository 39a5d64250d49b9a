// SPDX-License-Identifier: GPL-2.0-or-later
#include "subtitles/subrip.h"

#include <iconv.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "subtitles/subtitles.h"

namespace {

constexpr int LINE_SIZE = 4096;
constexpr size_t TEXT_SIZE = 4096;
constexpr size_t RAW_SIZE = 4096;  // bytes read at a time from a file that is converted

enum subrip_state { EXPECT_ID, EXPECT_TIME, EXPECT_TEXT };

void strip_final_newline(char *text) {
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
}

// The loader's bytes: the file's own, or for a text whose line ends are not single bytes (UTF-16,
// UTF-32) its UTF-8 conversion, made a chunk at a time so that fixed buffers still suffice and
// pipes still work. The bytes looked at for a byte order mark are handed back first, so nothing
// needs seeking.
class byte_source {
  public:
    byte_source(FILE *file, FILE *frontend, const char *name)
        : file_(file), frontend_(frontend), name_(name) {}
    ~byte_source() {
        if (cd_ != (iconv_t)-1) iconv_close(cd_);
    }
    byte_source(const byte_source &) = delete;
    byte_source &operator=(const byte_source &) = delete;

    // Looks at the start of the file: skips a byte order mark and chooses the conversion, from the
    // mark or else from the declared encoding. Returns false after a warning when the conversion
    // cannot be set up.
    bool open(const char *declared);

    int get() {
        if (ahead_pos_ < ahead_len_) {
            from_ahead_ = true;
            return ahead_[ahead_pos_++];
        }
        from_ahead_ = false;
        if (cd_ == (iconv_t)-1) return getc(file_);
        if (out_pos_ == out_len_ && !refill()) return EOF;
        return static_cast<unsigned char>(out_[out_pos_++]);
    }
    // Gives back the byte the last get returned.
    void unget(int c) {
        if (from_ahead_)
            --ahead_pos_;
        else if (cd_ != (iconv_t)-1)
            --out_pos_;
        else
            ungetc(c, file_);
    }
    // The encoding the file is converted from, or null when it is read as it is.
    const char *converted_from() const { return cd_ == (iconv_t)-1 ? nullptr : from_; }

  private:
    bool refill();

    FILE *file_;
    FILE *frontend_;
    const char *name_;
    unsigned char ahead_[4];
    int ahead_len_ = 0, ahead_pos_ = 0;
    bool from_ahead_ = false;

    iconv_t cd_ = (iconv_t)-1;
    const char *from_ = nullptr;
    int unit_ = 1;  // bytes of one code unit: what an invalid sequence loses
    bool eof_ = false;
    bool warned_ = false;
    unsigned long long offset_ = 0;  // file offset of raw_[0]
    // Allocated only for a conversion. A code unit of the raw text never gives more than 4 UTF-8
    // bytes, nor a replacement more than 3: one call converts all the raw bytes held.
    std::vector<char> raw_, out_;
    size_t raw_len_ = 0;
    size_t out_len_ = 0, out_pos_ = 0;
};

bool byte_source::open(const char *declared) {
    ahead_len_ = static_cast<int>(fread(ahead_, 1, sizeof ahead_, file_));
    const unsigned char *b = ahead_;
    const int n = ahead_len_;
    int mark = 0;
    if (n >= 4 && !memcmp(b, "\xFF\xFE\0\0", 4)) {
        from_ = "UTF-32LE", mark = unit_ = 4;
    } else if (n >= 4 && !memcmp(b, "\0\0\xFE\xFF", 4)) {
        from_ = "UTF-32BE", mark = unit_ = 4;
    } else if (n >= 2 && !memcmp(b, "\xFF\xFE", 2)) {
        from_ = "UTF-16LE", mark = unit_ = 2;
    } else if (n >= 2 && !memcmp(b, "\xFE\xFF", 2)) {
        from_ = "UTF-16BE", mark = unit_ = 2;
    } else if (declared && (unit_ = non_ascii_unit_size(declared)) > 0) {
        from_ = declared;
        // Without a mark the generic names mean big endian to iconv; a file that starts with an
        // ASCII digit or line end in the low byte is little endian.
        const bool low_first = n >= 2 && b[0] != 0 && b[1] == 0;
        if (!strcasecmp(declared, "UTF-16") || !strcasecmp(declared, "UTF16"))
            from_ = low_first ? "UTF-16LE" : "UTF-16BE";
        else if (!strcasecmp(declared, "UTF-32") || !strcasecmp(declared, "UTF32"))
            from_ = low_first && n >= 4 && b[2] == 0 && b[3] == 0 ? "UTF-32LE" : "UTF-32BE";
    } else {
        // Read as it is; a UTF-8 mark is skipped.
        if (n >= 3 && !memcmp(b, "\xEF\xBB\xBF", 3)) ahead_pos_ = 3;
        return true;
    }
    cd_ = iconv_open("UTF-8", from_);
    if (cd_ == (iconv_t)-1) {
        subtitle_warning(frontend_, nullptr, 0,
                         "Character encoding %s is not handled in conversion", from_);
        return false;
    }
    raw_.resize(RAW_SIZE);
    out_.resize(4 * RAW_SIZE + 4);
    // The looked-at bytes after the mark are the first of the text to convert.
    raw_len_ = static_cast<size_t>(n - mark);
    memcpy(raw_.data(), b + mark, raw_len_);
    offset_ = static_cast<unsigned long long>(mark);
    ahead_len_ = 0;
    return true;
}

bool byte_source::refill() {
    out_len_ = out_pos_ = 0;
    while (out_len_ == 0) {
        char *const raw = raw_.data();
        if (!eof_ && raw_len_ < RAW_SIZE) {
            const size_t got = fread(raw + raw_len_, 1, RAW_SIZE - raw_len_, file_);
            raw_len_ += got;
            if (got == 0) eof_ = true;
        }
        if (raw_len_ == 0) return false;
        char *in = raw, *out = out_.data();
        size_t in_left = raw_len_, out_left = out_.size();
        const bool failed = iconv(cd_, &in, &in_left, &out, &out_left) == (size_t)-1;
        // An incomplete sequence waits for more bytes unless there are none to come.
        const bool stuck = in == raw && (eof_ || raw_len_ == RAW_SIZE);
        if (failed && (errno == EILSEQ || (errno == EINVAL && stuck))) {
            // A broken sequence (a lone surrogate, a cut last character) becomes U+FFFD, so the
            // rest of the file still loads.
            if (!warned_)
                subtitle_warning(frontend_, nullptr, 0,
                                 "Invalid %s text in subtitles file %s at byte %llu - replaced",
                                 from_, name_, offset_ + static_cast<size_t>(in - raw));
            warned_ = true;
            memcpy(out, "\xEF\xBF\xBD", 3);
            out += 3;
            const size_t skip = std::min(in_left, static_cast<size_t>(unit_));
            in += skip;
            in_left -= skip;
        }
        // What is left is an incomplete sequence waiting for more bytes, or text the next call
        // converts.
        offset_ += static_cast<size_t>(in - raw);
        memmove(raw, in, in_left);
        raw_len_ = in_left;
        out_len_ = static_cast<size_t>(out - out_.data());
        if (eof_ && out_len_ == 0 && raw_len_ == 0) return false;
    }
    return true;
}

int read_line(char *buffer, int size, byte_source &in) {
    int n = 0;
    while (n < size - 1) {
        const int c = in.get();
        if (c == EOF) break;
        if (c == '\r') {
            // CR LF and a lone CR (old Mac files) end a line as LF does.
            const int next = in.get();
            if (next != '\n' && next != EOF) in.unget(next);
            buffer[n++] = '\n';
            break;
        }
        buffer[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buffer[n] = '\0';
    return n;
}

struct subrip_loader {
    subtitle_stream *stream;
    const char *name;
    const char *encoding;  // of the subtitle texts as the lines give them; null means UTF-8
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
    char *utf8 = convert_to_utf8(l.encoding, l.text, l.ignore_non_utf8, l.frontend);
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
    e->markup = false;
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
    byte_source in(file, nullptr, nullptr);
    return read_line(buffer, size, in) > 0 ? buffer : nullptr;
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
    l.encoding = stream->encoding;
    l.ignore_non_utf8 = ignore_non_utf8;
    l.frontend = frontend;
    l.line_no = 0;
    l.warned_invalid = false;
    l.start = l.end = 0.0;
    l.text_len = 0;
    l.text[0] = '\0';

    byte_source in(file, frontend, name);
    if (!in.open(stream->encoding)) return -1;
    if (in.converted_from()) l.encoding = nullptr;  // the source gives UTF-8 already

    char line[LINE_SIZE];
    subrip_state state = EXPECT_ID;
    int last_id = 0;
    bool continued = false;           // this piece continues a line longer than the buffer
    subrip_state line_state = state;  // the state the current line began in
    bool warned_long = false;         // the current subtitle's text was reported as too long
    for (int got_bytes; (got_bytes = read_line(line, LINE_SIZE, in)) > 0;) {
        const bool piece_of_previous = continued;
        const size_t got_len = static_cast<size_t>(got_bytes);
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
