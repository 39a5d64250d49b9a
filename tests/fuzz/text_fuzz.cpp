// SPDX-License-Identifier: GPL-2.0-or-later
// Feeds arbitrary bytes to the small text parsers: option rationals, character-set conversion
// with scrubbing, and the text of subtitle packets of every codec the converter takes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/options.h"
#include "input/subtitle_input.h"
#include "subtitles/subtitles.h"

// Markup as Kate readers parse it: only the builder's elements, properly nested, and every '&'
// one of the three escapes.
static bool well_formed(const std::string &m) {
    std::string open;  // the names of the open elements
    for (size_t i = 0; i < m.size(); ++i) {
        if (m[i] == '&') {
            if (m.compare(i, 4, "&lt;") && m.compare(i, 4, "&gt;") && m.compare(i, 5, "&amp;"))
                return false;
        } else if (m[i] == '>') {
            return false;
        } else if (m[i] == '<') {
            const size_t end = m.find('>', i);
            if (end == std::string::npos) return false;
            const std::string tag = m.substr(i + 1, end - i - 1);
            i = end;
            if (tag == "i" || tag == "b" || tag == "u" || tag == "s") {
                open += tag;
            } else if (tag.size() == 25 && tag.compare(0, 18, "span foreground=\"#") == 0 &&
                       tag.back() == '"') {
                open += 'p';
            } else if (tag.size() == 2 && tag[0] == '/' && !open.empty() && open.back() == tag[1]) {
                open.pop_back();
            } else if (tag == "/span" && !open.empty() && open.back() == 'p') {
                open.pop_back();
            } else {
                return false;
            }
        }
    }
    return open.empty();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *frontend = fopen("/dev/null", "w");
    const std::string text(reinterpret_cast<const char *>(data), size);

    const AVRational r = parse_rational(text.c_str());
    if (r.num > 0 && r.den <= 0) abort();  // a given ratio always has a usable denominator

    for (const char *encoding : {"UTF-8", "ISO-8859-1", "UTF-16", "SHIFT_JIS"}) {
        // Callers validate the result; here it only has to be a terminated text.
        char *utf8 = convert_to_utf8(encoding, text.c_str(), 1, frontend);
        if (utf8) is_valid_utf8(utf8, strlen(utf8));
        free(utf8);
    }

    subtitle_text_buffer buf{};
    for (AVCodecID id : {AV_CODEC_ID_TEXT, AV_CODEC_ID_SUBRIP, AV_CODEC_ID_WEBVTT, AV_CODEC_ID_ASS,
                         AV_CODEC_ID_SSA, AV_CODEC_ID_MOV_TEXT}) {
        float duration = 2.0f;
        const char *out = nullptr;
        const int len =
            subtitle_packet_text(id, data, static_cast<int>(size), 1.5, &duration, &buf, &out);
        if (len > 0 && !out) abort();
        volatile char sink = 0;
        for (int i = 0; i < len; ++i) sink ^= out[i];  // every byte must be readable
        const bool valid = len >= 0 && is_valid_utf8(out, static_cast<size_t>(len));
        bool markup = false;
        const int styled_len = subtitle_packet_event_text(id, data, static_cast<int>(size), 1.5,
                                                          &duration, &buf, &out, &markup);
        if (styled_len >= 0 && markup && !well_formed(std::string(out, styled_len))) abort();
        if (valid && !is_valid_utf8(out, static_cast<size_t>(styled_len)))
            abort();  // styling never breaks a valid text
    }
    free(buf.data);
    return 0;
}
