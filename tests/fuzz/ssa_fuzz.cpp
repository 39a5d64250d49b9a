// SPDX-License-Identifier: GPL-2.0-or-later
// Feeds arbitrary bytes, as one NUL-terminated packet, to the SSA/ASS dialogue parsing and then
// to the input-event store, as the converter does with SSA packets.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "subtitles/ssa.h"
#include "subtitles/subtitles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *frontend = fopen("/dev/null", "w");
    char *packet = static_cast<char *>(malloc(size + 1));
    if (!packet) return 0;
    memcpy(packet, data, size);
    packet[size] = '\0';
    float duration = ssa_dialogue_duration(packet);
    char *text = ssa_dialogue_text(packet);
    subtitle_stream stream{};
    stream.stream_index = 0;
    const char *stored = text ? text : packet;
    int len = text ? (int)strlen(text) : (int)size;
    if (add_input_subtitle(&stream, 1, 0, 0.0f, duration, stored, len, frontend) != 0) abort();
    free(convert_to_utf8(nullptr, packet, 1, frontend));
    for (unsigned i = 0; i < stream.num_events; ++i) free(stream.events[i].text);
    free(stream.events);
    free(text);
    free(packet);
    return 0;
}
