// SPDX-License-Identifier: GPL-2.0-or-later
#include "subtitles/ssa.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "subtitles/subtitles.h"

namespace {

constexpr int TEXT_FIELD = 9;  // Layer, Start, End, Style, Name, three margins, Effect, Text

// Appends the displayable part of the text field [begin, end) to the result, after a line feed
// when the result already holds a line. Leaves the result as it was when memory runs out.
void append_dialogue_line(char *&result, size_t &length, const char *begin, const char *end) {
    size_t room = length + 1 + (size_t)(end - begin) + 1;
    char *grown = static_cast<char *>(realloc(result, room));
    if (!grown) return;
    bool first = result == nullptr;
    result = grown;
    char *out = result + length;
    if (!first) *out++ = '\n';
    char *line = out;
    long depth = 0;
    bool escape = false;
    for (const char *p = begin; p < end; ++p) {
        char c = *p;
        if (c == '{') {
            ++depth;
        } else if (c == '}') {
            --depth;
        } else if (depth != 0) {
            // inside an override block such as {\i1} or {\pos(10,20)}
        } else if (escape) {
            if (c == 'N' || c == 'n') *out++ = '\n';
            if (c == 'h') *out++ = ' ';
            escape = false;
        } else if (c == '\\') {
            escape = true;
        } else {
            *out++ = c;
        }
    }
    while (out > line && (out[-1] == '\n' || out[-1] == '\r')) --out;
    *out = '\0';
    length = (size_t)(out - result);
}

// The number after an override's name, with `none` for a name alone ("\\i" goes back to the style).
long override_value(const char *p, const char *end, long none) {
    if (p == end) return none;
    char *stop;
    const long v = strtol(p, &stop, 10);
    return stop == p ? none : v;
}

bool digits_only(const char *p, const char *end) {
    for (; p < end; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

void set_element(markup_builder &m, markup_builder::element e, bool on) {
    if (on && !m.is_open(e))
        m.open(e);
    else if (!on)
        m.close(e);
}

// Applies the overrides of one block ("\\i1\\c&H0000FF&", braces removed) that have a markup
// equivalent; the others ({\\pos}, {\\fad}, {\\an}, ...) are dropped as the plain text drops them.
void apply_overrides(markup_builder &m, const char *p, const char *end) {
    while (p < end) {
        if (*p != '\\') {
            ++p;
            continue;
        }
        const char *name = ++p;
        int parens = 0;
        while (p < end && (parens > 0 || *p != '\\')) {
            if (*p == '(') ++parens;
            if (*p == ')') --parens;
            ++p;
        }
        const char *stop = p;
        while (stop > name && (stop[-1] == ' ' || stop[-1] == '\t')) --stop;
        if (name == stop) continue;
        const char first = *name;
        const char *arg = name + 1;
        if ((first == 'i' || first == 'b' || first == 'u' || first == 's') &&
            digits_only(arg, stop)) {
            const long v = override_value(arg, stop, 0);
            switch (first) {
                case 'i':
                    set_element(m, markup_builder::ITALIC, v != 0);
                    break;
                case 'b':
                    // \b1 or a weight of a bold face (\b700); \b0 and \b400 are regular.
                    set_element(m, markup_builder::BOLD, v == 1 || v >= 600);
                    break;
                case 'u':
                    set_element(m, markup_builder::UNDERLINE, v != 0);
                    break;
                default:
                    set_element(m, markup_builder::STRIKE, v != 0);
            }
        } else if (first == 'c' || (first == '1' && arg < stop && *arg == 'c')) {
            const char *v = first == 'c' ? arg : arg + 1;
            if (v < stop && *v == '&') ++v;
            if (v < stop && (*v == 'H' || *v == 'h')) ++v;
            const char *h = v;
            uint32_t bgr = 0;
            int digits = 0;
            for (; h < stop && isxdigit(static_cast<unsigned char>(*h)); ++h, ++digits)
                bgr =
                    bgr << 4 | static_cast<uint32_t>(*h <= '9' ? *h - '0' : (*h | 0x20) - 'a' + 10);
            if (h < stop && *h == '&') ++h;
            if (v == stop || (first == 'c' && arg == stop)) {
                m.close(markup_builder::COLOUR);  // back to the style's colour
            } else if (digits > 0 && h == stop) {
                m.close(markup_builder::COLOUR);
                m.open(markup_builder::COLOUR,
                       (bgr & 0xff) << 16 | (bgr >> 8 & 0xff) << 8 | (bgr >> 16 & 0xff));
            }
        } else if (first == 'r') {
            m.close_all();  // \r and \rStyle: back to a style
        }
    }
}

// The text field [begin, end) as markup, with the escapes of ssa_dialogue_text.
void markup_dialogue_line(markup_builder &m, const char *begin, const char *end) {
    long depth = 0;
    bool escape = false;
    const char *block = nullptr;
    for (const char *p = begin; p < end; ++p) {
        const char c = *p;
        if (c == '{') {
            if (depth == 0) block = p + 1;
            ++depth;
        } else if (c == '}') {
            --depth;
            if (depth == 0 && block) apply_overrides(m, block, p);
            block = nullptr;
        } else if (depth != 0) {
        } else if (escape) {
            if (c == 'N' || c == 'n') m.text('\n');
            if (c == 'h') m.text(' ');
            escape = false;
        } else if (c == '\\') {
            escape = true;
        } else {
            m.text(c);
        }
    }
}

}  // namespace

char *ssa_dialogue_markup(const char *packet, bool *marked) {
    *marked = false;
    if (!packet) return nullptr;
    // Markup only where an override of interest is: the rest keeps the plain text's bytes.
    if (!strchr(packet, '{')) return ssa_dialogue_text(packet);
    std::string result;
    bool any = false, found = false;
    markup_builder m;
    const char *p = packet;
    while ((p = strstr(p, "Dialogue:"))) {
        for (int i = 0; i < TEXT_FIELD; ++i) {
            p = strchr(p, ',');
            if (!p) return nullptr;
            ++p;
        }
        const char *end = strchr(p, '\n');
        if (!end) end = p + strlen(p);
        m.clear();
        markup_dialogue_line(m, p, end);
        m.trim_trailing_line_ends();
        m.close_all();
        any = any || m.marked();
        if (found) result += '\n';
        result += m.str();
        found = true;
        p = end;
    }
    if (!found || !any) return ssa_dialogue_text(packet);
    *marked = true;
    return strdup(result.c_str());
}

char *ssa_dialogue_text(const char *packet) {
    if (!packet) return nullptr;
    char *result = nullptr;
    size_t length = 0;
    const char *p = packet;
    while ((p = strstr(p, "Dialogue:"))) {
        for (int i = 0; i < TEXT_FIELD; ++i) {
            p = strchr(p, ',');
            if (!p) {
                free(result);
                return nullptr;
            }
            ++p;
        }
        const char *end = strchr(p, '\n');
        if (!end) end = p + strlen(p);
        append_dialogue_line(result, length, p, end);
        p = end;
    }
    return result;
}

float ssa_dialogue_duration(const char *packet) {
    const char *first = strchr(packet, ',');
    if (!first) return 2.0f;
    double start = ssa_time(first + 1);
    const char *second = strchr(first + 1, ',');
    if (!second) return 2.0f;
    double end = ssa_time(second + 1);
    return (float)(end - start);
}

double ssa_time(const char *text) {
    int h, m, s, cs;
    if (sscanf(text, "%d:%d:%d%*c%d", &h, &m, &s, &cs) != 4) return 0.0;
    // Wrapping, not overflowing: packets may hold any digits here.
    uint32_t hundredths =
        (((uint32_t)h * 60u + (uint32_t)m) * 60u + (uint32_t)s) * 100u + (uint32_t)cs;
    return (int32_t)hundredths / 100.0;
}
