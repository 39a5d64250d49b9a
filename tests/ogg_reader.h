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

// What a logical stream's granule positions count, from its first packet.
struct stream_clock {
    enum codec { other, theora, vorbis, kate } kind = other;
    int64_t num = 1, den = 1;  // granules per second (Vorbis: samples, num only)
    int shift = 0;             // Theora and Kate: bits of the granule's second part
    int headers = 0;           // header packets before the data

    // The time a page's granule position stands for: the end of its last complete packet
    // (Theora, Vorbis), the start of its last event (Kate).
    double seconds(int64_t granulepos) const {
        if (kind == vorbis) return static_cast<double>(granulepos) / static_cast<double>(num);
        const int64_t units = (granulepos >> shift) + (granulepos & ((int64_t{1} << shift) - 1));
        return static_cast<double>(units) * static_cast<double>(den) / static_cast<double>(num);
    }
};

inline uint32_t be32(const unsigned char *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline uint32_t le32(const unsigned char *p) {
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// The clock of every logical stream of a file, by serial number.
inline std::map<int, stream_clock> stream_clocks(const std::vector<page> &pages) {
    std::map<int, stream_clock> clocks;
    for (const page &p : pages) {
        if (!p.bos) continue;
        const unsigned char *b = p.bytes.data() + 27 + p.bytes[26];
        const size_t n = p.bytes.size() - 27 - p.bytes[26];
        stream_clock c;
        if (n >= 42 && std::string(b, b + 7) == "\x80theora") {
            c.kind = stream_clock::theora;
            c.num = be32(b + 22);
            c.den = be32(b + 26);
            c.shift = (b[40] & 3) << 3 | b[41] >> 5;
            c.headers = 3;
        } else if (n >= 30 && std::string(b, b + 7) == "\x01vorbis") {
            c.kind = stream_clock::vorbis;
            c.num = le32(b + 12);
            c.headers = 3;
        } else if (n >= 32 && std::string(b, b + 8) == std::string("\x80kate\0\0\0", 8)) {
            c.kind = stream_clock::kate;
            c.headers = b[11];
            c.shift = b[15];
            c.num = le32(b + 24);
            c.den = le32(b + 28);
        }
        clocks[p.serial] = c;
    }
    return clocks;
}

// Where the first Theora and the first Vorbis stream of a file end, in seconds (-1: no such
// stream, or no page of it with a granule position): the time of the last page's granule.
struct stream_ends {
    double video = -1, audio = -1;
};
inline stream_ends media_ends(const std::string &path) {
    const std::vector<page> pages = read_pages(path);
    const std::map<int, stream_clock> clocks = stream_clocks(pages);
    stream_ends ends;
    int video = -1, audio = -1;
    for (const page &p : pages) {
        const auto c = clocks.find(p.serial);
        if (c == clocks.end() || p.granulepos <= 0) continue;
        if (c->second.kind == stream_clock::theora && (video < 0 || video == p.serial)) {
            video = p.serial;
            ends.video = c->second.seconds(p.granulepos);
        } else if (c->second.kind == stream_clock::vorbis && (audio < 0 || audio == p.serial)) {
            audio = p.serial;
            ends.audio = c->second.seconds(p.granulepos);
        }
    }
    return ends;
}

// The file with each stream's serial number replaced by its rank and the page checksums cleared:
// serial numbers are random by design. Serials stand in page headers and, as data, only in the
// Skeleton stream's packets (fisbone and index); a run of payload bytes elsewhere that happens to
// equal a serial is left alone, or two runs with different serials would differ there.
inline std::string without_serials(const std::string &path) {
    std::string f;
    if (FILE *in = fopen(path.c_str(), "rb")) {
        char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;) f.append(buf, n);
        fclose(in);
    }
    std::map<std::string, int> serials;
    std::string skeleton;  // the Skeleton stream's serial, once its first page is seen
    std::vector<std::pair<size_t, size_t>> skeleton_bodies;
    const auto rank = [&](const std::string &serial) {
        const int r = serials.emplace(serial, static_cast<int>(serials.size())).first->second;
        return std::string(4, static_cast<char>('A' + r));
    };
    for (size_t at = 0; at + 27 <= f.size() && f.compare(at, 4, "OggS") == 0;) {
        const std::string serial = f.substr(at + 14, 4);
        f.replace(at + 14, 4, rank(serial));
        f.replace(at + 22, 4, 4, '\0');
        const unsigned char n = static_cast<unsigned char>(f[at + 26]);
        size_t body = 0;
        for (int i = 0; i < n; ++i) body += static_cast<unsigned char>(f[at + 27 + i]);
        const size_t begin = at + 27 + n;
        if (skeleton.empty() && f.compare(begin, 8, std::string("fishead\0", 8)) == 0)
            skeleton = serial;
        if (!skeleton.empty() && serial == skeleton) skeleton_bodies.emplace_back(begin, body);
        at = begin + body;
    }
    for (const auto &[begin, len] : skeleton_bodies) {
        for (const auto &s : serials) {
            const std::string r = rank(s.first);
            for (size_t at = begin;
                 (at = f.find(s.first, at)) != std::string::npos && at + 4 <= begin + len; at += 4)
                f.replace(at, 4, r);
        }
    }
    return f;
}

}  // namespace oggr
