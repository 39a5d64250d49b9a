// SPDX-License-Identifier: GPL-2.0-or-later
#include "ssa.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

}  // namespace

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
