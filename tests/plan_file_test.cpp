// SPDX-License-Identifier: GPL-2.0-or-later
// The plan file keeps every value it was given, timestamps missing or at the ends of their range
// included, and a damaged byte anywhere in it is noticed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "e2e.h"
#include "split/plan_file.h"

namespace {

split_plan sample_plan() {
    split_plan p;
    p.program = "ogvmill-test";
    p.options = "videoquality=7\nstarttime=1.5\n";
    p.input_hash = 0xfedcba9876543210u;
    p.input_size = int64_t{1} << 40;
    p.video_index = 3;
    p.segment_length = 2;
    p.warmup = 2;
    p.reorder = 4;
    // Timestamps far apart, backwards, missing (AV_NOPTS_VALUE is INT64_MIN) and at the top.
    const int64_t times[] = {0, INT64_MAX - 1, -5, INT64_MIN, 1, 90000};
    for (size_t i = 0; i < sizeof times / sizeof times[0]; ++i)
        p.packets.push_back({times[i], i % 2 ? INT64_MIN : -times[i], static_cast<int64_t>(i) * 188,
                             static_cast<int32_t>(i * 1000), static_cast<uint32_t>(i) * 0x9e3779b9u,
                             i % 3 == 0});
    p.pictures = {{0, 0}, {1, 2}, {90000, 0}};
    p.pictures_total = 5;
    p.segment_start = {0, 3, 3};
    return p;
}

TEST(PlanFile, KeepsEveryValueAndNoticesADamagedByte) {
    e2e::scratch tmp;
    const std::string path = tmp / "p";
    split_plan written = sample_plan();
    char error[1400];
    ASSERT_TRUE(plan_write(&written, path.c_str(), error, sizeof error)) << error;
    split_plan read;
    ASSERT_TRUE(plan_read(path.c_str(), &read, error, sizeof error)) << error;
    EXPECT_EQ(read.program, written.program);
    EXPECT_EQ(read.options, written.options);
    EXPECT_EQ(read.input_hash, written.input_hash);
    EXPECT_EQ(read.input_size, written.input_size);
    EXPECT_EQ(read.video_index, 3);
    EXPECT_EQ(read.segment_length, 2);
    EXPECT_EQ(read.warmup, 2);
    EXPECT_EQ(read.reorder, 4);
    EXPECT_EQ(read.pictures_total, 5);
    ASSERT_EQ(read.packets.size(), written.packets.size());
    for (size_t i = 0; i < read.packets.size(); ++i) {
        const plan_packet &a = read.packets[i], &b = written.packets[i];
        EXPECT_EQ(a.pts, b.pts) << i;
        EXPECT_EQ(a.dts, b.dts) << i;
        EXPECT_EQ(a.pos, b.pos) << i;
        EXPECT_EQ(a.size, b.size) << i;
        EXPECT_EQ(a.crc, b.crc) << i;
        EXPECT_EQ(a.key, b.key) << i;
    }
    ASSERT_EQ(read.pictures.size(), 3u);
    EXPECT_EQ(read.pictures[1].key, 1);
    EXPECT_EQ(read.pictures[1].dups, 2);
    EXPECT_EQ(read.segment_start, written.segment_start);
    EXPECT_EQ(read.id, written.id);

    // Every byte flipped in turn: never read as a plan.
    const std::string bytes = e2e::slurp(path);
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::string damaged = bytes;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x20);
        std::ofstream(path, std::ios::binary) << damaged;
        split_plan again;
        EXPECT_FALSE(plan_read(path.c_str(), &again, error, sizeof error)) << "byte " << i;
    }
    std::ofstream(path, std::ios::binary) << bytes.substr(0, bytes.size() - 1);
    EXPECT_FALSE(plan_read(path.c_str(), &read, error, sizeof error));
}

TEST(PlanFile, FindsEachSegmentsKeyframe) {
    split_plan p;
    p.segment_length = 2;
    p.warmup = 0;
    // Decode order I0 P3 B1 B2 I6 B4 B5 P7: the segment of pictures 2 and 3 (timestamps 2, 3)
    // decodes from I0, the one of 4 and 5 from I0 too (B4 and B5 lead I6), 6 and 7 from I6.
    const int64_t pts[] = {0, 3, 1, 2, 6, 4, 5, 7};
    for (int64_t t : pts) p.packets.push_back({t, 0, 0, 1, 0, t == 0 || t == 6});
    for (int64_t t = 0; t < 8; ++t) p.pictures.push_back({t, 0});
    p.pictures_total = 8;
    const char *reason = nullptr;
    ASSERT_TRUE(plan_find_starts(&p, &reason)) << reason;
    EXPECT_EQ(p.segment_start, (std::vector<int64_t>{0, 0, 0, 4}));
    // With a warm-up of one segment, each but the first starts where the one before it does.
    p.warmup = 2;
    ASSERT_TRUE(plan_find_starts(&p, &reason)) << reason;
    EXPECT_EQ(p.segment_start, (std::vector<int64_t>{0, 0, 0, 0}));
    // Two pictures of one timestamp cannot be told apart.
    p.packets[3].pts = 3;
    EXPECT_FALSE(plan_find_starts(&p, &reason));
}

}  // namespace
