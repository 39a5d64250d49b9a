// SPDX-License-Identifier: GPL-2.0-or-later
// The Kate side of the multiplexer in-process (packets, end packet, index times) and the text that
// input subtitle packets of each codec carry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e.h"
#include "ogg_reader.h"
#include "input/subtitle_input.h"
#include "encode/encoders.h"

namespace {

// Fixture for a mux run with a single Kate stream and no sound or pictures. SetUp takes the stream
// as far as its header packets. A test then adds events and the end packet, and calls packets()
// last, because that call drains the stream and closes the file.
class KateMuxTest : public ::testing::Test {
  protected:
    e2e::scratch dir;
    std::string path = dir / "kate.ogg";
    oggmux_info info{};
    // Borrowed pointer into info.kate_streams, valid from SetUp until TearDown frees that array.
    oggmux_kate_stream *ks = nullptr;

    void SetUp() override {
        init_info(&info);
        info.outfile = fopen(path.c_str(), "wb");
        ASSERT_TRUE(info.outfile);
        // Both flags and outfile are in place before the setup calls, which work from info. The
        // tests read ks->index as well as the file.
        info.with_kate = 1;
        info.with_seek_index = 1;
        oggmux_setup_kate_streams(&info, 1);
        ks = &info.kate_streams[0];
        kate_info_init(&ks->ki);
        // Splits the granule position in half: the upper 32 bits hold the base time and the lower
        // 32 the offset from it.
        ks->ki.granule_shift = 32;
        oggmux_kate_setup(&info);
        oggmux_kate_headers(&info);
    }
    void TearDown() override {
        oggmux_kate_clear(&info);
        // The page queue lives inside the array freed on the next line, so it has to go first.
        page_queue_free(&ks->pages);
        free(info.kate_streams);
        // packets() leaves outfile null once it has closed the file, which prevents a second close
        // here.
        if (info.outfile) fclose(info.outfile);
    }
    // Writes the stream's queued pages and reads the file back as packets.
    std::vector<oggr::packet> packets() {
        ogg_page og;
        // Queued pages left the stream before anything ks->ko still holds, so they are written
        // first to keep page order.
        for (; page_queue_front(ks->pages, &og); page_queue_pop(&ks->pages)) write_page(&info, &og);
        while (ogg_stream_flush(&ks->ko, &og) > 0) write_page(&info, &og);
        // Closing pushes stdio's buffered bytes to disk before the file is read back by its path.
        fclose(info.outfile);
        info.outfile = nullptr;
        const auto all = oggr::read_packets(oggr::read_pages(path));
        // The map is keyed by serial number and this file has one stream, so the first entry is
        // that stream. An empty map has no first entry to read.
        return all.empty() ? std::vector<oggr::packet>{} : all.begin()->second;
    }
};

// One event refused for starting before the previous one does not take the later events with it;
// an end packet asked for before the last event's start still ends the stream, after it.
TEST_F(KateMuxTest, OutOfOrderEventAndEarlyEndKeepTheStreamWhole) {
    oggmux_add_kate_text(&info, 0, 1.25, 2.0006, "a", 1);
    oggmux_add_kate_text(&info, 0, 3.0, 4.0, "b", 1);
    // Capturing around this one call ties the message to the refused event, which starts at 2.5
    // after one that started at 3.0.
    testing::internal::CaptureStderr();
    oggmux_add_kate_text(&info, 0, 2.5, 5.0, "early", 5);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to encode kate data packet (2.500000 --> 5.000000, [early]): -4"),
              std::string::npos)
        << err;
    // Accepted because only start times must be in order: 3.5 follows 3.0, although this event
    // ends at 3.75, before "b" does at 4.0.
    oggmux_add_kate_text(&info, 0, 3.5, 3.75, "c", 1);
    oggmux_add_kate_end_packet(&info, 0, 3.0);
    // Counts the three accepted events and the end packet, but neither the refused event nor the
    // headers.
    EXPECT_EQ(info.k_pkg, 4);

    // Index ranges are contiguous: each packet starts where the previous one ended.
    ASSERT_EQ(ks->index.packet_num, 4);
    // Pairs of packet number and start in milliseconds. Numbers begin at 9 because the headers
    // take 0 to 8. The first start is the event's own, 1.25 s; the others are the end of the event
    // before. 2.0006 s gives 2001, so times are rounded, as cutting off would give 2000. The last
    // start is below the one before it because "c" ends before "b".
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
        // Header packets, those before index 9, must stay at granule position 0.
        EXPECT_TRUE(i >= 9 || ps[i].granulepos == 0) << i;
        EXPECT_GE(ps[i].granulepos, last) << i;
        last = ps[i].granulepos;
    }
    // The end was asked for at 3.0, but the last event starts at 3.5, so the final granule
    // position must not be earlier than that. The index holds the same time rounded to
    // milliseconds.
    const double end = kate_granule_time(&ks->ki, ps[12].granulepos);
    EXPECT_GE(end, 3.5);
    EXPECT_EQ(ks->index.end_time, static_cast<int64_t>(std::floor(end * 1000 + 0.5)));
}

TEST_F(KateMuxTest, StreamWithoutEventsEndsAtTheGivenTime) {
    oggmux_add_kate_end_packet(&info, 0, 7.0);
    const auto ps = packets();
    ASSERT_EQ(ps.size(), 10u);
    EXPECT_TRUE(ps.back().eos);
    // Compared exactly: 7 s has to survive the conversion to a granule position and back
    // unchanged.
    EXPECT_DOUBLE_EQ(kate_granule_time(&ks->ki, ps.back().granulepos), 7.0);
    ASSERT_EQ(ks->index.packet_num, 1);
    // With no earlier event whose end could be used, the entry of the end packet starts at its own
    // time.
    EXPECT_EQ(ks->index.packets[0].start_time, 7000);
}

struct text_case {
    const char *name;
    AVCodecID id;
    // A std::string with an explicit length, since MOV text packets contain zero bytes that would
    // end a C string.
    std::string packet;
    double start;
    // Duration handed in, in seconds; the call may replace it with the value in duration_out.
    float duration;
    // False where the call must return a negative length, as for a MOV text prefix of 0 or a
    // packet too short for the two-byte prefix.
    bool has_text;
    std::string text;
    float duration_out;
};

TEST(SubtitlePacketText, EachCodecYieldsItsText) {
    // The MOV prefix 00 05 keeps five bytes, "Hello". ASS text begins after the eighth comma, and
    // a packet without commas is text as a whole. The legacy line carries its own times, so 1.00
    // to 2.00 gives 1 s in place of the 9 s passed in.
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
    // One buffer serves all cases and is freed once after the loop, so a wrong length could also
    // expose bytes of an earlier case.
    subtitle_text_buffer buf{nullptr, 0};
    for (const auto &c : cases) {
        float duration = c.duration;
        const char *text = nullptr;
        const int len = subtitle_packet_text(
            c.id, reinterpret_cast<const uint8_t *>(c.packet.data()),
            static_cast<int>(c.packet.size()), c.start, &duration, &buf, &text);
        EXPECT_EQ(len >= 0, c.has_text) << c.name;
        // A negative length must not reach the std::string constructor, where it would turn into a
        // huge size.
        if (len >= 0 && c.has_text) {
            EXPECT_EQ(std::string(text, len), c.text) << c.name;
        }
        EXPECT_FLOAT_EQ(duration, c.duration_out) << c.name;
    }
    free(buf.data);
}

}  // namespace

namespace {

// Styling that Kate readers render becomes Kate simple markup, the same from SubRip tags and
// ASS overrides; text without it keeps its bytes and goes unmarked.
TEST(SubtitlePacketText, StylingBecomesKateMarkup) {
    // Escaping depends on the result: "&" stays as it is in unmarked text but becomes "&amp;" once
    // any markup is produced. WebVTT references are decoded first, so "&lt;" becomes "<" and is
    // escaped again only beside markup. Short colours double their digits, #0f0 to #00ff00, and
    // ASS colours are in blue, green, red order, so &HFF0000& gives #0000ff. Misnested tags are
    // closed and reopened, and open ones are closed at the end.
    const struct {
        const char *name;
        AVCodecID id;
        std::string packet;
        std::string text;
        bool markup;
    } cases[] = {
        {"srt plain with < and &", AV_CODEC_ID_SUBRIP, "Tom & Jerry <3", "Tom & Jerry <3", false},
        {"srt italic kept as it is", AV_CODEC_ID_SUBRIP, "Hello <i>world</i>\r\nnext",
         "Hello <i>world</i>\nnext", true},
        {"srt tags in capitals", AV_CODEC_ID_SUBRIP, "<I>x</I> <B>y</B>", "<i>x</i> <b>y</b>",
         true},
        {"srt escapes beside tags", AV_CODEC_ID_SUBRIP, "<b>b</b> & <u>u</u> a < b > c, a<b",
         "<b>b</b> &amp; <u>u</u> a &lt; b &gt; c, a&lt;b", true},
        {"srt named colour", AV_CODEC_ID_SUBRIP,
         "<font color=\"red\">r</font> <font color=green>g</font>",
         "<span foreground=\"#ff0000\">r</span> <span foreground=\"#008000\">g</span>", true},
        {"srt hex colours", AV_CODEC_ID_SUBRIP,
         "<font color='#0f0'>a</font><font size=\"3\" color=\"#1A2b3C\">b</font>",
         "<span foreground=\"#00ff00\">a</span><span foreground=\"#1a2b3c\">b</span>", true},
        {"srt unknown colour keeps the other tags", AV_CODEC_ID_SUBRIP,
         "<font color=\"#12345G\">x</font> <i>y</i>", "x <i>y</i>", true},
        {"srt font face only: tags go, no markup", AV_CODEC_ID_SUBRIP,
         "<font face=\"Arial\">a & b</font>", "a & b", false},
        {"srt misnested", AV_CODEC_ID_SUBRIP, "<i><b>x</i>y</b>", "<i><b>x</b></i><b>y</b>", true},
        {"srt unclosed", AV_CODEC_ID_SUBRIP, "<i>x\ny", "<i>x\ny</i>", true},
        {"srt unknown tags only", AV_CODEC_ID_SUBRIP, "<x>hi</x> {\\an8}", "<x>hi</x> {\\an8}",
         false},
        {"srt unknown tag beside a known one", AV_CODEC_ID_SUBRIP, "<x><i>hi</i></x>",
         "&lt;x&gt;<i>hi</i>&lt;/x&gt;", true},
        {"srt stray close", AV_CODEC_ID_SUBRIP, "</i>x", "x", false},
        {"vtt voice and references", AV_CODEC_ID_WEBVTT, "<v Bob>Hi &amp; bye&nbsp;!",
         "Hi & bye\xC2\xA0!", false},
        {"vtt class, italic, timestamp", AV_CODEC_ID_WEBVTT,
         "<c.yellow><i>x</i></c> <00:00:01.000>&lt;3 & more", "<i>x</i> &lt;3 &amp; more", true},
        {"vtt plain", AV_CODEC_ID_WEBVTT, "a\nb", "a\nb", false},
        {"ass italic", AV_CODEC_ID_ASS, "0,0,Default,,0,0,0,,{\\i1}Hi{\\i0}\\hthere",
         "<i>Hi</i> there", true},
        {"ass bold, underline, colour, escapes", AV_CODEC_ID_ASS,
         "0,0,Default,,0,0,0,,{\\b1}B{\\b0} {\\u1}U{\\u0} {\\c&H0000FF&}red{\\c} 1<2 & 3",
         "<b>B</b> <u>U</u> <span foreground=\"#ff0000\">red</span> 1&lt;2 &amp; 3", true},
        {"ass weight and primary colour", AV_CODEC_ID_ASS,
         "0,0,Default,,0,0,0,,{\\b700\\1c&HFF0000&}blue{\\r} plain",
         "<b><span foreground=\"#0000ff\">blue</span></b> plain", true},
        {"ass overrides without an equivalent", AV_CODEC_ID_ASS,
         "0,0,Default,,0,0,0,,{\\pos(10,10)\\clip(1,2,3,4)\\be1\\bord2\\shad1\\fs20}Bye <3",
         "Bye <3", false},
        {"ass italic to the end, line break", AV_CODEC_ID_ASS, "0,0,Default,,0,0,0,,{\\i1}x\\N<y>",
         "<i>x\n&lt;y&gt;</i>", true},
        {"ass override in an animation only", AV_CODEC_ID_ASS,
         "0,0,Default,,0,0,0,,{\\t(0,500,\\i1)}x", "x", false},
    };
    subtitle_text_buffer buf{nullptr, 0};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        float duration = 2;
        const char *text = nullptr;
        // Starts as the opposite of the expected value, so a call that never sets it fails the
        // case.
        bool markup = !c.markup;
        // Unlike subtitle_packet_text, which drops the ASS italic override and gives "Hi there",
        // this call turns it into tags and reports whether the text is markup.
        const int len = subtitle_packet_event_text(
            c.id, reinterpret_cast<const uint8_t *>(c.packet.data()),
            static_cast<int>(c.packet.size()), 1.0, &duration, &buf, &text, &markup);
        ASSERT_GE(len, 0);
        EXPECT_EQ(std::string(text, len), c.text);
        EXPECT_EQ(markup, c.markup);
    }
    free(buf.data);
}

}  // namespace
