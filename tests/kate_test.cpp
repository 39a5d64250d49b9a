// SPDX-License-Identifier: GPL-2.0-or-later
// Subtitles end to end: SubRip files and text subtitle tracks of the input come out as Kate
// streams that libkate's own decoder reads back, event by event.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <kate/kate.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "ogg_reader.h"

namespace {

using e2e::q;

struct event {
    double start, end;
    std::string text;
    bool markup = false;  // the event is marked as Kate simple markup
};

// One Kate stream of a file as libkate decodes it.
struct kate_stream {
    int serial = 0;
    std::string language, category;
    unsigned gps_num = 0, gps_den = 0;
    std::vector<std::string> comments;
    std::vector<event> events;
    bool decoded_end = false;  // the decoder saw the end-of-stream packet
    bool eos_page = false;     // the stream's last page carries the end-of-stream flag
    double end_time = -1;      // libkate's time of the last granule position
    int64_t first_data_page = -1;
};

bool is_kate(const std::vector<oggr::packet> &packets) {
    return !packets.empty() && packets[0].data.size() >= 8 &&
           memcmp(packets[0].data.data(), "\x80kate\0\0\0", 8) == 0;
}

std::vector<kate_stream> read_kate(const std::string &path) {
    const auto pages = oggr::read_pages(path);
    std::vector<kate_stream> out;
    for (const auto &entry : oggr::read_packets(pages)) {
        if (!is_kate(entry.second)) continue;
        kate_stream ks;
        ks.serial = entry.first;
        kate_info ki;
        kate_comment kc;
        kate_info_init(&ki);
        kate_comment_init(&kc);
        size_t i = 0;
        for (; i < entry.second.size(); ++i) {
            kate_packet kp;
            kate_packet_wrap(&kp, entry.second[i].data.size(),
                             const_cast<unsigned char *>(entry.second[i].data.data()));
            const int r = kate_decode_headerin(&ki, &kc, &kp);
            if (r < 0) break;
            if (r > 0) {
                ++i;
                break;
            }
        }
        ks.language = ki.language ? ki.language : "";
        ks.category = ki.category ? ki.category : "";
        ks.gps_num = ki.gps_numerator;
        ks.gps_den = ki.gps_denominator;
        for (int c = 0; c < kc.comments; ++c)
            ks.comments.emplace_back(kc.user_comments[c], kc.comment_lengths[c]);
        kate_state k;
        if (kate_decode_init(&k, &ki) == 0) {
            for (; i < entry.second.size(); ++i) {
                kate_packet kp;
                kate_packet_wrap(&kp, entry.second[i].data.size(),
                                 const_cast<unsigned char *>(entry.second[i].data.data()));
                const int r = kate_decode_packetin(&k, &kp);
                if (r < 0) break;
                if (r > 0) ks.decoded_end = true;
                const kate_event *ev = nullptr;
                if (kate_decode_eventout(&k, &ev) == 0 && ev)
                    ks.events.push_back({ev->start_time, ev->end_time,
                                         std::string(ev->text ? ev->text : "", ev->len),
                                         ev->text_markup_type == kate_markup_simple});
            }
            kate_clear(&k);
        }
        for (const auto &p : pages)
            if (p.serial == ks.serial && p.granulepos > 0)
                ks.end_time = kate_granule_time(&ki, p.granulepos);
        kate_info_clear(&ki);
        kate_comment_clear(&kc);
        for (const auto &p : pages)
            if (p.serial == ks.serial) ks.eos_page = p.eos;
        out.push_back(ks);
    }
    // read_packets orders by serial; the file order of the BOS pages is the stream order.
    std::vector<kate_stream> ordered;
    for (const auto &p : pages)
        if (p.bos)
            for (const auto &ks : out)
                if (ks.serial == p.serial) ordered.push_back(ks);
    return ordered;
}

struct keypoint {
    int64_t offset;
    double time;  // seconds
};

uint64_t le(const unsigned char *p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// The keypoints of the Skeleton index of each stream, by serial number.
std::map<int, std::vector<keypoint>> read_indexes(const std::vector<oggr::page> &pages) {
    std::map<int, std::vector<keypoint>> out;
    for (const auto &entry : oggr::read_packets(pages)) {
        const auto &ps = entry.second;
        if (ps.empty() || ps[0].data.size() < 8 || memcmp(ps[0].data.data(), "fishead", 8) != 0)
            continue;
        for (const auto &pk : ps) {
            const unsigned char *p = pk.data.data(), *end = p + pk.data.size();
            if (pk.data.size() < 26 || memcmp(p, "index", 6) != 0) continue;
            const int serial = static_cast<int>(le(p + 6, 4));
            const int64_t n = static_cast<int64_t>(le(p + 10, 8));
            const double den = static_cast<double>(le(p + 18, 8));
            auto &list = out[serial];
            int64_t offset = 0, time = 0;
            const unsigned char *at = p + 26;
            auto vl = [&]() {
                int64_t v = 0;
                for (int shift = 0; at < end; shift += 7) {
                    const unsigned char b = *at++;
                    v |= static_cast<int64_t>(b & 0x7f) << shift;
                    if (b & 0x80) break;
                }
                return v;
            };
            for (int64_t i = 0; i < n && at < end; ++i) {
                offset += vl();
                time += vl();
                list.push_back({offset, den > 0 ? time / den : -1});
            }
        }
    }
    return out;
}

// Every keypoint of the stream's index leads to a page of that stream on which a packet begins,
// in time order, no later than the stream's last event or end.
void expect_valid_kate_index(const std::string &path, const kate_stream &ks) {
    const auto pages = oggr::read_pages(path);
    const auto indexes = read_indexes(pages);
    const auto it = indexes.find(ks.serial);
    ASSERT_NE(it, indexes.end()) << "no index for Kate stream " << ks.serial;
    ASSERT_FALSE(it->second.empty());
    double last_time = -1, limit = 0;
    for (const auto &e : ks.events) limit = std::max(limit, e.end);
    for (const keypoint &k : it->second) {
        bool found = false;
        for (const auto &p : pages)
            if (p.offset == k.offset) {
                found = p.serial == ks.serial && !p.continued;
                break;
            }
        EXPECT_TRUE(found) << "keypoint at " << k.offset;
        EXPECT_GE(k.time, last_time);
        last_time = k.time;
    }
    if (!ks.events.empty()) {
        EXPECT_LE(it->second.front().time, ks.events.front().start + 0.001);
        EXPECT_LE(last_time, limit + 0.001);
    }
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

const char *const SRT =
    "1\n00:00:00,500 --> 00:00:01,250\nHello <i>world</i>\nsecond line\n\n"
    "2\n00:00:02,000 --> 00:00:03,000\nZweite Zeile \xc3\xa4\xc3\xb6\xc3\xbc\n\n"
    "3\n00:00:03,500 --> 00:00:04,000\nThird\n\n";

const char *const ASS =
    "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
    "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
    "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
    "Style: Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,"
    "1,2,2,2,10,10,10,1\n\n[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:01.00,0:00:03.50,Default,,0,0,0,,{\\i1}Hi{\\i0}\\hthere, friend\\Nnext\n"
    "Dialogue: 0,0:00:04.00,0:00:04.50,Default,,0,0,0,,{\\pos(10,10)}Bye\n";

// Tiny clips: 64x48 video at 10 frames per second and 8 kHz mono sound.
const std::string AV =
    "-f lavfi -i testsrc=size=64x48:rate=10:duration=5 -f lavfi -i "
    "sine=duration=5:sample_rate=8000 ";

class KateTest : public ::testing::Test {
  protected:
    e2e::scratch dir;
    e2e::result convert(const std::string &args, const std::string &out) {
        return e2e::run(e2e::ogvmill() + " " + args + " -o " + q(out));
    }
    // The checks every output of these tests must pass, by readers we did not write.
    void expect_valid(const std::string &out) {
        EXPECT_EQ(e2e::validate(out), "");
        EXPECT_EQ(e2e::decode_errors(out), "");
    }
    std::string av_clip() {
        const std::string clip = dir / "av.mkv";
        if (!std::ifstream(clip)) {
            EXPECT_TRUE(e2e::make_media(AV + "-c:v mpeg4 -c:a pcm_s16le", clip));
        }
        return clip;
    }
};

TEST_F(KateTest, SubripFileEventsDecodeWithTheirTimesAndText) {
    const std::string srt = dir / "a.srt", out = dir / "out.ogv";
    write_file(srt, SRT);
    const auto r = convert("--subtitles " + q(srt) + " --subtitles-language de " +
                               "--subtitles-category K " + q(av_clip()),
                           out);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_valid(out);
    const auto ks = read_kate(out);
    ASSERT_EQ(ks.size(), 1u);
    EXPECT_EQ(ks[0].language, "de");
    EXPECT_EQ(ks[0].category, "K");
    EXPECT_EQ(ks[0].gps_num, 1000u);
    EXPECT_EQ(ks[0].gps_den, 1u);
    EXPECT_EQ(ks[0].comments, std::vector<std::string>{"ENCODER=ogvmill-0.26"});
    const std::vector<event> want{{0.5, 1.25, "Hello <i>world</i>\nsecond line"},
                                  {2.0, 3.0, "Zweite Zeile \xc3\xa4\xc3\xb6\xc3\xbc"},
                                  {3.5, 4.0, "Third"}};
    ASSERT_EQ(ks[0].events.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(ks[0].events[i].start, want[i].start, 0.0015) << i;
        EXPECT_NEAR(ks[0].events[i].end, want[i].end, 0.0015) << i;
        EXPECT_EQ(ks[0].events[i].text, want[i].text) << i;
    }
    EXPECT_TRUE(ks[0].decoded_end);
    EXPECT_TRUE(ks[0].eos_page);
    EXPECT_EQ(r.err.find("language not set"), std::string::npos);
}

// The same events, exactly: text and times as libkate decodes them.
void expect_same_events(const kate_stream &got, const kate_stream &want) {
    ASSERT_EQ(got.events.size(), want.events.size());
    for (size_t i = 0; i < want.events.size(); ++i) {
        EXPECT_EQ(got.events[i].text, want.events[i].text) << i;
        EXPECT_EQ(got.events[i].start, want.events[i].start) << i;
        EXPECT_EQ(got.events[i].end, want.events[i].end) << i;
    }
}

TEST_F(KateTest, CarriageReturnOnlyFileGivesTheSameEvents) {
    // Old Mac files end their lines with CR alone; libkate must decode what an LF file gives.
    std::string cr_only = SRT;
    for (char &c : cr_only)
        if (c == '\n') c = '\r';
    const std::string lf = dir / "lf.srt", cr = dir / "cr.srt";
    write_file(lf, SRT);
    write_file(cr, cr_only);
    const std::string out_lf = dir / "lf.ogv", out_cr = dir / "cr.ogv";
    ASSERT_EQ(convert("--subtitles " + q(lf) + " " + q(av_clip()), out_lf).status, 0);
    const auto r = convert("--subtitles " + q(cr) + " " + q(av_clip()), out_cr);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("cr.srt:"), std::string::npos) << r.err;  // no warning on its lines
    expect_valid(out_cr);
    const auto want = read_kate(out_lf), got = read_kate(out_cr);
    ASSERT_EQ(want.size(), 1u);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(want[0].events.size(), 3u);
    expect_same_events(got[0], want[0]);
}

TEST_F(KateTest, Utf16FilesGiveTheEventsOfTheirUtf8Twin) {
    // As Windows tools save them: UTF-16 with a byte order mark, either byte order; or without a
    // mark, with the encoding given. The fixtures come from the iconv program.
    const std::string utf8 = dir / "utf8.srt", out_utf8 = dir / "utf8.ogv";
    write_file(utf8, SRT);
    ASSERT_EQ(convert("--subtitles " + q(utf8) + " " + q(av_clip()), out_utf8).status, 0);
    const auto want = read_kate(out_utf8);
    ASSERT_EQ(want.size(), 1u);
    ASSERT_EQ(want[0].events.size(), 3u);
    const struct {
        const char *name, *mark, *to, *option;
    } cases[] = {
        {"le", "\\377\\376", "UTF-16LE", ""},
        {"be", "\\376\\377", "UTF-16BE", ""},
        {"le_declared", "", "UTF-16LE", "--subtitles-encoding UTF-16 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string srt = dir / (std::string(c.name) + ".srt");
        const std::string out = dir / (std::string(c.name) + ".ogv");
        ASSERT_EQ(e2e::run("printf '" + std::string(c.mark) + "' > " + q(srt) +
                           " && iconv -f UTF-8 -t " + c.to + " " + q(utf8) + " >> " + q(srt))
                      .status,
                  0);
        const auto r =
            convert(std::string(c.option) + "--subtitles " + q(srt) + " " + q(av_clip()), out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("WARNING - " + srt), std::string::npos) << r.err;
        expect_valid(out);
        const auto got = read_kate(out);
        ASSERT_EQ(got.size(), 1u);
        expect_same_events(got[0], want[0]);
    }
}

// Events listed out of time order, the last one lasting past the end of the picture: libkate
// takes events only in time order, so a file is taken in that order.
TEST_F(KateTest, UnorderedFileAndLateEventStillGiveEveryEventAndAnEnd) {
    const std::string srt = dir / "b.srt", out = dir / "out.ogv";
    write_file(srt,
               "1\n00:00:03,000 --> 00:00:03,500\nC\n\n"
               "2\n00:00:01,000 --> 00:00:01,500\nA\n\n"
               "3\n00:00:02,000 --> 00:00:02,500\nB\n\n"
               "4\n00:00:04,800 --> 00:00:07,000\nlate\n\n");
    const auto r =
        convert("--subtitles " + q(srt) + " --subtitles-language en " + q(av_clip()), out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Failed to encode"), std::string::npos) << r.err;
    expect_valid(out);
    const auto ks = read_kate(out);
    ASSERT_EQ(ks.size(), 1u);
    std::vector<std::string> texts;
    for (const auto &e : ks[0].events) texts.push_back(e.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"A", "B", "C", "late"}));
    EXPECT_TRUE(ks[0].decoded_end);
    EXPECT_TRUE(ks[0].eos_page);
}

// Matroska tracks as today's demuxers deliver them: SubRip with CR LF line ends, ASS as the
// fields from ReadOrder on with the times in the packet.
TEST_F(KateTest, MatroskaSubripAndAssTracksBecomeKateStreams) {
    const std::string srt = dir / "a.srt", ass = dir / "a.ass", in = dir / "in.mkv",
                      out = dir / "out.ogv";
    write_file(srt, SRT);
    write_file(ass, ASS);
    ASSERT_TRUE(e2e::make_media(AV + "-i " + q(srt) + " -i " + q(ass) +
                                    " -map 0 -map 1 -map 2 -map 3 -c:v mpeg4 -c:a pcm_s16le "
                                    "-c:s:0 srt -c:s:1 ass -metadata:s:s:0 language=eng "
                                    "-metadata:s:s:1 language=fre",
                                in));
    const auto r = convert("--seek-index " + q(in), out);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_valid(out);
    const auto ks = read_kate(out);
    ASSERT_EQ(ks.size(), 2u);
    EXPECT_EQ(ks[0].language, "en");
    EXPECT_EQ(ks[0].category, "SUB");
    EXPECT_EQ(ks[0].gps_num, 1000u);
    EXPECT_EQ(ks[0].gps_den, 1u);
    ASSERT_EQ(ks[0].events.size(), 3u);
    EXPECT_EQ(ks[0].events[0].text, "Hello <i>world</i>\nsecond line");
    EXPECT_NEAR(ks[0].events[0].start, 0.5, 0.0015);
    EXPECT_NEAR(ks[0].events[0].end, 1.25, 0.0015);

    EXPECT_EQ(ks[1].language, "fr");
    EXPECT_EQ(ks[1].category, "SUB");
    ASSERT_EQ(ks[1].events.size(), 2u);
    EXPECT_EQ(ks[1].events[0].text, "<i>Hi</i> there, friend\nnext");
    EXPECT_TRUE(ks[1].events[0].markup);
    EXPECT_NEAR(ks[1].events[0].start, 1.0, 0.0015);
    EXPECT_NEAR(ks[1].events[0].end, 3.5, 0.0015);
    EXPECT_EQ(ks[1].events[1].text, "Bye");
    EXPECT_FALSE(ks[1].events[1].markup);
    EXPECT_NEAR(ks[1].events[1].start, 4.0, 0.0015);
    EXPECT_NEAR(ks[1].events[1].end, 4.5, 0.0015);
    for (const auto &k : ks) {
        EXPECT_TRUE(k.eos_page);
        expect_valid_kate_index(out, k);
    }
}

// Events of input tracks count from the start time; those that ended before it are gone.
TEST_F(KateTest, StartTimeShiftsInputEvents) {
    const std::string srt = dir / "a.srt", in = dir / "in.mkv", out = dir / "out.ogv";
    write_file(srt, SRT);
    ASSERT_TRUE(e2e::make_media(
        AV + "-i " + q(srt) + " -map 0 -map 1 -map 2 -c:v mpeg4 " + "-c:a pcm_s16le -c:s srt", in));
    const auto r = convert("--starttime 2 " + q(in), out);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_valid(out);
    const auto ks = read_kate(out);
    ASSERT_EQ(ks.size(), 1u);
    ASSERT_EQ(ks[0].events.size(), 2u);
    EXPECT_NEAR(ks[0].events[0].start, 0.0, 0.0015);
    EXPECT_NEAR(ks[0].events[0].end, 1.0, 0.0015);
    EXPECT_EQ(ks[0].events[1].text, "Third");
    EXPECT_NEAR(ks[0].events[1].start, 1.5, 0.0015);
    EXPECT_NEAR(ks[0].events[1].end, 2.0, 0.0015);
}

// The input's start is output time 0 for its subtitle track too: a Matroska file whose timestamps
// begin at 10 s keeps every event, at its time from the start; after a cut the stream ends where
// the sound and pictures do.
TEST_F(KateTest, EventsAndEndFollowTheOutputTimeline) {
    const std::string srt = dir / "a.srt", in = dir / "in.mkv", out = dir / "out.ogv";
    write_file(srt, SRT);
    ASSERT_TRUE(e2e::make_media(AV + "-i " + q(srt) +
                                    " -map 0 -map 1 -map 2 -c:v mpeg4 -c:a pcm_s16le -c:s srt "
                                    "-output_ts_offset 10",
                                in));
    ASSERT_EQ(e2e::probe(in, "", "format=start_time"), "10.000000");
    const struct {
        const char *args;
        std::vector<double> starts;
        double end;
    } cases[] = {
        {"", {0.5, 2.0, 3.5}, 5.0},
        {"-s 2 ", {0.0, 1.5}, 3.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const auto r = convert(c.args + q(in), out);
        ASSERT_EQ(r.status, 0) << r.err;
        expect_valid(out);
        const auto ks = read_kate(out);
        ASSERT_EQ(ks.size(), 1u);
        ASSERT_EQ(ks[0].events.size(), c.starts.size());
        for (size_t i = 0; i < c.starts.size(); ++i)
            EXPECT_NEAR(ks[0].events[i].start, c.starts[i], 0.0015);
        EXPECT_TRUE(ks[0].decoded_end);
        EXPECT_NEAR(ks[0].end_time, c.end, 0.11);
        // GStreamer's Kate decoder reads the whole stream too.
        const auto g = e2e::run("gst-launch-1.0 -q filesrc location=" + q(out) +
                                " ! oggdemux ! katedec ! fakesink");
        EXPECT_EQ(g.status, 0) << g.err;
    }
}

TEST_F(KateTest, NosubtitlesKeepsOnlyTheFileStream) {
    const std::string srt = dir / "a.srt", in = dir / "in.mkv", out = dir / "out.ogv";
    write_file(srt, SRT);
    ASSERT_TRUE(e2e::make_media(
        AV + "-i " + q(srt) + " -map 0 -map 1 -map 2 -c:v mpeg4 " + "-c:a pcm_s16le -c:s srt", in));
    const std::string file2 = dir / "b.srt";
    write_file(file2, "1\n00:00:01,000 --> 00:00:02,000\nonly\n\n");
    const auto r = convert("--nosubtitles --subtitles " + q(file2) + " " + q(in), out);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_valid(out);
    const auto ks = read_kate(out);
    ASSERT_EQ(ks.size(), 1u);
    ASSERT_EQ(ks[0].events.size(), 1u);
    EXPECT_EQ(ks[0].events[0].text, "only");
}

TEST_F(KateTest, MissingFirstFileLeavesOneStreamForTheSecond) {
    const std::string srt = dir / "a.srt", out = dir / "out.ogv";
    write_file(srt, SRT);
    const auto r = convert("--subtitles " + q(dir / "missing.srt") + " --subtitles-language en " +
                               "--subtitles " + q(srt) + " --subtitles-language fr " + q(av_clip()),
                           out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Failed to open subtitles file"), std::string::npos) << r.err;
    expect_valid(out);
    const auto ks = read_kate(out);
    ASSERT_EQ(ks.size(), 1u);
    EXPECT_EQ(ks[0].language, "fr");
    EXPECT_EQ(ks[0].events.size(), 3u);
}

// A track whose only cue lies past the end of the sound and picture never receives an event;
// its stream still ends, and its index (a single keypoint) is valid.
TEST_F(KateTest, StreamWithoutEventsStillEnds) {
    const std::string srt = dir / "late.srt", in = dir / "in.mkv", out = dir / "out.ogv";
    write_file(srt, "1\n00:00:30,000 --> 00:00:31,000\nnever\n\n");
    ASSERT_TRUE(e2e::make_media(
        AV + "-i " + q(srt) + " -map 0 -map 1 -map 2 -c:v mpeg4 " + "-c:a pcm_s16le -c:s srt -t 5",
        in));
    const auto r = convert("--seek-index " + q(in), out);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_valid(out);
    const auto ks = read_kate(out);
    ASSERT_EQ(ks.size(), 1u);
    EXPECT_TRUE(ks[0].events.empty());
    EXPECT_TRUE(ks[0].decoded_end);
    EXPECT_TRUE(ks[0].eos_page);
    EXPECT_NE(r.err.find("WARNING - Subtitles language not set for input file 0"),
              std::string::npos);
    expect_valid_kate_index(out, ks[0]);
}

// MOV text packets carry a length prefix and a style box; MP4 counts their time in microseconds,
// which a 32-bit granule base cannot hold for long, so the stream counts milliseconds.
TEST_F(KateTest, Mp4MovTextTrackBecomesAKateStream) {
    const std::string srt = dir / "a.srt", in = dir / "in.mp4", out = dir / "out.ogv";
    write_file(srt, SRT);
    ASSERT_TRUE(e2e::make_media(AV + "-i " + q(srt) +
                                    " -map 0 -map 1 -map 2 -c:v mpeg4 -c:a aac -c:s mov_text " +
                                    "-metadata:s:s:0 language=eng",
                                in));
    const auto r = convert(q(in), out);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_valid(out);
    const auto ks = read_kate(out);
    ASSERT_EQ(ks.size(), 1u);
    EXPECT_EQ(ks[0].language, "en");
    EXPECT_EQ(ks[0].gps_num, 1000u);
    EXPECT_EQ(ks[0].gps_den, 1u);
    ASSERT_EQ(ks[0].events.size(), 3u);
    EXPECT_EQ(ks[0].events[0].text, "Hello world\nsecond line");
    EXPECT_NEAR(ks[0].events[1].start, 2.0, 0.0015);
    EXPECT_EQ(ks[0].events[2].text, "Third");
}

}  // namespace

// Sound that runs on past the end of the pictures, with subtitles in that stretch: the Kate
// pages must still come out in time order with the audio pages.
TEST(KateInterleave, SubtitlesAfterTheVideoEnds) {
    e2e::scratch dir;
    const std::string srt = dir / "tail.srt", in = dir / "in.mkv", out = dir / "out.ogv";
    write_file(
        srt, "1\n00:00:06,000 --> 00:00:06,500\nsix\n\n2\n00:00:07,000 --> 00:00:07,500\nseven\n");
    ASSERT_TRUE(
        e2e::make_media("-f lavfi -i testsrc=size=64x48:rate=10:duration=4 -f lavfi -i "
                        "sine=duration=9:sample_rate=44100 -c:v mpeg4 -c:a pcm_s16le",
                        in));
    const auto r = e2e::run(e2e::ogvmill() + " " + q(in) + " --subtitles " + q(srt) +
                            " --subtitles-language en -o " + q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::validate(out), "");
    const auto ks = read_kate(out);
    ASSERT_EQ(ks.size(), 1u);
    EXPECT_EQ(ks[0].events.size(), 2u);
}

namespace {

// What Pango, the renderer behind GStreamer's text overlay and libkate's own, makes of a marked
// text: false when it refuses it, else the text it shows in *shown.
bool pango_shows(const std::string &markup, std::string *shown) {
    static void *pango = dlopen("libpango-1.0.so.0", RTLD_NOW);
    static void *glib = dlopen("libglib-2.0.so.0", RTLD_NOW);
    if (!pango || !glib) return false;
    using parse_fn = int (*)(const char *, int, uint32_t, void **, char **, uint32_t *, void **);
    using free_fn = void (*)(void *);
    const auto parse = reinterpret_cast<parse_fn>(dlsym(pango, "pango_parse_markup"));
    const auto g_free = reinterpret_cast<free_fn>(dlsym(glib, "g_free"));
    const auto g_error_free = reinterpret_cast<free_fn>(dlsym(glib, "g_error_free"));
    char *text = nullptr;
    void *error = nullptr;
    const bool ok = parse(markup.c_str(), -1, 0, nullptr, &text, nullptr, &error) != 0;
    if (ok && text) *shown = text;
    if (text) g_free(text);
    if (error) g_error_free(error);
    return ok;
}

// What GStreamer's katedec hands on: the text of each buffer, in order, and the text formats it
// announced (a marked event goes out as pango-markup, a plain one as utf8).
struct gst_texts {
    int status = -1;
    std::vector<std::string> buffers;
    std::set<std::string> formats;
};

gst_texts katedec_output(const std::string &file) {
    const auto r = e2e::run("gst-launch-1.0 -v filesrc location=" + q(file) +
                            " ! oggdemux ! katedec ! fakesink dump=true");
    gst_texts g;
    g.status = r.status;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t f = line.find("fakesink0.GstPad:sink: caps = text/x-raw, format=(string)");
        if (f != std::string::npos) {
            g.formats.insert(line.substr(line.find(")", f + 50) + 1));
            continue;
        }
        // Hex dump lines: "00000010 (0x...): 3c 69 3e ...  <i>..."; offset 0 starts a buffer.
        const size_t colon = line.find("): ");
        if (line.size() < 12 || line[8] != ' ' || line[9] != '(' || colon == std::string::npos)
            continue;
        if (line.compare(0, 8, "00000000") == 0) g.buffers.emplace_back();
        if (g.buffers.empty()) continue;
        for (size_t i = colon + 3, n = 0; n < 16 && i + 2 <= line.size() && line[i] != ' ';
             i += 3, ++n)
            g.buffers.back() += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    }
    return g;
}

const char *const ASS_HEADER =
    "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
    "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
    "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
    "Style: Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,"
    "1,2,2,2,10,10,10,1\n\n[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// The markup cases: a SubRip file and an ASS file given to --subtitles (the ASS file known by
// its content, not its name) give the same marked events, which libkate marks, Pango accepts and
// GStreamer's katedec hands on as pango-markup; plain text goes unmarked, byte for byte.
TEST_F(KateTest, SubripAndAssStylingReachReadersAsTheSameMarkup) {
    const struct {
        const char *srt, *ass;  // the event text in each file
        const char *kate;       // the Kate text of both
        const char *shown;      // what Pango shows of it (null: an unmarked event)
    } cases[] = {
        {"<i>italic</i> and plain", "{\\i1}italic{\\i0} and plain", "<i>italic</i> and plain",
         "italic and plain"},
        {"<b>bold</b> <u>under</u>", "{\\b1}bold{\\b0} {\\u1}under{\\u0}",
         "<b>bold</b> <u>under</u>", "bold under"},
        {"<font color=\"#ff8000\">orange</font>!", "{\\c&H0080FF&}orange{\\c}!",
         "<span foreground=\"#ff8000\">orange</span>!", "orange!"},
        {"<font color=\"Red\">red", "{\\1c&H0000FF&}red", "<span foreground=\"#ff0000\">red</span>",
         "red"},
        {"<i>A&B</i> 1<2 > 0", "{\\i1}A&B{\\i0} 1<2 > 0", "<i>A&amp;B</i> 1&lt;2 &gt; 0",
         "A&B 1<2 > 0"},
        {"<i>one\ntwo</i>", "{\\i1}one\\Ntwo", "<i>one\ntwo</i>", "one\ntwo"},
        {"Tom & Jerry <3", "Tom & Jerry <3", "Tom & Jerry <3", nullptr},
    };
    std::string srt, ass = ASS_HEADER;
    for (size_t i = 0; i < std::size(cases); ++i) {
        srt += std::to_string(i + 1) + "\n00:00:0" + std::to_string(i / 2) + "," +
               (i % 2 ? "500" : "000") + " --> 00:00:0" + std::to_string(i / 2) + "," +
               (i % 2 ? "900" : "400") + "\n" + cases[i].srt + "\n\n";
        std::string ass_text = cases[i].ass;
        ass += "Dialogue: 0,0:00:0" + std::to_string(i / 2) + "." + (i % 2 ? "50" : "00") +
               ",0:00:0" + std::to_string(i / 2) + "." + (i % 2 ? "90" : "40") +
               ",Default,,0,0,0,," + ass_text + "\n";
    }
    const std::string files[] = {dir / "styled.srt", dir / "styled.txt"};
    write_file(files[0], srt);
    write_file(files[1], ass);
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        const std::string out = dir / "out.ogv";
        const auto r =
            convert("--subtitles " + q(file) + " --subtitles-language en " + q(av_clip()), out);
        ASSERT_EQ(r.status, 0) << r.err;
        expect_valid(out);
        const auto ks = read_kate(out);
        ASSERT_EQ(ks.size(), 1u);
        EXPECT_EQ(ks[0].language, "en");
        ASSERT_EQ(ks[0].events.size(), std::size(cases));
        const auto g = katedec_output(out);
        EXPECT_EQ(g.status, 0);
        EXPECT_EQ(g.formats, (std::set<std::string>{"utf8", "pango-markup"}));
        ASSERT_EQ(g.buffers.size(), std::size(cases));
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].kate);
            const event &e = ks[0].events[i];
            EXPECT_EQ(e.text, cases[i].kate);
            EXPECT_EQ(g.buffers[i], cases[i].kate);
            EXPECT_NEAR(e.start, i / 2 + (i % 2 ? 0.5 : 0.0), 0.0015);
            EXPECT_NEAR(e.end, i / 2 + (i % 2 ? 0.9 : 0.4), 0.0015);
            EXPECT_EQ(e.markup, cases[i].shown != nullptr);
            std::string shown;
            if (cases[i].shown) {
                EXPECT_TRUE(pango_shows(e.text, &shown));
                EXPECT_EQ(shown, cases[i].shown);
            }
        }
    }
}

// A WebVTT file (known by its first line) and an ASS file (known by its name) are read as the
// same cues in a WebM or Matroska file are, with the stream options of --subtitles applied.
TEST_F(KateTest, WebvttAndAssFilesGiveKateStreams) {
    const std::string vtt = dir / "cues.txt", ass = dir / "cues.ass", out = dir / "out.ogv";
    write_file(vtt,
               "WEBVTT\n\n00:00:00.500 --> 00:00:01.250\n<v Ann>Hello <i>there</i>\n\n"
               "cue-2\n00:02.000 --> 00:03.000 align:start\nFish &amp; chips\nto go\n\n");
    write_file(
        ass, std::string(ASS_HEADER) +
                 "Dialogue: 0,0:00:03.50,0:00:04.00,Default,,0,0,0,,Caf\xe9 {\\pos(1,2)}au lait\n");
    const auto r = convert("--subtitles " + q(ass) + " --subtitles-encoding latin1 " +
                               "--subtitles-category TXT --subtitles-language fr --subtitles " +
                               q(vtt) + " --subtitles-language de " + q(av_clip()),
                           out);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_valid(out);
    const auto ks = read_kate(out);
    ASSERT_EQ(ks.size(), 2u);
    EXPECT_EQ(ks[0].language, "fr");
    EXPECT_EQ(ks[0].category, "TXT");
    EXPECT_EQ(ks[1].language, "de");
    EXPECT_EQ(ks[1].category, "SUB");
    const std::vector<event> want[] = {
        {{3.5, 4.0, "Caf\xc3\xa9 au lait", false}},
        {{0.5, 1.25, "Hello <i>there</i>", true}, {2.0, 3.0, "Fish & chips\nto go", false}},
    };
    for (size_t k = 0; k < 2; ++k) {
        ASSERT_EQ(ks[k].events.size(), want[k].size()) << k;
        for (size_t i = 0; i < want[k].size(); ++i) {
            EXPECT_NEAR(ks[k].events[i].start, want[k][i].start, 0.0015) << k << i;
            EXPECT_NEAR(ks[k].events[i].end, want[k][i].end, 0.0015) << k << i;
            EXPECT_EQ(ks[k].events[i].text, want[k][i].text) << k << i;
            EXPECT_EQ(ks[k].events[i].markup, want[k][i].markup) << k << i;
        }
        EXPECT_TRUE(ks[k].decoded_end);
    }
    EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
}

}  // namespace
