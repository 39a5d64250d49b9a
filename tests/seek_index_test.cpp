// SPDX-License-Identifier: GPL-2.0-or-later
#include "ogg/seek_index.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ogg/skeleton.h"
#include "encode/encoders.h"

namespace {

using bytes = std::vector<unsigned char>;

// Each byte holds seven bits, lowest first, and the high bit marks the last byte: 300 is 2 * 128 +
// 44, so 0x2c comes first and then 2 with the high bit set, 0x82.
TEST(VlInt, Encoding) {
    const struct {
        int64_t n;
        bytes expected;
    } cases[] = {
        {0, {0x80}},
        {127, {0xff}},
        {128, {0x00, 0x81}},
        {300, {0x2c, 0x82}},
        {INT64_MAX, {0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0xff}},
        {int64_t{1} << 35, {0, 0, 0, 0, 0, 0x81}},
    };
    for (const auto &c : cases) {
        unsigned char buf[16];
        // The 0xee filling makes a byte written beyond the returned end visible in the last check
        // of the loop.
        memset(buf, 0xee, sizeof buf);
        unsigned char *end = write_vl_int(buf, buf + sizeof buf, c.n);
        EXPECT_EQ(bytes(buf, end), c.expected) << c.n;
        EXPECT_EQ(bytes_required(c.n), static_cast<int>(c.expected.size())) << c.n;
        EXPECT_EQ(buf[c.expected.size()], 0xee) << "wrote past the value of " << c.n;
    }
}

// A returned pointer equal to the start is the sign that the value did not fit. The first call has
// no room at all, the second has too little.
TEST(VlInt, NothingWrittenWithoutRoom) {
    unsigned char buf[2] = {0xee, 0xee};
    EXPECT_EQ(write_vl_int(buf, buf, 5), buf);
    EXPECT_EQ(write_vl_int(buf, buf + 1, 300), buf);  // two bytes needed, one left
    EXPECT_EQ(buf[0], 0xee);
}

// The array grows as soon as the requested count reaches the capacity, not only when it exceeds
// it: asking for 11 entries at capacity 11 gives 11 + 5 + 1 = 17.
TEST(GrowArray, CapacitiesAndLimits) {
    int capacity = 0;
    void *array = nullptr;
    std::vector<int> seen;
    for (int used = 0; used < 11; ++used) {
        ASSERT_EQ(grow_array(&capacity, used + 1, sizeof(int64_t), &array), 0);
        if (seen.empty() || seen.back() != capacity) seen.push_back(capacity);
        static_cast<int64_t *>(array)[used] = used;  // the entry is really there
    }
    EXPECT_EQ(seen, (std::vector<int>{2, 4, 7, 11, 17}));
    int huge = 1 << 29;
    // 2^29 entries of 16 bytes are 2^33 bytes. The refused call has to leave both the capacity and
    // the pointer alone, because the array is still freed below.
    EXPECT_EQ(grow_array(&huge, 1 << 29, 16, &array), -1);  // bytes beyond the int range
    EXPECT_EQ(huge, 1 << 29);
    free(array);
}

TEST(Reserve, KeypointsForDuration) {
    seek_index index;
    seek_index_init(&index, 2000);
    // The count is the duration divided by the interval, rounded up, plus two: 3600 s / 2 s + 2 =
    // 1802. Below, 6.0 s gives 3 + 2, while 6.001 s already rounds up to 4 + 2.
    EXPECT_EQ(keypoints_for_duration(&index, 3600.0), 1802);
    // Any offset (9 bytes) and a time delta up to the duration, an interval and a second.
    EXPECT_EQ(keypoint_bytes(&index, 3600.0), 9 + 4);
    // 13383 + 2000 + 1000 = 16383 is the largest number that fits in two bytes of seven bits; one
    // millisecond more needs a third byte.
    EXPECT_EQ(keypoint_bytes(&index, 13.383), 9 + 2);
    EXPECT_EQ(keypoint_bytes(&index, 13.384), 9 + 3);
    EXPECT_EQ(keypoints_for_duration(&index, 6.0), 5);
    EXPECT_EQ(keypoints_for_duration(&index, 6.001), 6);
    // An interval of 0 can't be a divisor, so it has its own result: no keypoints.
    index.interval = 0;
    EXPECT_EQ(keypoints_for_duration(&index, 3600.0), 0);
}

TEST(IndexPacket, HeaderThenFreeSpace) {
    ogg_packet op;
    // The size passed counts only the space for keypoints, so the packet has 26 + 4 bytes. After
    // the six bytes of the name come the serial in four bytes, then the count (258 is 2, 1) and
    // 1000 in eight bytes each, all lowest byte first. The free space is filled with 0xff.
    ASSERT_EQ(create_index_packet(4, &op, 0x01020304, 258), 0);
    const bytes expected = {'i', 'n', 'd', 'e',  'x',  0, 4, 3, 2, 1, 2, 1,    0,    0,    0,
                            0,   0,   0,   0xe8, 0x03, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(bytes(op.packet, op.packet + op.bytes), expected);
    EXPECT_FALSE(op.b_o_s || op.e_o_s);
    EXPECT_EQ(op.granulepos, 0);
    // The packet's memory belongs to the caller, who releases it with free.
    free(op.packet);
    EXPECT_EQ(create_index_packet(-1, &op, 1, 0), -1);
}

// A made-up store: pages given as (offset, packets beginning), candidates as (packet, ms).
struct store {
    seek_index index;
    // Pages list only how many packets begin on them, and packet numbers run on from 3 across the
    // pages. With page counts 2 and 1, packets 3 and 4 belong to the first page and 5 to the
    // second.
    store(std::vector<seek_index_page> pages, std::vector<seek_index_packet> packets,
          int packet_size, int interval = 1000) {
        seek_index_init(&index, interval);
        for (const auto &p : pages) seek_index_add_page(&index, p.offset, p.packets);
        for (const auto &p : packets)
            seek_index_add_packet(&index, p.packet_no, p.start_time, p.start_time, 1);
        index.max_keypoints = 100;
        index.packet_size = packet_size;
    }
    // The destructor clears the index, so a copy would release the same arrays a second time.
    store(const store &) = delete;
    ~store() { seek_index_clear(&index); }
    // The rank says which of the packets beginning on a page may become its keypoint: 1 for the
    // first, 2 for the second. The output needs room for max_keypoints entries before the call and
    // is cut to the chosen count afterwards.
    std::vector<seek_keypoint> choose(int rank, keypoint_choice *c = nullptr) {
        std::vector<seek_keypoint> out(index.max_keypoints);
        const keypoint_choice r = choose_keypoints(&index, rank, 3, out.data());
        out.resize(r.count);
        if (c) *c = r;
        return out;
    }
};

std::vector<int64_t> times(const std::vector<seek_keypoint> &k) {
    std::vector<int64_t> t;
    for (const auto &p : k) t.push_back(p.time);
    return t;
}

TEST(ChooseKeypoints, IntervalIsExclusive) {
    // One keyframe per page, packets 3, 4, 5, 6 at 0, 1000, 1001, 2002 ms.
    store s({{100, 1}, {200, 1}, {300, 1}, {400, 1}}, {{3, 0}, {4, 1000}, {5, 1001}, {6, 2002}},
            100);
    // The distance is measured from the last chosen keypoint, not the last candidate: 1000 - 0 is
    // not more than 1000 and is dropped, 1001 - 0 is taken, and so is 2002 - 1001.
    const auto k = s.choose(1);
    EXPECT_EQ(times(k), (std::vector<int64_t>{0, 1001, 2002}));
    EXPECT_EQ(k[1].offset, 300);
}

TEST(ChooseKeypoints, OnlyTheFirstKeyframeOfAPage) {
    // Packets 3 and 4 begin on the first page, 5 on the second.
    store s({{100, 2}, {200, 1}}, {{3, 0}, {4, 5000}, {5, 9000}}, 100);
    // Packet 4 is 5000 ms after packet 3, well beyond the interval, but is left out because it is
    // second on its page.
    const auto k = s.choose(1);
    EXPECT_EQ(times(k), (std::vector<int64_t>{0, 9000}));
    EXPECT_EQ(k[1].offset, 200);
}

TEST(ChooseKeypoints, VorbisTakesTheSecondPacketOfAPage) {
    // Page 1: packets 3, 4; page 2: packet 5 alone (continued into page 3); page 3: 6, 7.
    store s({{100, 2}, {200, 1}, {300, 2}}, {{3, 0}, {4, 10}, {5, 3000}, {6, 6000}, {7, 6010}},
            100);
    // Page 2 has no second packet, so it gives no keypoint although 3000 ms would be far enough
    // from the one before.
    const auto k = s.choose(2);
    EXPECT_EQ(times(k), (std::vector<int64_t>{10, 6010}));
    EXPECT_EQ(k[1].offset, 300);
}

TEST(ChooseKeypoints, DeltasFromZeroAndSizes) {
    // 200 → 2 bytes, 1001 ms → 2 bytes; then 100 and 2000 more: 1 + 2 bytes.
    store s({{200, 1}, {300, 1}}, {{3, 1001}, {4, 3001}}, 7);
    // The total is the size of all chosen keypoints, and fitting is how many of them the packet
    // size can hold. Here both are at the limit of 7 bytes, so the last keypoint must still count
    // as fitting.
    keypoint_choice c;
    s.choose(1, &c);
    EXPECT_EQ(c.count, 2);
    EXPECT_EQ(c.total, 7);
    EXPECT_EQ(c.fitting, 2);
}

// A record with a Skeleton stream and an output file, for the index writer.
struct record {
    oggmux_info info{};
    record() {
        init_info(&info);
        info.outfile = tmpfile();
        ogg_stream_init(&info.so, 77);
    }
    ~record() {
        ogg_stream_clear(&info.so);
        fclose(info.outfile);
    }
    // Reads the whole file back and leaves the position at its end, so callers that need another
    // position must seek.
    std::string file() {
        fflush(info.outfile);
        std::string s;
        rewind(info.outfile);
        // An int keeps a 0xff byte, which fills the free index space, apart from EOF.
        int ch;
        while ((ch = fgetc(info.outfile)) != EOF) s += static_cast<char>(ch);
        return s;
    }
};

// Packets of 40 bytes' worth: ten keypoints 1000 ms apart on pages 200 bytes apart,
// each 2 + 2 bytes.
store forty_bytes(int reserve) {
    std::vector<seek_index_page> pages;
    std::vector<seek_index_packet> packets;
    // Steps of 1001 ms just pass the exclusive interval of 1000. The first values, 200 and 1000,
    // and the steps, 200 and 1001, all lie between 128 and 16383, so each takes two bytes.
    for (int i = 0; i < 10; ++i) {
        pages.push_back({200 + 200 * i, 1});
        packets.push_back({3 + i, 1000 + 1001 * i});
    }
    // The store can't be copied, so this return relies on the object being built directly in the
    // caller, as C++17 guarantees.
    return store(pages, packets, reserve);
}

// Writes a placeholder, then the real index over it, and returns what was printed to standard
// output. The number of keypoints is read back from the file, not taken from the writer.
std::string index_messages(int reserve, int *keypoints_written) {
    record r;
    store s = forty_bytes(reserve);
    // A Skeleton stream begins with its fishead; the placeholder comes after it.
    add_fishead_packet(&r.info, 3, 0);
    ogg_page og;
    while (ogg_stream_flush(&r.info.so, &og) > 0) write_page(&r.info, &og);
    EXPECT_EQ(write_index_placeholder_for_stream(&r.info, &s.index, 5), 0);
    s.index.max_keypoints = 100;
    const std::string before = r.file();
    fseeko(r.info.outfile, 0, SEEK_END);

    // As at the end of a conversion: the stream is rebuilt and fed the fishead again.
    ogg_stream_clear(&r.info.so);
    // The same serial and a fishead flushed again bring the page counter to where it stood before
    // the placeholder. The loop below drops those pages, as they are already in the file.
    ogg_stream_init(&r.info.so, 77);
    add_fishead_packet(&r.info, 3, 0);
    while (ogg_stream_flush(&r.info.so, &og) > 0) {
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_index_pages(&s.index, "theora", &r.info, 5, 1, 3), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string after = r.file();
    EXPECT_EQ(after.size(), before.size()) << "the index must fill its placeholder exactly";
    // The keypoint count sits at byte 10 of the packet, after the page header.
    const size_t at = static_cast<size_t>(s.index.page_location);
    // An Ogg page header has 27 fixed bytes, the last of which, at 26, gives the length of the
    // segment table that follows. The packet begins after that table.
    const size_t packet = at + 27 + static_cast<unsigned char>(after[at + 26]);
    EXPECT_EQ(after.compare(packet, 6, std::string("index", 6)), 0);
    *keypoints_written = static_cast<unsigned char>(after[packet + 10]);
    return out;
}

TEST(WriteIndexPages, ExactFitPrintsNothing) {
    int written = 0;
    EXPECT_EQ(index_messages(40, &written), "");
    EXPECT_EQ(written, 10);
}

TEST(WriteIndexPages, SmallReserveNamesTheSizeThatFits) {
    int written = 0;
    // Two keypoints of 4 bytes fit in 10, and a third would need 12, so 8 of the ten are dropped.
    // The size named is that of the full set, 10 * 4 = 40.
    EXPECT_EQ(index_messages(10, &written),
              "WARNING: Underestimated space for theora keyframe index, dropped 8 keyframes, only "
              "part of the file may be indexed. Rerun with --theora-index-reserve 40 to ensure a "
              "complete index, or use OggIndex to re-index.\n");
    EXPECT_EQ(written, 2);
}

TEST(WriteIndexPages, LargeReserveNamesTheUnusedBytes) {
    int written = 0;
    EXPECT_EQ(index_messages(50, &written),
              "Allocated 50 bytes for theora keyframe index, 10 are unused. Rerun with "
              "'--theora-index-reserve 40' to encode with the optimal sized theora index, or use "
              "OggIndex to re-index.\n");
    EXPECT_EQ(written, 10);
}

// Index packets of the Skeleton pages in a file image, by indexed serial: keypoint count.
std::vector<std::pair<uint32_t, int64_t>> index_packets(const std::string &file) {
    std::vector<std::pair<uint32_t, int64_t>> found;
    ogg_sync_state oy;
    ogg_sync_init(&oy);
    char *buf = ogg_sync_buffer(&oy, static_cast<long>(file.size()));
    memcpy(buf, file.data(), file.size());
    ogg_sync_wrote(&oy, static_cast<long>(file.size()));
    ogg_stream_state os;
    ogg_stream_init(&os, 0);
    ogg_page og;
    while (ogg_sync_pageout(&oy, &og) == 1) {
        // Resetting the stream for each page lets one stream state read pages of different
        // serials. Nothing is carried from page to page, so only packets complete on one page are
        // found.
        ogg_stream_reset_serialno(&os, ogg_page_serialno(&og));
        ogg_stream_pagein(&os, &og);
        ogg_packet op;
        while (ogg_stream_packetout(&os, &op) > 0) {
            // The length check comes first: the serial and count read below reach up to byte 17.
            if (op.bytes < 26 || memcmp(op.packet, "index", 6) != 0) continue;
            uint32_t serial = 0;
            int64_t n = 0;
            for (int i = 3; i >= 0; --i) serial = serial << 8 | op.packet[6 + i];
            for (int i = 7; i >= 0; --i) n = n << 8 | op.packet[10 + i];
            found.emplace_back(serial, n);
        }
    }
    ogg_stream_clear(&os);
    ogg_sync_clear(&oy);
    return found;
}

// A store without candidates, or with no room for keypoints (an interval of 0), keeps its empty
// placeholder, and the indexes after it are still written.
TEST(WriteSeekIndex, EmptyStoresKeepTheirPlaceholder) {
    for (const int interval : {2000, 0}) {
        record r;
        oggmux_info &info = r.info;
        info.duration = 10.0;
        info.with_seek_index = 1;
        info.index_interval = interval;
        ogg_stream_clear(&info.so);
        ogg_stream_init(&info.to, 100);
        ogg_stream_init(&info.vo, 200);
        th_info_init(&info.ti);
        info.ti.fps_numerator = 25;
        info.ti.fps_denominator = 1;
        info.sample_rate = 44100;
        seek_index_init(&info.theora_index, interval);
        seek_index_init(&info.vorbis_index, 2000);

        write_skeleton_bos_page(&info);
        // The rest of the test depends on the index still being switched on after the first page
        // is written.
        ASSERT_EQ(info.with_seek_index, 1);
        write_fisbone_pages(&info);
        ASSERT_EQ(write_index_placeholders(&info), 0);
        write_skeleton_eos_page(&info);

        // Theora: no keyframe recorded (interval 2000) or no keypoint room (interval 0).
        if (interval != 0)
            seek_index_add_packet(&info.theora_index, 3, 0, 40, 0);
        else
            seek_index_add_packet(&info.theora_index, 3, 0, 40, 1);
        seek_index_add_page(&info.theora_index, info.content_offset, 1);
        // Four pages of two packets, 3000 ms apart and so beyond the 2000 ms interval, give one
        // keypoint each. This index is the same in both rounds, which shows that the empty one
        // before it does not stop the writer.
        for (int i = 0; i < 4; ++i) {
            seek_index_add_page(&info.vorbis_index, info.content_offset + 100 * i, 2);
            seek_index_add_packet(&info.vorbis_index, 3 + 2 * i, 3000 * i, 3000 * i + 10, 1);
            seek_index_add_packet(&info.vorbis_index, 4 + 2 * i, 3000 * i + 10, 3000 * i + 20, 1);
        }
        fseeko(info.outfile, 0, SEEK_END);
        // These bytes stand for the content after the Skeleton. They are no Ogg page, so the
        // reader above stops there.
        fwrite("data", 1, 4, info.outfile);

        const size_t size = r.file().size();
        fseeko(info.outfile, 0, SEEK_END);
        testing::internal::CaptureStdout();
        EXPECT_EQ(write_seek_index(&info), 0);
        testing::internal::GetCapturedStdout();
        // The index replaces its placeholder in place, so the file must not grow.
        EXPECT_EQ(r.file().size(), size);
        const auto found = index_packets(r.file());
        ASSERT_EQ(found.size(), 2u) << interval;
        EXPECT_EQ(found[0], (std::pair<uint32_t, int64_t>{100, 0}));
        EXPECT_EQ(found[1], (std::pair<uint32_t, int64_t>{200, 4}));

        // The record's destructor clears only the Skeleton stream and closes the file; the indexes
        // and the two other streams are released here in each round.
        seek_index_clear(&info.theora_index);
        seek_index_clear(&info.vorbis_index);
        ogg_stream_clear(&info.to);
        ogg_stream_clear(&info.vo);
    }
}

}  // namespace
