// SPDX-License-Identifier: GPL-2.0-or-later
// Feeds arbitrary bytes to the small text parsers: option rationals, character-set conversion
// with scrubbing, and the text of subtitle packets of every codec the converter takes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "options.h"
#include "subtitle_input.h"
#include "subtitles.h"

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
    }
    free(buf.data);
    return 0;
}
