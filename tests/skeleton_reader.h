// SPDX-License-Identifier: GPL-2.0-or-later
// What the Skeleton track of an Ogg file says (fishead, fisbones, keyframe indexes), read with
// libogg, for tests.
#pragma once

#include <ogg/ogg.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "e2e.h"

namespace skel {

// Builds the value from the last byte down, so p[0] ends up lowest: bytes e8 03 (hex) with n = 2
// give 3, then 3 * 256 + 232 = 1000. n must not exceed 8, and the caller has to check that n bytes
// are there.
inline uint64_t le(const unsigned char *p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

struct page_info {
    int64_t offset;
    int serial;
    bool bos, eos;
};

struct keypoint {
    int64_t offset, time;
};

// What the Skeleton track of a file says, read with libogg.
struct skeleton {
    std::string file;
    std::vector<page_info> pages;
    // -1 until a fishead is found at the very start of the file.
    int serial = -1;  // of the Skeleton stream
    int minor = -1;
    size_t fishead_size = 0;
    // All four stay 0 when the fishead is shorter than 112 bytes.
    int64_t first_time = 0, last_time = 0, length = 0, content_offset = 0;
    std::map<uint32_t, std::string> content_type;  // by described serial
    std::map<uint32_t, std::vector<keypoint>> index;
    std::map<uint32_t, int64_t> declared;  // keypoint count in the index header
    int64_t eos_page_end = -1;             // end of the Skeleton's last page
};

// Reads the variable-length integers of an index packet.
inline int64_t read_vl(const unsigned char *&p, const unsigned char *end) {
    // Seven bits a byte, lowest group first; the top bit marks the last byte. 68 87 (hex) gives
    // 104 + 7 * 128 = 1000. p moves past what was read, and -1 means the bytes ran out before a
    // marked one.
    int64_t v = 0;
    for (int shift = 0; p < end; shift += 7) {
        const unsigned char b = *p++;
        v |= static_cast<int64_t>(b & 0x7f) << shift;
        if (b & 0x80) return v;
    }
    return -1;
}

inline skeleton read_skeleton(const std::string &path) {
    skeleton s;
    s.file = e2e::slurp(path);
    ogg_sync_state oy;
    ogg_sync_init(&oy);
    // The whole file goes in at once, so the loop below never has to feed more.
    char *buf = ogg_sync_buffer(&oy, static_cast<long>(s.file.size()));
    memcpy(buf, s.file.data(), s.file.size());
    ogg_sync_wrote(&oy, static_cast<long>(s.file.size()));
    ogg_stream_state so;
    ogg_page og;
    int64_t offset = 0;
    // A positive r is the size of a page, a negative one the count of bytes skipped to find the
    // next, and 0 means no whole page is left. Both kinds of step move offset, which keeps it the
    // file position of og.
    for (long r; (r = ogg_sync_pageseek(&oy, &og)) != 0;) {
        if (r < 0) {
            offset -= r;
            continue;
        }
        const int serial = ogg_page_serialno(&og);
        s.pages.push_back({offset, serial, ogg_page_bos(&og) != 0, ogg_page_eos(&og) != 0});
        // offset is 0 for one page at most, so the stream state is set up no more than once.
        if (offset == 0 && og.body_len >= 8 && memcmp(og.body, "fishead", 8) == 0) {
            s.serial = serial;
            ogg_stream_init(&so, serial);
        }
        if (serial == s.serial) {
            ogg_stream_pagein(&so, &og);
            if (ogg_page_eos(&og)) s.eos_page_end = offset + r;
            ogg_packet op;
            while (ogg_stream_packetout(&so, &op) > 0) {
                const unsigned char *p = op.packet;
                if (op.bytes >= 64 && memcmp(p, "fishead", 8) == 0) {
                    s.minor = static_cast<int>(le(p + 10, 2));
                    s.fishead_size = op.bytes;
                    if (op.bytes >= 112) {
                        // Only numerators are kept; the denominators at 72 and 88 are skipped. A
                        // field of all ones becomes -1.
                        s.first_time = le(p + 64, 8);
                        s.last_time = le(p + 80, 8);
                        s.length = le(p + 96, 8);
                        s.content_offset = le(p + 104, 8);
                    }
                } else if (op.bytes >= 52 && memcmp(p, "fisbone", 8) == 0) {
                    s.content_type[le(p + 12, 4)] =
                        std::string(reinterpret_cast<const char *>(p + 52), op.bytes - 52);
                } else if (op.bytes >= 26 && memcmp(p, "index", 6) == 0) {
                    const uint32_t of = le(p + 6, 4);
                    const int64_t n = le(p + 10, 8);
                    s.declared[of] = n;
                    const unsigned char *at = p + 26, *end = p + op.bytes;
                    // Keypoints are stored as differences from the one before, so these are
                    // running sums: offset steps 4096 and 500 give 4096 and 4596.
                    int64_t off = 0, t = 0;
                    auto &list = s.index[of];
                    for (int64_t i = 0; i < n; ++i) {
                        off += read_vl(at, end);
                        t += read_vl(at, end);
                        list.push_back({off, t});
                    }
                }
            }
        }
        offset += r;
    }
    // Without a fishead the stream state was never initialised and must not be cleared.
    if (s.serial != -1) ogg_stream_clear(&so);
    ogg_sync_clear(&oy);
    return s;
}

inline uint32_t serial_of(const skeleton &s, const std::string &type) {
    // Goes by ascending serial and matches any part of the message headers; 0 means no match.
    for (const auto &c : s.content_type)
        if (c.second.find(type) != std::string::npos) return c.first;
    return 0;
}

}  // namespace skel
