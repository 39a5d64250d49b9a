// SPDX-License-Identifier: GPL-2.0-or-later
// The page layout of whole conversions: each stream's pages stay within a second of its time and
// go out in time order with the other streams' pages, so that a reader that streams holds little
// of one stream to reach the time of another; subtitle events go out ahead of the sound and
// pictures of their time; and none of it depends on the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e2e.h"
#include "ogg_reader.h"
#include "ogg/theorautils.h"

namespace {

using e2e::q;

// A data page of a file: its place in the file, its stream and the time its granule gives.
struct timed_page {
    size_t index;
    int serial;
    oggr::stream_clock::codec kind;
    double time;
};

std::vector<timed_page> timed_pages(const std::vector<oggr::page> &pages,
                                    const std::map<int, oggr::stream_clock> &clocks) {
    std::vector<timed_page> out;
    for (size_t i = 0; i < pages.size(); ++i) {
        const auto c = clocks.find(pages[i].serial);
        if (c == clocks.end() || c->second.kind == oggr::stream_clock::other ||
            pages[i].granulepos <= 0)
            continue;
        out.push_back({i, pages[i].serial, c->second.kind, c->second.seconds(pages[i].granulepos)});
    }
    return out;
}

const char *name(oggr::stream_clock::codec kind) {
    return kind == oggr::stream_clock::theora   ? "theora"
           : kind == oggr::stream_clock::vorbis ? "vorbis"
                                                : "kate";
}

// What breaks the layout: an audio or video page more than a second of its stream's time after
// the stream's previous page, or one written after a page of the other stream that is later.
std::string layout_faults(const std::string &path) {
    const auto pages = oggr::read_pages(path);
    const auto timed = timed_pages(pages, oggr::stream_clocks(pages));
    std::string faults;
    std::map<int, double> previous;
    double latest = 0;
    int audio = 0, video = 0;
    for (const timed_page &p : timed) {
        if (p.kind == oggr::stream_clock::kate) continue;
        (p.kind == oggr::stream_clock::vorbis ? audio : video)++;
        const auto prev = previous.find(p.serial);
        if (prev != previous.end() && p.time - prev->second > 1.0 + 1e-9)
            faults += std::string(name(p.kind)) + " page " + std::to_string(p.index) + " spans " +
                      std::to_string(prev->second) + " to " + std::to_string(p.time) + "\n";
        if (p.time < latest - 1e-9)
            faults += std::string(name(p.kind)) + " page " + std::to_string(p.index) + " at " +
                      std::to_string(p.time) + " after a page at " + std::to_string(latest) + "\n";
        previous[p.serial] = p.time;
        latest = std::max(latest, p.time);
    }
    if (audio < 4 || video < 4) faults += "too few pages to judge\n";
    return faults;
}

// A queue that never empties (one stream runs ahead of another for the whole run) hands its pages
// back in order and reuses its buffer instead of growing without end.
TEST(PageQueue, KeepsOrderAndStaysBoundedWhileNeverEmpty) {
    ogg_stream_state os;
    ogg_stream_init(&os, 1);
    page_queue q{};
    std::vector<std::vector<unsigned char>> pushed;
    std::vector<unsigned char> data(3000);
    size_t popped = 0, live = 0, most_live = 0;
    for (int n = 0; n < 400; ++n) {
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(n + i);
        ogg_packet op{};
        op.packet = data.data();
        op.bytes = 100 + (n * 797) % 2900;  // pages of many sizes
        op.packetno = n;
        op.granulepos = n;
        ogg_stream_packetin(&os, &op);
        ogg_page og;
        while (ogg_stream_flush(&os, &og) > 0) {
            page_queue_push(&q, og);
            pushed.emplace_back(og.header, og.header + og.header_len);
            pushed.back().insert(pushed.back().end(), og.body, og.body + og.body_len);
            live += pushed.back().size();
        }
        most_live = std::max(most_live, live);
        // Once twenty pages wait, one goes out for each that comes in: never empty.
        if (pushed.size() - popped > 20) {
            ASSERT_TRUE(page_queue_front(q, &og));
            const std::vector<unsigned char> front(og.header,
                                                   og.header + og.header_len + og.body_len);
            ASSERT_TRUE(front == pushed[popped]) << "page " << popped;
            live -= front.size();
            page_queue_pop(&q);
            ++popped;
        }
    }
    for (ogg_page og; page_queue_front(q, &og); page_queue_pop(&q), ++popped) {
        const std::vector<unsigned char> front(og.header, og.header + og.header_len + og.body_len);
        ASSERT_TRUE(front == pushed[popped]) << "page " << popped;
    }
    EXPECT_EQ(popped, pushed.size());
    EXPECT_LE(q.capacity, 4 * most_live);
    page_queue_free(&q);
    ogg_stream_clear(&os);
}

class PageLayout : public ::testing::Test {
  protected:
    static e2e::scratch *tmp;

    static void SetUpTestSuite() {
        tmp = new e2e::scratch;
        const std::string sound = "-f lavfi -i sine=sample_rate=48000:duration=5 ";
        ASSERT_TRUE(e2e::make_media("-f lavfi -i testsrc2=size=1280x720:rate=30:duration=5 " +
                                        sound + "-c:v mpeg4 -q:v 2 -c:a pcm_s16le",
                                    *tmp / "720p.mkv"));
        ASSERT_TRUE(e2e::make_media("-f lavfi -i testsrc2=size=640x360:rate=30:duration=5 " +
                                        sound + "-c:v mpeg4 -q:v 2 -c:a pcm_s16le",
                                    *tmp / "360p.mkv"));
    }
    static void TearDownTestSuite() { delete tmp; }

    static e2e::result convert(const std::string &in, const std::string &args,
                               const std::string &out) {
        return e2e::run(q(e2e::ogvmill()) + " " + q(*tmp / in) + " " + args + " -o " + q(out));
    }
};
e2e::scratch *PageLayout::tmp;

TEST(PacketQueue, KeepsOrderAndStaysBoundedWhileNeverEmpty) {
    packet_queue q{};
    std::vector<std::vector<unsigned char>> pushed;
    std::vector<unsigned char> data(3000);
    size_t popped = 0, live = 0, most_live = 0;
    auto check_front = [&](size_t n) {
        ogg_packet op;
        const held_packet *h = packet_queue_front(q, &op);
        ASSERT_NE(h, nullptr);
        const std::vector<unsigned char> front(op.packet, op.packet + op.bytes);
        ASSERT_TRUE(front == pushed[n]) << "packet " << n;
        EXPECT_EQ(op.granulepos, static_cast<int64_t>(n) * 1024);
        EXPECT_EQ(op.packetno, static_cast<int64_t>(n) + 3);
        EXPECT_EQ(op.e_o_s, n % 7 == 0);
        EXPECT_EQ(h->block, n % 2 ? 256 : 2048);
        live -= front.size();
        packet_queue_pop(&q);
    };
    for (size_t n = 0; n < 2000; ++n) {
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(n * 3 + i);
        ogg_packet op{};
        op.packet = data.data();
        op.bytes = static_cast<long>((n * 797) % 3000);  // empty ones among them
        op.granulepos = static_cast<int64_t>(n) * 1024;
        op.packetno = static_cast<int64_t>(n) + 3;
        op.e_o_s = n % 7 == 0;
        packet_queue_push(&q, op, n % 2 ? 256 : 2048);
        pushed.emplace_back(data.begin(), data.begin() + op.bytes);
        live += pushed.back().size();
        most_live = std::max(most_live, live);
        // Once thirty packets wait, one goes out for each that comes in: never empty.
        if (pushed.size() - popped > 30) check_front(popped++);
    }
    while (popped < pushed.size()) check_front(popped++);
    ogg_packet op;
    EXPECT_EQ(packet_queue_front(q, &op), nullptr);
    EXPECT_LE(q.capacity, 4 * most_live);
    EXPECT_LE(q.slots, 4 * 31u);
    packet_queue_free(&q);
}

// The pictures of a 720p clip are encoded on several cores and enter the stream segment by
// segment, well after the sound and subtitles of their time, and sooner or later as the workers
// finish: the sound must not pile up on long pages, nor the order depend on the workers.
TEST_F(PageLayout, PagesSpanASecondAtMostAndKeepTimeOrderWhateverTheThreads) {
    const std::string all = *tmp / "all.ogv", one = *tmp / "one.ogv", two = *tmp / "two.ogv";
    const std::string srt = *tmp / "layout.srt";
    std::ofstream(srt) << "1\n00:00:00,700 --> 00:00:01,500\none\n\n"
                          "2\n00:00:02,200 --> 00:00:04,000\ntwo\n";
    const std::string subs = "--subtitles " + q(srt) + " ";
    const e2e::result r = convert("720p.mkv", subs, all);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::validate(all), "");
    EXPECT_EQ(e2e::decode_errors(all), "");
    EXPECT_EQ(layout_faults(all), "");

    ASSERT_EQ(convert("720p.mkv", subs + "--threads 1", one).status, 0);
    ASSERT_EQ(convert("720p.mkv", subs + "--threads 2", two).status, 0);
    const std::string bytes = oggr::without_serials(all);
    EXPECT_TRUE(oggr::without_serials(one) == bytes);
    EXPECT_TRUE(oggr::without_serials(two) == bytes);
}

// Events that reach the multiplexer together (the pictures of a segment arrive at once) still go
// out each ahead of the sound and pictures a second after its start.
TEST_F(PageLayout, SubtitleEventsGoOutAheadOfTheSoundAndPicturesOfTheirTime) {
    const std::string srt = *tmp / "events.srt", out = *tmp / "subs.ogv";
    const std::vector<double> starts{0.5, 2.5, 2.6, 4.0};
    std::ofstream(srt) << "1\n00:00:00,500 --> 00:00:01,500\none\n\n"
                          "2\n00:00:02,500 --> 00:00:03,200\ntwo\n\n"
                          "3\n00:00:02,600 --> 00:00:03,000\nthree\n\n"
                          "4\n00:00:04,000 --> 00:00:04,800\nfour\n";
    const e2e::result r =
        convert("360p.mkv", "--subtitles " + q(srt) + " --subtitles-language en", out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::validate(out), "");
    EXPECT_EQ(e2e::decode_errors(out), "");
    EXPECT_EQ(layout_faults(out), "");

    // The page on which each event's packet ends.
    const auto pages = oggr::read_pages(out);
    const auto clocks = oggr::stream_clocks(pages);
    std::vector<size_t> event_page;
    int packets = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
        const auto c = clocks.find(pages[i].serial);
        if (c == clocks.end() || c->second.kind != oggr::stream_clock::kate) continue;
        for (int s = 0; s < pages[i].bytes[26]; ++s)
            if (pages[i].bytes[27 + s] < 255 && packets++ >= c->second.headers)
                event_page.push_back(i);
    }
    ASSERT_EQ(event_page.size(), starts.size() + 1);  // the events and the end packet
    for (const timed_page &p : timed_pages(pages, clocks)) {
        if (p.kind == oggr::stream_clock::kate) continue;
        for (size_t e = 0; e < starts.size(); ++e) {
            if (p.time >= starts[e] + 1.0) {
                EXPECT_GT(p.index, event_page[e]) << name(p.kind) << " page at " << p.time
                                                  << " before the event of " << starts[e] << " s";
            }
        }
    }
}

// The most bytes of other streams' pages between two audio pages of a file.
size_t most_bytes_between_audio_pages(const std::string &path) {
    const auto pages = oggr::read_pages(path);
    const auto clocks = oggr::stream_clocks(pages);
    size_t most = 0, since = 0;
    for (const oggr::page &p : pages) {
        const auto c = clocks.find(p.serial);
        if (c != clocks.end() && c->second.kind == oggr::stream_clock::vorbis) {
            most = std::max(most, since);
            since = 0;
        } else {
            since += p.bytes.size();
        }
    }
    return most;
}

// At some 250 Mbit/s (noise at -v 10) a second of pictures is 30 MB, three times what GStreamer's
// queues hold before the sound of that second must arrive: the sound goes out on pages often
// enough that some 1 MB lies between two of them, and playbin plays the file to its end. The
// extra pages must not depend on the thread count either.
TEST_F(PageLayout, SoundPagesComeOftenEnoughAtAnyBitrate) {
    struct clip {
        const char *size;
        bool play;  // through playbin; the smaller clip checks the threads
    };
    for (const clip c : {clip{"1280x720", true}, clip{"640x360", false}}) {
        SCOPED_TRACE(c.size);
        const std::string in = *tmp / "noise.mkv", out = *tmp / "noise.ogv";
        ASSERT_TRUE(e2e::make_media(std::string("-f lavfi -i testsrc2=size=") + c.size +
                                        ":rate=25:duration=2,noise=alls=100:allf=t -f lavfi -i "
                                        "sine=duration=2 -c:v mpeg4 -q:v 2 -c:a pcm_s16le",
                                    in));
        const e2e::result r = e2e::run(q(e2e::ogvmill()) + " -v 10 " + q(in) + " -o " + q(out));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(e2e::validate(out), "");
        EXPECT_EQ(layout_faults(out), "");
        EXPECT_LT(most_bytes_between_audio_pages(out), 3000000u);
        if (c.play) {
            const e2e::result g = e2e::run("timeout 60 gst-launch-1.0 -q playbin uri=file://" +
                                           q(out) + " video-sink=fakesink audio-sink=fakesink");
            EXPECT_EQ(g.status, 0) << "playbin did not reach the end: " << g.out << g.err;
        } else {
            const std::string one = *tmp / "noise1.ogv";
            ASSERT_EQ(e2e::run(q(e2e::ogvmill()) + " -v 10 --threads 1 " + q(in) + " -o " + q(one))
                          .status,
                      0);
            EXPECT_TRUE(oggr::without_serials(one) == oggr::without_serials(out));
        }
    }
}

}  // namespace
