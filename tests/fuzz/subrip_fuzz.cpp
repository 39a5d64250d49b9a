// SPDX-License-Identifier: GPL-2.0-or-later
// Feeds arbitrary bytes to the SubRip loader. The first byte picks the encoding and the scrubbing
// flag, so the iconv, copy and scrub paths are all reached.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "subtitles/subrip.h"
#include "subtitles/subtitles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *frontend = fopen("/dev/null", "w");  // warnings exercise the JSON escaping
    static const char *encodings[] = {nullptr, "UTF-8", "latin1", "UTF-16", "SHIFT_JIS"};
    if (size == 0) return 0;
    uint8_t options = data[0];
    ++data;
    --size;
    // fmemopen refuses an empty buffer; one byte that is never read stands in for it.
    static char empty[1];
    FILE *in = fmemopen(size ? (void *)data : empty, size ? size : 1, "r");
    if (!in) return 0;
    if (!size) fgetc(in);
    subtitle_stream stream{};
    stream.stream_index = -1;
    stream.encoding = const_cast<char *>(encodings[(options & 0x7f) % 5]);
    int result = load_subrip(&stream, in, "fuzz.srt", options >> 7, frontend);
    fclose(in);
    if (result != (result < 0 ? -1 : (int)stream.num_events) || (result < 0 && stream.events))
        abort();
    for (unsigned i = 0; i < stream.num_events; ++i) {
        const subtitle_event &e = stream.events[i];
        if (!is_valid_utf8(e.text, e.len + 1)) abort();
        if (e.len > 0 && e.text[e.len - 1] == '\n') abort();
        free(e.text);
    }
    free(stream.events);
    return 0;
}
