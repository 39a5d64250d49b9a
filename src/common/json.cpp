// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/json.h"

#include <cinttypes>
#include <clocale>
#include <cstring>

namespace {

// Length of the valid UTF-8 sequence at s, or 0 when it is not valid. When not valid, *bad is the
// length of the maximal ill-formed prefix (at least 1), which becomes one U+FFFD.
size_t utf8_sequence(const unsigned char *s, size_t *bad) {
    unsigned char c = s[0];
    size_t len;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c < 0x80) {
        return 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) lo = 0xa0;  // overlong
        if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) lo = 0x90;  // overlong
        if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
        *bad = 1;
        return 0;
    }
    for (size_t i = 1; i < len; i++) {
        unsigned char lower = i == 1 ? lo : 0x80, upper = i == 1 ? hi : 0xbf;
        if (s[i] < lower || s[i] > upper) {  // also stops at the terminating NUL
            *bad = i;
            return 0;
        }
    }
    return len;
}

void write_key(FILE *out, const char *key, int level) {
    json_indent(out, level);
    json_write_string(out, key);
    fputs(": ", out);
}

void end_member(FILE *out, int last) {
    fputs(last ? "\n" : ",\n", out);
}

}  // namespace

void json_write_string(FILE *out, const char *s) {
    fputc('"', out);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s ? s : "");
    while (*p) {
        unsigned char c = *p;
        if (c == '"' || c == '\\') {
            fputc('\\', out);
            fputc(c, out);
            p++;
        } else if (c < 0x20) {
            switch (c) {
                case '\b':
                    fputs("\\b", out);
                    break;
                case '\f':
                    fputs("\\f", out);
                    break;
                case '\n':
                    fputs("\\n", out);
                    break;
                case '\r':
                    fputs("\\r", out);
                    break;
                case '\t':
                    fputs("\\t", out);
                    break;
                default:
                    fprintf(out, "\\u%04x", c);
                    break;
            }
            p++;
        } else {
            size_t bad = 0;
            size_t len = utf8_sequence(p, &bad);
            if (len) {
                fwrite(p, 1, len, out);
                p += len;
            } else {
                fputs("\xef\xbf\xbd", out);
                p += bad;
            }
        }
    }
    fputc('"', out);
}

void json_indent(FILE *out, int level) {
    for (int i = 0; i < level; i++) fputs("  ", out);
}

void json_add_string(FILE *out, const char *key, const char *value, int last, int level) {
    write_key(out, key, level);
    json_write_string(out, value);
    end_member(out, last);
}

void json_add_int(FILE *out, const char *key, int value, int last, int level) {
    write_key(out, key, level);
    fprintf(out, "%d", value);
    end_member(out, last);
}

void json_add_long(FILE *out, const char *key, int64_t value, int last, int level) {
    write_key(out, key, level);
    fprintf(out, "%" PRId64, value);
    end_member(out, last);
}

void json_add_real(FILE *out, const char *key, float value, int last, int level) {
    write_key(out, key, level);
    char text[64];
    snprintf(text, sizeof text, "%f", static_cast<double>(value));
    // A numeric locale set elsewhere (for iconv, say) must not turn the point into a comma.
    const char *point = localeconv()->decimal_point;
    if (point && strcmp(point, ".") != 0 && *point) {
        char *at = strstr(text, point);
        if (at) {
            size_t plen = strlen(point);
            *at = '.';
            memmove(at + 1, at + plen, strlen(at + plen) + 1);
        }
    }
    fputs(text, out);
    end_member(out, last);
}

void json_single_line(FILE *out, const char *doc, size_t len) {
    // Raw line feeds only ever stand between members: string values carry theirs escaped.
    size_t i = 0;
    while (i < len) {
        if (doc[i] != '\n') {
            fputc(doc[i++], out);
            continue;
        }
        while (i < len && (doc[i] == '\n' || doc[i] == ' ')) ++i;
        if (i < len) fputc(' ', out);
    }
    fputc('\n', out);
}
