// SPDX-License-Identifier: GPL-2.0-or-later
#include "ogg/skeleton.h"
#include "encode/encoders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// The length is explicit so that the caller decides about the closing NUL: text("fisbone", 8)
// keeps it as part of the identifier, while 28 for the Theora content type leaves it out.
bytes text(const char *s, size_t n) {
    return bytes(s, s + n);
}

// Lets an expected packet be written field by field. In such a list bytes(8, 0) is eight zeros,
// whereas {8, 0} would be two bytes.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// 8 + 4 + 4 * 8 + 20 = 64 bytes, also the first part of the 3.3 layout below.
const bytes fishead_3_0 = {
    'f',  'i',  's', 'h', 'e', 'a', 'd', 0,  // identifier
    3,    0,    0,   0,                      // version 3.0
    0,    0,    0,   0,   0,   0,   0,   0,  // presentation time numerator
    0xe8, 0x03, 0,   0,   0,   0,   0,   0,  // ... denominator 1000
    0,    0,    0,   0,   0,   0,   0,   0,  // base time numerator
    0xe8, 0x03, 0,   0,   0,   0,   0,   0,  // ... denominator 1000
    0,    0,    0,   0,   0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // UTC
};

TEST(Fishead, Version30IsThePublishedLayout) {
    unsigned char out[FISHEAD_3_3_SIZE];
    // 7, 8, 9 and 10 must leave no trace in a 3.0 packet, which has no fields for them.
    const int n = fishead_bytes(0, {7, 8, 9, 10}, out);
    EXPECT_EQ(bytes(out, out + n), fishead_3_0);
}

TEST(Fishead, Version33AddsTimesLengthAndContentOffset) {
    bytes expected = fishead_3_0;
    // Low byte of the minor version, which follows the two bytes of the major one.
    expected[10] = 3;
    // These 48 bytes bring the packet to 112. The length 0x0102030405 has five different bytes, so
    // a wrong byte order or a cut to 32 bits would show.
    const bytes tail = {
        0xd2, 0x04, 0,    0,    0,    0,    0,    0,     // first sample 1234 ms
        0xe8, 0x03, 0,    0,    0,    0,    0,    0,     // / 1000
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // last sample unknown (-1)
        0xe8, 0x03, 0,    0,    0,    0,    0,    0,     // / 1000
        0x05, 0x04, 0x03, 0x02, 0x01, 0,    0,    0,     // segment length
        0x00, 0x10, 0,    0,    0,    0,    0,    0,     // content offset 4096
    };
    expected.insert(expected.end(), tail.begin(), tail.end());
    unsigned char out[FISHEAD_3_3_SIZE];
    const int n = fishead_bytes(3, {1234, -1, 0x0102030405, 4096}, out);
    EXPECT_EQ(bytes(out, out + n), expected);
}

TEST(Fisbone, EachKindOfStream) {
    const bytes head = text("fisbone", 8);
    // The fields are serial, header count, granule rate as numerator and denominator, preroll,
    // granule shift and content type. The serial 0xfffffffe checks that a set top bit survives.
    struct {
        fisbone_fields fields;
        bytes expected;
    } cases[] = {
        {{0x12345678, 3, 30000, 1001, 0, 6, "Content-Type: video/theora\r\n"},
         cat({head,
              {44, 0, 0, 0},
              {0x78, 0x56, 0x34, 0x12},
              {3, 0, 0, 0},
              {0x30, 0x75, 0, 0, 0, 0, 0, 0},
              {0xe9, 0x03, 0, 0, 0, 0, 0, 0},
              bytes(8, 0),
              {0, 0, 0, 0},
              {6, 0, 0, 0},
              text("Content-Type: video/theora\r\n", 28)})},
        {{0xfffffffe, 3, 44100, 1, 2, 0, "Content-Type: audio/vorbis\r\n"},
         cat({head,
              {44, 0, 0, 0},
              {0xfe, 0xff, 0xff, 0xff},
              {3, 0, 0, 0},
              {0x44, 0xac, 0, 0, 0, 0, 0, 0},
              {1, 0, 0, 0, 0, 0, 0, 0},
              bytes(8, 0),
              {2, 0, 0, 0},
              {0, 0, 0, 0},
              text("Content-Type: audio/vorbis\r\n", 28)})},
        {{5, 9, 1000, 1, 0, 32, "Content-Type: application/x-kate\r\n"},
         cat({head,
              {44, 0, 0, 0},
              {5, 0, 0, 0},
              {9, 0, 0, 0},
              {0xe8, 0x03, 0, 0, 0, 0, 0, 0},
              {1, 0, 0, 0, 0, 0, 0, 0},
              bytes(8, 0),
              {0, 0, 0, 0},
              {32, 0, 0, 0},
              text("Content-Type: application/x-kate\r\n", 34)})},
    };
    for (const auto &c : cases) {
        unsigned char out[FISBONE_MAX_SIZE];
        const int n = fisbone_bytes(c.fields, out);
        EXPECT_EQ(bytes(out, out + n), c.expected) << c.fields.content_type;
    }
    // A check on the expected bytes themselves: 52 fixed bytes plus a content type of 28 or 34.
    EXPECT_EQ(cases[0].expected.size(), 80u);
    EXPECT_EQ(cases[2].expected.size(), 86u);
}

// Packets that a Skeleton stream state would put on pages, in order.
std::vector<bytes> drain_packets(ogg_stream_state *so) {
    std::vector<bytes> packets;
    ogg_stream_state in;
    // The reader needs the same serial number, since libogg refuses pages of another stream.
    ogg_stream_init(&in, so->serialno);
    ogg_page og;
    // Flushing forces out pages that are not full yet. It leaves nothing behind in so, so a later
    // call returns only the packets added since.
    while (ogg_stream_flush(so, &og) > 0) {
        ogg_stream_pagein(&in, &og);
        ogg_packet op;
        int r;
        // A fresh reader sees a gap before a later page; the -1 it reports is not a packet.
        while ((r = ogg_stream_packetout(&in, &op)) != 0)
            if (r > 0) packets.emplace_back(op.packet, op.packet + op.bytes);
    }
    ogg_stream_clear(&in);
    return packets;
}

// Reads a little-endian field; at + 4 must not pass the end of b.
uint32_t u32_at(const bytes &b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | b[at + i];
    return v;
}

TEST(Fisbone, RecordGivesTheoraVorbisThenKateInOrder) {
    oggmux_info info{};
    init_info(&info);
    ogg_stream_init(&info.so, 1);
    // Every stream gets its own serial number, by which the fisbones are told apart below.
    ogg_stream_init(&info.to, 100);
    ogg_stream_init(&info.vo, 200);
    th_info_init(&info.ti);
    info.ti.fps_numerator = 25;
    info.ti.fps_denominator = 1;
    info.ti.keyframe_granule_shift = 6;
    info.sample_rate = 48000;
    info.with_kate = 1;
    oggmux_kate_stream kates[2]{};
    for (int i = 0; i < 2; ++i) {
        ogg_stream_init(&kates[i].ko, 300 + i);
        kate_info_init(&kates[i].ki);
        // Different header counts, 9 and 10, show whether each fisbone took the values of its own
        // Kate stream.
        kates[i].ki.num_headers = static_cast<unsigned char>(9 + i);
        kates[i].ki.gps_numerator = 1000;
        kates[i].ki.gps_denominator = 1;
        kates[i].ki.granule_shift = 32;
    }
    info.kate_streams = kates;
    info.n_kate_streams = 2;

    add_fisbone_packets(&info);
    const std::vector<bytes> packets = drain_packets(&info.so);
    // Stops the test here on a wrong count, as the loop below indexes four packets.
    ASSERT_EQ(packets.size(), 4u);
    const uint32_t serials[] = {100, 200, 300, 301};
    const uint32_t headers[] = {3, 3, 9, 10};
    for (int i = 0; i < 4; ++i) {
        // Byte 12 holds the described stream's serial number and byte 16 its header count.
        EXPECT_EQ(u32_at(packets[i], 12), serials[i]);
        EXPECT_EQ(u32_at(packets[i], 16), headers[i]);
    }
    // The low half of the eight-byte rate numerator.
    EXPECT_EQ(u32_at(packets[1], 20), 48000u);
    EXPECT_EQ(packets[1][44], 2);  // Vorbis preroll
    // 52 fixed bytes and the 34 of the Kate content type; byte 48 is the granule shift.
    EXPECT_EQ(packets[2].size(), 86u);
    EXPECT_EQ(packets[2][48], 32);

    // The same info is used again. The first four packets are already drained, so only the Vorbis
    // fisbone may come out now.
    info.audio_only = 1;  // no Theora fisbone
    info.with_kate = 0;
    add_fisbone_packets(&info);
    const std::vector<bytes> audio = drain_packets(&info.so);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(u32_at(audio[0], 12), 200u);

    // info only points at this local array, so the test releases the Kate streams itself.
    for (auto &k : kates) {
        ogg_stream_clear(&k.ko);
        kate_info_clear(&k.ki);
    }
    ogg_stream_clear(&info.so);
    ogg_stream_clear(&info.to);
    ogg_stream_clear(&info.vo);
}

TEST(Fishead, PlaceholderValuesUntilIndexingIsComplete) {
    oggmux_info info{};
    init_info(&info);
    info.outfile = tmpfile();
    ASSERT_NE(info.outfile, nullptr);
    // Ten bytes, which the final fishead must give as the segment length.
    fwrite("0123456789", 1, 10, info.outfile);
    info.video_only = 1;
    seek_index_init(&info.theora_index, 2000);
    // The first packet starts at 40 and the second ends at 5000; these become the first and last
    // times of the final fishead.
    seek_index_add_packet(&info.theora_index, 3, 40, 80, 1);
    seek_index_add_packet(&info.theora_index, 4, 80, 5000, 0);
    info.content_offset = 777;
    ogg_stream_init(&info.so, 9);

    info.with_seek_index = 1;
    // Written twice to one stream with only indexing_complete changed between, so any difference
    // between the packets comes from that flag.
    add_fishead_packet(&info, 3, 3);
    info.indexing_complete = 1;
    add_fishead_packet(&info, 3, 3);
    const std::vector<bytes> packets = drain_packets(&info.so);
    ASSERT_EQ(packets.size(), 2u);

    unsigned char placeholder[FISHEAD_3_3_SIZE], final_head[FISHEAD_3_3_SIZE];
    // Times and length are -1, unknown, until the index is complete, but the content offset is
    // already given. Both packets have the same size.
    fishead_bytes(3, {-1, -1, -1, 777}, placeholder);
    fishead_bytes(3, {40, 5000, 10, 777}, final_head);
    EXPECT_EQ(packets[0], bytes(placeholder, placeholder + FISHEAD_3_3_SIZE));
    EXPECT_EQ(packets[1], bytes(final_head, final_head + FISHEAD_3_3_SIZE));
    EXPECT_EQ(ftello(info.outfile), 10);  // measuring the length keeps the position

    seek_index_clear(&info.theora_index);
    ogg_stream_clear(&info.so);
    fclose(info.outfile);
}

TEST(FisheadDeath, UnknownVersionEndsTheProgram) {
    oggmux_info info{};
    init_info(&info);
    ogg_stream_init(&info.so, 1);
    // The call runs in a child process, so its exit with status 1 does not end the test program,
    // and the stream here still has to be cleared. 3.1 stands for a version that is neither 3.0
    // nor 3.3.
    EXPECT_EXIT(add_fishead_packet(&info, 3, 1), ::testing::ExitedWithCode(1),
                "ERROR: Unknown skeleton version");
    ogg_stream_clear(&info.so);
}

}  // namespace
