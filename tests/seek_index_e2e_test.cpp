// SPDX-License-Identifier: GPL-2.0-or-later
// End-to-end checks of the Skeleton track and the keyframe index: independent readers accept the
// files, and every keypoint leads to a page from which libtheora decodes a keyframe.
#include <gtest/gtest.h>

#include <ogg/ogg.h>
#include <theora/theoradec.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "e2e.h"
#include "skeleton_reader.h"

namespace {

using e2e::q;
using namespace skel;

// Packets of one stream read from `offset` onwards, as a player that seeked there sees them.
std::vector<ogg_packet> packets_from(const skeleton &s, int64_t offset, int serial,
                                     std::vector<std::vector<unsigned char>> &store,
                                     bool *page_here, size_t *beginning_here = nullptr) {
    // Fresh sync and stream states know nothing of the bytes before the offset, so whatever comes
    // out can be had by reading from there alone.
    ogg_sync_state oy;
    ogg_sync_init(&oy);
    const size_t n = s.file.size() - offset;
    char *buf = ogg_sync_buffer(&oy, static_cast<long>(n));
    memcpy(buf, s.file.data() + offset, n);
    ogg_sync_wrote(&oy, static_cast<long>(n));
    ogg_stream_state os;
    ogg_stream_init(&os, serial);
    std::vector<ogg_packet> out;
    ogg_page og;
    // At a keypoint the stream's page must begin right there; from offset 0 the other streams'
    // pages come first.
    *page_here = ogg_sync_pageseek(&oy, &og) > 0 && ogg_page_serialno(&og) == serial;
    // The page just fetched is handled by the first pass of the loop. At a keypoint a page of
    // another stream, or none, ends the reading with no packets; at offset 0 *page_here may be
    // false and the packets are read all the same.
    bool more = *page_here || offset == 0;
    // Limits the count of beginning packets to the first page. Byte 26 of a page header is the
    // number of lacing values, so header[26 + header[26]] is the last of them, and 255 there means
    // that its packet goes on in the next page. Two completed packets and a last value of 255 give
    // 3.
    bool first = true;
    while (more) {
        if (ogg_page_serialno(&og) == serial) {
            ogg_stream_pagein(&os, &og);
            ogg_packet op;
            for (int r; (r = ogg_stream_packetout(&os, &op)) != 0;) {
                if (r < 0) continue;  // the gap before the first page read
                // libogg's packet memory is valid only until more data enters the stream, so the
                // bytes are copied.
                store.emplace_back(op.packet, op.packet + op.bytes);
                op.packet = nullptr;
                out.push_back(op);
            }
        }
        // Packets that begin on the first page: those it completes, and one left open at its end.
        if (beginning_here && first)
            *beginning_here = out.size() + (og.header[26 + og.header[26]] == 255 ? 1 : 0);
        first = false;
        more = ogg_sync_pageout(&oy, &og) == 1;
    }
    // Copies and packets are matched by position, so the caller must pass an empty store and keep
    // it alive as long as it uses the packets.
    for (size_t i = 0; i < out.size(); ++i) out[i].packet = store[i].data();
    ogg_stream_clear(&os);
    ogg_sync_clear(&oy);
    return out;
}

// Shares one six-second clip of 150 pictures with sound among the tests, as making it is slow. The
// tests write their results under different names in the same scratch directory, so they do not
// depend on each other.
class SeekIndex : public ::testing::Test {
  protected:
    static e2e::scratch *tmp;
    static std::string input;

    static void SetUpTestSuite() {
        tmp = new e2e::scratch;
        input = *tmp / "in.mkv";
        ASSERT_TRUE(
            e2e::make_media("-f lavfi -i testsrc2=size=160x120:rate=25:duration=6 -f lavfi "
                            "-i sine=frequency=440:duration=6 -c:v mpeg4 -q:v 3 -c:a "
                            "pcm_s16le -shortest",
                            input));
    }
    static void TearDownTestSuite() { delete tmp; }

    static e2e::result convert(const std::string &args, const std::string &out) {
        return e2e::run(q(e2e::ogvmill()) + " " + args + " -o " + q(out) + " " + q(input));
    }
};
e2e::scratch *SeekIndex::tmp;
std::string SeekIndex::input;

// Converts once, checks the file with outside tools, then compares the Skeleton's claims with the
// real pages. After that it reads from each video keypoint as a seeking player would: find the
// page, find a keyframe that begins on it, work out its time, and decode from there with a new
// decoder.
TEST_F(SeekIndex, EveryKeypointLeadsToADecodableKeyframe) {
    const std::string out = *tmp / "idx.ogv";
    const e2e::result r = convert("--seek-index --keyint 12 --index-interval 500", out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::validate(out), "");
    EXPECT_EQ(e2e::probe(out, "v:0", "stream=codec_name"), "theora");
    EXPECT_EQ(e2e::probe(out, "a:0", "stream=codec_name"), "vorbis");
    EXPECT_EQ(e2e::decode_errors(out), "");

    const skeleton s = read_skeleton(out);
    ASSERT_EQ(s.minor, 3);
    EXPECT_EQ(s.fishead_size, 112u);
    // Bytes added to the file after the length was taken would show here.
    EXPECT_EQ(s.length, static_cast<int64_t>(s.file.size()));
    EXPECT_EQ(s.content_offset, s.eos_page_end);
    EXPECT_EQ(s.first_time, 0);
    EXPECT_NEAR(static_cast<double>(s.last_time), 6000, 100);
    // The first data page follows the Skeleton's end page; no header packet is on it.
    bool data_page_found = false;
    for (const page_info &p : s.pages)
        if (p.offset == s.content_offset) data_page_found = !p.bos && p.serial != s.serial;
    EXPECT_TRUE(data_page_found);

    const uint32_t theora = serial_of(s, "video/theora");
    const uint32_t vorbis = serial_of(s, "audio/vorbis");
    ASSERT_TRUE(theora && vorbis);
    ASSERT_EQ(s.declared.size(), 2u);

    // Decoder set-up from the headers at the start of the file.
    std::vector<std::vector<unsigned char>> store;
    bool here = false;
    // The first page is the Skeleton's, so the value left in `here` has no meaning for this call.
    const std::vector<ogg_packet> all = packets_from(s, 0, static_cast<int>(theora), store, &here);
    th_info ti;
    th_info_init(&ti);
    th_comment tc;
    th_comment_init(&tc);
    th_setup_info *setup = nullptr;
    size_t headers = 0;
    // th_decode_headerin gives a positive value for each header and 0 at the first data packet, so
    // the loop stops with the number of headers.
    while (headers < all.size() &&
           th_decode_headerin(&ti, &tc, &setup, const_cast<ogg_packet *>(&all[headers])) > 0)
        ++headers;
    ASSERT_EQ(headers, 3u);

    const std::vector<keypoint> &keys = s.index.at(theora);
    // Keyframes fall at 0, 480, 960 ms and so on up to 5760. As 480 is not more than 500, every
    // second one is taken: 0, 960, 1920, 2880, 3840, 4800 and 5760 make seven.
    ASSERT_EQ(keys.size(), 7u) << "keyframes every 0.48 s, keypoints more than 0.5 s apart";
    for (size_t k = 0; k < keys.size(); ++k) {
        SCOPED_TRACE("keypoint at offset " + std::to_string(keys[k].offset));
        if (k > 0) {
            EXPECT_GT(keys[k].offset, keys[k - 1].offset);
            EXPECT_GT(keys[k].time, keys[k - 1].time + 500);
        }
        std::vector<std::vector<unsigned char>> bytes;
        size_t beginning = 0;
        std::vector<ogg_packet> from =
            packets_from(s, keys[k].offset, static_cast<int>(theora), bytes, &here, &beginning);
        ASSERT_TRUE(here) << "no Theora page begins at the keypoint";
        ASSERT_GT(beginning, 0u);
        // The keyframe is one of the packets that begin on the page.
        size_t key = 0;
        while (key < beginning && th_packet_iskeyframe(&from[key]) != 1) ++key;
        ASSERT_LT(key, beginning) << "no keyframe begins on the keypoint's page";

        // A new decoder for each keypoint has no reference picture from before, so decoding can
        // succeed only if the keyframe really stands alone. The setup data is shared and outlives
        // them.
        th_dec_ctx *dec = th_decode_alloc(&ti, setup);
        ASSERT_NE(dec, nullptr);
        // The first packet that carries a granule position tells the frame numbers.
        size_t g = 0;
        while (g < from.size() && from[g].granulepos < 0) ++g;
        ASSERT_LT(g, from.size());
        // Packet g lies g - key pictures after the keyframe, so that distance is taken off its
        // picture number. If packet 11 is picture 23 and the keyframe is packet 0, the keyframe is
        // picture 12, which at 25 pictures a second is 480 ms. When g lies before key the
        // converted difference is negative and the sum still holds.
        const int64_t frame =
            th_granule_frame(dec, from[g].granulepos) - static_cast<int64_t>(g - key);
        EXPECT_EQ(frame * 1000 * ti.fps_denominator / ti.fps_numerator, keys[k].time);

        int pictures = 0;
        for (size_t i = key; i < from.size() && i < key + 6; ++i) {
            // Zero means a new picture. A repeated picture gives a positive value and an error a
            // negative one; neither counts, so the check after the loop asks for at least one
            // picture that was truly decoded.
            if (th_decode_packetin(dec, &from[i], nullptr) != 0) continue;
            th_ycbcr_buffer ycbcr;
            ASSERT_EQ(th_decode_ycbcr_out(dec, ycbcr), 0);
            EXPECT_EQ(ycbcr[0].width, static_cast<int>(ti.frame_width));
            ++pictures;
        }
        EXPECT_GT(pictures, 0);
        th_decode_free(dec);
    }
    th_setup_free(setup);
    th_comment_clear(&tc);
    th_info_clear(&ti);

    const std::vector<keypoint> &audio = s.index.at(vorbis);
    // Vorbis pages wait for the video's finished segments, so this short clip's are large.
    ASSERT_GE(audio.size(), 4u);
    // The offset must be the exact start of a Vorbis page. If it matches the start of no page, the
    // flag stays false.
    for (size_t k = 0; k < audio.size(); ++k) {
        bool vorbis_page = false;
        for (const page_info &p : s.pages)
            if (p.offset == audio[k].offset) vorbis_page = p.serial == static_cast<int>(vorbis);
        EXPECT_TRUE(vorbis_page) << audio[k].offset;
        if (k > 0) {
            EXPECT_GT(audio[k].time, audio[k - 1].time + 500);
        }
    }
}

// Without the option the file still has a Skeleton that describes both streams, but with the short
// fishead and no index packets.
TEST_F(SeekIndex, WithoutIndexTheSkeletonIsVersion30) {
    const std::string out = *tmp / "plain.ogv";
    const e2e::result r = convert("", out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::validate(out), "");
    EXPECT_EQ(e2e::probe(out, "v:0", "stream=codec_name"), "theora");
    EXPECT_EQ(e2e::probe(out, "a:0", "stream=codec_name"), "vorbis");
    const skeleton s = read_skeleton(out);
    EXPECT_EQ(s.minor, 0);
    EXPECT_EQ(s.fishead_size, 64u);
    EXPECT_TRUE(s.declared.empty());
    EXPECT_EQ(s.content_type.size(), 2u);
}

TEST_F(SeekIndex, PipeOutputWarnsAndKeepsVersion30) {
    const std::string out = *tmp / "pipe.ogv";
    // The pipe into cat makes standard output something that cannot be seeked, though the data
    // ends up in a file.
    const e2e::result r =
        e2e::run(q(e2e::ogvmill()) + " --seek-index -o - " + q(input) + " | cat > " + q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("WARNING: Can't write keyframe-seek-index into non-seekable output "
                         "stream!\n"),
              std::string::npos);
    EXPECT_EQ(e2e::validate(out), "");
    const skeleton s = read_skeleton(out);
    EXPECT_EQ(s.minor, 0);
    EXPECT_TRUE(s.declared.empty());
}

// Standard output redirected to a file is seekable and gets an index; the reserve messages must
// not land inside it.
TEST_F(SeekIndex, StandardOutputFileKeepsMessagesOut) {
    const std::string out = *tmp / "stdout.ogv";
    // The reserve of 9 bytes is meant to be too small, to provoke the message. It must arrive on
    // standard error, since standard output carries the Ogg data here.
    const e2e::result r =
        e2e::run(q(e2e::ogvmill()) + " --seek-index --theora-index-reserve 9 -o - " + q(input) +
                 " > " + q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("WARNING: Underestimated space for theora"), std::string::npos);
    EXPECT_EQ(e2e::validate(out), "");
    const skeleton s = read_skeleton(out);
    EXPECT_EQ(s.minor, 3);
    EXPECT_EQ(s.length, static_cast<int64_t>(s.file.size()));
}

// Takes the size named in the warning and converts again with it. The second run must print
// neither the warning nor the note about unused bytes, as both contain the text searched for, so
// the named size has to fit exactly.
TEST_F(SeekIndex, SmallReserveNamesTheSizeThatFits) {
    const std::string out = *tmp / "small.ogv";
    e2e::result r = convert("--seek-index --keyint 12 --theora-index-reserve 10", out);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pre = "Rerun with --theora-index-reserve ";
    const size_t at = r.out.find(pre);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("WARNING: Underestimated space for theora keyframe index, dropped "),
              std::string::npos);
    // atoi stops at the first character that is not a digit, so the rest of the message does no
    // harm.
    const int size = atoi(r.out.c_str() + at + pre.size());
    EXPECT_GT(size, 10);
    EXPECT_EQ(e2e::validate(out), "");
    const skeleton s = read_skeleton(out);
    const size_t partial = s.index.at(serial_of(s, "video/theora")).size();

    r = convert("--seek-index --keyint 12 --theora-index-reserve " + std::to_string(size), out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("theora keyframe index"), std::string::npos) << r.out;
    EXPECT_EQ(e2e::validate(out), "");
    const skeleton full = read_skeleton(out);
    EXPECT_GT(full.index.at(serial_of(full, "video/theora")).size(), partial);
}

// Keyframes 16.8 s and more than 16 KB apart take 6 bytes a keypoint in the index, in both streams:
// the default reserve must still hold every one of them.
TEST_F(SeekIndex, FarKeyframesKeepEveryKeypoint) {
    const std::string in = *tmp / "long.mkv", out = *tmp / "long.ogv";
    ASSERT_TRUE(e2e::make_media(
        "-f lavfi -i testsrc2=size=64x48:rate=5:duration=400 -f lavfi -i "
        "sine=frequency=440:duration=400:sample_rate=48000 -c:v mpeg4 -q:v 3 -c:a flac -shortest",
        in));
    // 84 pictures at 5 a second last 16800 ms, just more than this interval, so no keyframe is
    // passed over.
    const int interval = 16500;
    const e2e::result r =
        e2e::run(q(e2e::ogvmill()) + " --seek-index --keyint 84 --index-interval " +
                 std::to_string(interval) + " -o " + q(out) + " " + q(in));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Underestimated"), std::string::npos) << r.out;
    EXPECT_EQ(e2e::validate(out), "");
    const skeleton s = read_skeleton(out);
    const uint32_t theora = serial_of(s, "video/theora");
    const uint32_t vorbis = serial_of(s, "audio/vorbis");
    ASSERT_TRUE(theora && vorbis);

    // Every keyframe is a keypoint: each is further than the interval from the one before.
    std::vector<std::vector<unsigned char>> store;
    bool here = false;
    const std::vector<ogg_packet> packets =
        packets_from(s, 0, static_cast<int>(theora), store, &here);
    std::vector<int64_t> keyframes;
    // The first three packets are headers, so packet i is picture i - 3. Picture 84 gives 84 *
    // 1000 / 5 = 16800 ms.
    for (size_t i = 3; i < packets.size(); ++i)
        if (th_packet_iskeyframe(const_cast<ogg_packet *>(&packets[i])) == 1)
            keyframes.push_back(static_cast<int64_t>(i - 3) * 1000 / 5);
    // 400 s hold 2000 pictures, and the multiples of 84 below that run from 0 to 23 * 84 = 1932.
    ASSERT_EQ(keyframes.size(), 24u);
    const std::vector<keypoint> &video = s.index.at(theora);
    ASSERT_EQ(video.size(), keyframes.size());
    EXPECT_EQ(s.declared.at(theora), static_cast<int64_t>(keyframes.size()));
    for (size_t k = 0; k < video.size(); ++k) EXPECT_EQ(video[k].time, keyframes[k]) << k;

    // Sound keypoints follow each other at about the interval up to the end.
    const std::vector<keypoint> &audio = s.index.at(vorbis);
    ASSERT_FALSE(audio.empty());
    for (size_t k = 1; k < audio.size(); ++k)
        EXPECT_LT(audio[k].time - audio[k - 1].time, interval + 5000) << k;
    // The last sound keypoint must lie after 378500 ms, so an index cut short by a full reserve
    // would fail here.
    EXPECT_GT(audio.back().time, 400000 - interval - 5000);
}

// An interval of 0 leaves no room for keypoints: the empty indexes stay and the file is whole.
TEST_F(SeekIndex, ZeroIntervalGivesEmptyIndexes) {
    const std::string out = *tmp / "zero.ogv";
    const e2e::result r = convert("--seek-index --index-interval 0", out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::validate(out), "");
    const skeleton s = read_skeleton(out);
    // Both index packets must still be there; it is their counts that are 0.
    ASSERT_EQ(s.declared.size(), 2u);
    for (const auto &d : s.declared) EXPECT_EQ(d.second, 0);
    EXPECT_EQ(s.length, static_cast<int64_t>(s.file.size()));
}

}  // namespace
