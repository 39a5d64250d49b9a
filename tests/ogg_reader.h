// SPDX-License-Identifier: GPL-2.0-or-later
// A small reader of Ogg files for tests: pages with their offsets, packets per logical stream,
// and the Theora headers and pictures through libtheora's decoder.
#pragma once

#include <ogg/ogg.h>
#include <theora/theoradec.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace oggr {

struct page {
    int64_t offset;
    int serial;
    int64_t granulepos;
    bool bos, eos, continued;
    std::vector<unsigned char> bytes;
};

struct packet {
    std::vector<unsigned char> data;
    int64_t granulepos;
    bool bos, eos;
};

// Every page of the file in file order; empty when it cannot be read.
inline std::vector<page> read_pages(const std::string &path) {
    std::vector<page> pages;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return pages;
    ogg_sync_state oy;
    ogg_sync_init(&oy);
    int64_t offset = 0;
    for (;;) {
        ogg_page og;
        const long r = ogg_sync_pageseek(&oy, &og);
        if (r > 0) {
            page p;
            p.offset = offset;
            p.serial = ogg_page_serialno(&og);
            p.granulepos = ogg_page_granulepos(&og);
            p.bos = ogg_page_bos(&og);
            p.eos = ogg_page_eos(&og);
            p.continued = ogg_page_continued(&og);
            p.bytes.assign(og.header, og.header + og.header_len);
            p.bytes.insert(p.bytes.end(), og.body, og.body + og.body_len);
            pages.push_back(std::move(p));
            offset += r;
        } else if (r < 0) {
            offset += -r;  // skipped bytes: not a page
        } else {
            char *buf = ogg_sync_buffer(&oy, 65536);
            const size_t n = fread(buf, 1, 65536, f);
            if (n == 0) break;
            ogg_sync_wrote(&oy, static_cast<long>(n));
        }
    }
    ogg_sync_clear(&oy);
    fclose(f);
    return pages;
}

// The packets of each logical stream, by serial number, from pages in file order.
inline std::map<int, std::vector<packet>> read_packets(const std::vector<page> &pages) {
    std::map<int, ogg_stream_state> streams;
    std::map<int, std::vector<packet>> out;
    for (const page &p : pages) {
        auto it = streams.find(p.serial);
        if (it == streams.end()) {
            it = streams.emplace(p.serial, ogg_stream_state{}).first;
            ogg_stream_init(&it->second, p.serial);
        }
        ogg_page og;
        og.header = const_cast<unsigned char *>(p.bytes.data());
        og.header_len = 27 + p.bytes[26];
        og.body = og.header + og.header_len;
        og.body_len = static_cast<long>(p.bytes.size()) - og.header_len;
        ogg_stream_pagein(&it->second, &og);
        ogg_packet op;
        while (ogg_stream_packetout(&it->second, &op) > 0)
            out[p.serial].push_back({std::vector<unsigned char>(op.packet, op.packet + op.bytes),
                                     op.granulepos, op.b_o_s != 0, op.e_o_s != 0});
    }
    for (auto &s : streams) ogg_stream_clear(&s.second);
    return out;
}

inline bool is_theora(const std::vector<packet> &packets) {
    return !packets.empty() && packets[0].data.size() > 7 && packets[0].data[0] == 0x80 &&
           std::string(packets[0].data.begin() + 1, packets[0].data.begin() + 7) == "theora";
}

// Decodes the Theora stream of a file: its header, and each picture handed to `on_picture`.
struct theora_stream {
    bool ok = false;
    th_info info{};
    std::vector<std::string> comments;  // "KEY=value"
    int pictures = 0;
};

template <typename F>
theora_stream decode_theora(const std::string &path, F on_picture) {
    theora_stream ts;
    const auto packets = read_packets(read_pages(path));
    for (const auto &entry : packets) {
        if (!is_theora(entry.second)) continue;
        th_info_init(&ts.info);
        th_comment tc;
        th_comment_init(&tc);
        th_setup_info *setup = nullptr;
        size_t i = 0;
        for (; i < entry.second.size(); ++i) {
            const packet &pk = entry.second[i];
            ogg_packet op{};
            op.packet = const_cast<unsigned char *>(pk.data.data());
            op.bytes = static_cast<long>(pk.data.size());
            op.b_o_s = pk.bos;
            if (th_decode_headerin(&ts.info, &tc, &setup, &op) <= 0) break;
        }
        for (int c = 0; c < tc.comments; ++c)
            ts.comments.emplace_back(tc.user_comments[c], tc.comment_lengths[c]);
        th_dec_ctx *dec = th_decode_alloc(&ts.info, setup);
        th_setup_free(setup);
        th_comment_clear(&tc);
        if (!dec) return ts;
        ts.ok = true;
        for (; i < entry.second.size(); ++i) {
            const packet &pk = entry.second[i];
            ogg_packet op{};
            op.packet = const_cast<unsigned char *>(pk.data.data());
            op.bytes = static_cast<long>(pk.data.size());
            op.granulepos = pk.granulepos;
            op.e_o_s = pk.eos;
            if (th_decode_packetin(dec, &op, nullptr) >= 0) {
                th_ycbcr_buffer ycbcr;
                th_decode_ycbcr_out(dec, ycbcr);
                on_picture(ycbcr, ts.pictures++);
            }
        }
        th_decode_free(dec);
        break;
    }
    return ts;
}

inline theora_stream theora_header(const std::string &path) {
    return decode_theora(path, [](th_ycbcr_buffer, int) {});
}

}  // namespace oggr
