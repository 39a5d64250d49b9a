// The Kate side of the multiplexer in-process (packets, end packet, index times) and the text that
// input subtitle packets of each codec carry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e.h"
#include "ogg_reader.h"
#include "subtitle_input.h"
#include "theorautils.h"

namespace {

// Drives the multiplexer's Kate functions directly on a temporary Ogg file, then checks the text
// taken from single subtitle packets. SetUp opens the file and prepares one stream with a seek
// index and its headers; a test adds events and an end packet, then calls packets() to finish the
// file and read it back. The index is checked in memory through ks, which stays usable until
// TearDown.
class KateMuxTest : public ::testing::Test {
  protected:
    // Declared before path, which is built from it: members are initialised in this order.
    e2e::scratch dir;
    std::string path = dir / "kate.ogg";
    oggmux_info info{};
    // Points into info.kate_streams and owns nothing; it is invalid once TearDown frees that
    // array.
    oggmux_kate_stream *ks = nullptr;

    void SetUp() override {
        init_info(&info);
        info.outfile = fopen(path.c_str(), "wb");
        ASSERT_TRUE(info.outfile);
        info.with_kate = 1;
        info.with_seek_index = 1;
        oggmux_setup_kate_streams(&info, 1);
        ks = &info.kate_streams[0];
        kate_info_init(&ks->ki);
        // Set after kate_info_init, which initialises the whole structure. The low 32 bits of a
        // granule position then hold the offset from the base time in the upper bits.
        ks->ki.granule_shift = 32;
        oggmux_kate_setup(&info);
        oggmux_kate_headers(&info);
    }
    void TearDown() override {
        oggmux_kate_clear(&info);
        page_queue_free(&ks->pages);
        free(info.kate_streams);
        if (info.outfile) fclose(info.outfile);
    }
    // Writes the stream's queued pages and reads the file back as packets.
    std::vector<oggr::packet> packets() {
        ogg_page og;
        // Queued pages are older than what libogg still holds, so they go first; the flush then
        // forces out the last, partly filled page.
        for (; page_queue_front(ks->pages, &og); page_queue_pop(&ks->pages)) write_page(&info, &og);
        while (ogg_stream_flush(&ks->ko, &og) > 0) write_page(&info, &og);
        fclose(info.outfile);
        // Cleared so that TearDown does not close the file a second time.
        info.outfile = nullptr;
        const auto all = oggr::read_packets(oggr::read_pages(path));
        return all.empty() ? std::vector<oggr::packet>{} : all.begin()->second;
    }
};

// One event refused for starting before the previous one does not take the later events with it;
// an end packet asked for before the last event's start still ends the stream, after it.
TEST_F(KateMuxTest, OutOfOrderEventAndEarlyEndKeepTheStreamWhole) {
    oggmux_add_kate_text(&info, 0, 1.25, 2.0006, "a", 1);
    oggmux_add_kate_text(&info, 0, 3.0, 4.0, "b", 1);
    testing::internal::CaptureStderr();
    // Starts at 2.5, before the 3.0 of "b", so it is refused. The last argument is the text's
    // length in bytes.
    oggmux_add_kate_text(&info, 0, 2.5, 5.0, "early", 5);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to encode kate data packet (2.500000 --> 5.000000, [early]): -4"),
              std::string::npos)
        << err;
    oggmux_add_kate_text(&info, 0, 3.5, 3.75, "c", 1);
    oggmux_add_kate_end_packet(&info, 0, 3.0);
    // Events a, b and c plus the end packet; neither the headers nor the refused event count.
    EXPECT_EQ(info.k_pkg, 4);

    // Index ranges are contiguous: each packet starts where the previous one ended.
    ASSERT_EQ(ks->index.packet_num, 4);
    // Numbers start at 9, after headers 0 to 8. The first event ends at 2.0006 s, so the next
    // range starts at 2001 ms; "c" ends before "b", so starts may fall from 4000 to 3750.
    const std::vector<std::pair<int, int64_t>> want{{9, 1250}, {10, 2001}, {11, 4000}, {12, 3750}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ks->index.packets[i].packet_no, want[i].first) << i;
        EXPECT_EQ(ks->index.packets[i].start_time, want[i].second) << i;
    }
    EXPECT_EQ(ks->index.start_time, 1250);

    const auto ps = packets();
    ASSERT_EQ(ps.size(), 13u);  // 9 headers, 3 events, the end packet
    int64_t last = 0;
    for (size_t i = 0; i < ps.size(); ++i) {
        EXPECT_EQ(ps[i].bos, i == 0) << i;
        EXPECT_EQ(ps[i].eos, i == 12) << i;
        if (ps[i].granulepos == -1)  // not the last packet of its page
            continue;
        // Header packets may only carry granule position 0.
        EXPECT_TRUE(i >= 9 || ps[i].granulepos == 0) << i;
        EXPECT_GE(ps[i].granulepos, last) << i;
        last = ps[i].granulepos;
    }
    const double end = kate_granule_time(&ks->ki, ps[12].granulepos);
    // The end was asked for at 3.0, but "c" starts at 3.5, and granule positions must not go back.
    EXPECT_GE(end, 3.5);
    EXPECT_EQ(ks->index.end_time, static_cast<int64_t>(std::floor(end * 1000 + 0.5)));
}

TEST_F(KateMuxTest, StreamWithoutEventsEndsAtTheGivenTime) {
    oggmux_add_kate_end_packet(&info, 0, 7.0);
    const auto ps = packets();
    // Nine headers and the end packet, which alone supplies the one index entry.
    ASSERT_EQ(ps.size(), 10u);
    EXPECT_TRUE(ps.back().eos);
    EXPECT_DOUBLE_EQ(kate_granule_time(&ks->ki, ps.back().granulepos), 7.0);
    ASSERT_EQ(ks->index.packet_num, 1);
    EXPECT_EQ(ks->index.packets[0].start_time, 7000);
}

// One input packet with the text and duration expected from it. has_text false means a negative
// length, not an empty text.
struct text_case {
    const char *name;
    AVCodecID id;
    std::string packet;
    double start;
    float duration;
    bool has_text;
    std::string text;
    float duration_out;
};

TEST(SubtitlePacketText, EachCodecYieldsItsText) {
    // Literals starting with a NUL byte need the explicit length, or the string would be empty.
    // The prefix 00 05 keeps five bytes, "Hello". The legacy line's own times, 1 s to 2 s, replace
    // the given duration of 9.
    const std::vector<text_case> cases{
        {"mov text cut to its prefix", AV_CODEC_ID_MOV_TEXT,
         std::string("\x00\x05", 2) + "Hello world and more", 0, 2, true, "Hello", 2},
        {"mov text prefix 0", AV_CODEC_ID_MOV_TEXT, std::string("\x00\x00", 2) + "abc", 0, 2, false,
         "", 2},
        {"mov text of one byte", AV_CODEC_ID_MOV_TEXT, "x", 0, 2, false, "", 2},
        {"subrip CR LF", AV_CODEC_ID_SUBRIP, "Hello <i>w</i>\r\nsecond\r\n", 0, 2, true,
         "Hello <i>w</i>\nsecond\n", 2},
        {"plain text", AV_CODEC_ID_TEXT, "plain", 0, 2, true, "plain", 2},
        {"webvtt", AV_CODEC_ID_WEBVTT, "a\nb", 0, 2, true, "a\nb", 2},
        {"ass fields", AV_CODEC_ID_ASS, "0,0,Default,,0,0,0,,Hello\\Nworld", 1.0, 2.5, true,
         "Hello\nworld", 2.5f},
        {"ass fields, centisecond times", AV_CODEC_ID_ASS, "3,0,Default,,0,0,0,,x", 0.999, 1.234f,
         true, "x", 1.23f},
        {"legacy dialogue line", AV_CODEC_ID_SSA,
         "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\i1}Hi{\\i0}\\hthere", 5.0, 9, true,
         "Hi there", 1.0f},
        {"ass without fields", AV_CODEC_ID_ASS, "no commas", 0, 4, true, "no commas", 2.0f},
    };
    // Shared by all cases, so later calls meet the storage that earlier ones left; freed once
    // after the loop.
    subtitle_text_buffer buf{nullptr, 0};
    for (const auto &c : cases) {
        // A copy, since the call may change the duration through the pointer.
        float duration = c.duration;
        const char *text = nullptr;
        const int len = subtitle_packet_text(
            c.id, reinterpret_cast<const uint8_t *>(c.packet.data()),
            static_cast<int>(c.packet.size()), c.start, &duration, &buf, &text);
        EXPECT_EQ(len >= 0, c.has_text) << c.name;
        // A negative length turned into a string size would be huge, so the text is built only
        // when there is one.
        if (len >= 0 && c.has_text) {
            EXPECT_EQ(std::string(text, len), c.text) << c.name;
        }
        // Checked without text too: the refused packets leave the duration at 2.
        EXPECT_FLOAT_EQ(duration, c.duration_out) << c.name;
    }
    free(buf.data);
}

}  // namespace
