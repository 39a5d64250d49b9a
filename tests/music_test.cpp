// SPDX-License-Identifier: GPL-2.0-or-later
// Music files with a cover: the output is sound only, with the cover as a METADATA_BLOCK_PICTURE
// comment and the tags under the names players read; --videostream still makes a cover video.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e.h"
#include "common/ffmpeg.h"
#include "ogg_reader.h"

namespace {

using e2e::q;

struct music_file {
    const char *name;
    const char *picture;  // encoder options of the cover
    const char *extra;    // muxer options
    const char *mime;
    const char *type;  // the picture type an Ogg reader reports
};

// MP3 with an ID3v2.3 APIC frame typed front cover; FLAC with a picture block (FFmpeg types
// it "Other"); M4A with a covr atom, which has no type and so becomes the front cover.
const music_file music[] = {
    {"song.mp3", "-c:v mjpeg -metadata:s:v comment='Cover (front)' -metadata:s:v title=Front",
     "-c:a libmp3lame -id3v2_version 3", "image/jpeg", "Cover (front)"},
    {"song.flac", "-c:v png", "-c:a flac", "image/png", "Other"},
    {"song.m4a", "-c:v mjpeg", "-c:a aac", "image/jpeg", "Cover (front)"},
};

uint32_t le32(const std::vector<unsigned char> &d, size_t at) {
    return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

// The user comments of the Vorbis comment header, and the kinds of the file's streams, sorted.
struct written {
    std::vector<std::string> tags;
    std::vector<std::string> codecs;
};

written read_back(const std::string &file) {
    written w;
    for (const auto &stream : oggr::read_packets(oggr::read_pages(file))) {
        if (stream.second.empty()) continue;
        const std::vector<unsigned char> &head = stream.second.front().data;
        const std::string kind(head.begin(), head.begin() + std::min<size_t>(7, head.size()));
        w.codecs.push_back(kind == "fishead"      ? "skeleton"
                           : kind == "\x80theora" ? "theora"
                           : kind == "\x01vorbis" ? "vorbis"
                                                  : "other");
        for (const oggr::packet &p : stream.second) {
            const std::vector<unsigned char> &d = p.data;
            if (d.size() < 11 || std::string(d.begin(), d.begin() + 7) != "\x03vorbis") continue;
            size_t at = 7 + 4 + le32(d, 7);
            const uint32_t n = le32(d, at);
            at += 4;
            for (uint32_t i = 0; i < n && d.size() >= at + 4; ++i) {
                const uint32_t len = le32(d, at);
                w.tags.emplace_back(d.begin() + at + 4, d.begin() + at + 4 + len);
                at += 4 + len;
            }
        }
    }
    std::sort(w.codecs.begin(), w.codecs.end());
    return w;
}

std::string tag_value(const written &w, const std::string &key) {
    for (const std::string &t : w.tags)
        if (t.compare(0, key.size() + 1, key + "=") == 0) return t.substr(key.size() + 1);
    return "(none)";
}

// The picture data of a METADATA_BLOCK_PICTURE value, after the FLAC picture block's fields.
std::string block_picture(const std::string &base64, std::string *mime) {
    std::string block(base64.size(), '\0');
    const int n = av_base64_decode(reinterpret_cast<uint8_t *>(&block[0]), base64.c_str(),
                                   static_cast<int>(block.size()));
    if (n < 32) return "";
    block.resize(static_cast<size_t>(n));
    const auto be32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(block[at + i]);
        return static_cast<size_t>(v);
    };
    const size_t m = be32(4);
    *mime = block.substr(8, m);
    const size_t d = be32(8 + m);
    const size_t data = 8 + m + 4 + d + 16;
    return block.substr(data + 4, be32(data));
}

class Music : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new e2e::scratch;
        for (const music_file &m : music) {
            // A noisy 600x600 cover, as large as real ones, so the comment header spans pages.
            ASSERT_TRUE(e2e::make_media(
                std::string("-f lavfi -i sine=duration=1:sample_rate=44100 -f lavfi -i "
                            "\"testsrc=s=600x600:d=1,noise=alls=60:allf=t\" -map 0 -map 1 "
                            "-frames:v 1 ") +
                    m.picture + " -disposition:v attached_pic " + m.extra +
                    " -metadata title=Song -metadata artist=A -metadata album_artist=X "
                    "-metadata track=3/12 -metadata disc=1/2 -metadata composer=C",
                *dir_ / m.name))
                << m.name;
            ASSERT_EQ(e2e::run("ffmpeg -v error -y -i " + q(*dir_ / m.name) +
                               " -map 0:v -c copy -f image2 " + q(*dir_ / m.name + ".cover"))
                          .status,
                      0);
        }
    }
    static void TearDownTestSuite() { delete dir_; }
    static e2e::scratch *dir_;
};

e2e::scratch *Music::dir_ = nullptr;

TEST_F(Music, CoverBecomesCommentAndTagsTakeVorbisNames) {
    for (const music_file &m : music) {
        SCOPED_TRACE(m.name);
        const std::string in = *dir_ / m.name, out = in + ".ogv";
        const e2e::result r = e2e::run(e2e::ogvmill() + " " + q(in) + " -o " + q(out));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("  Stream #0.1 is a cover picture, not video: the output has sound "
                             "only (--videostream 1 converts the picture as video)\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(e2e::validate(out), "");
        EXPECT_EQ(e2e::decode_errors(out), "");

        const written w = read_back(out);
        EXPECT_EQ(w.codecs, (std::vector<std::string>{"skeleton", "vorbis"}));
        const std::string cover = e2e::slurp(in + ".cover");
        ASSERT_GT(cover.size(), 65536u);
        std::string mime;
        EXPECT_TRUE(block_picture(tag_value(w, "METADATA_BLOCK_PICTURE"), &mime) == cover);
        EXPECT_EQ(mime, m.mime);
        for (const char *tag : {"TRACKNUMBER=3", "TRACKTOTAL=12", "DISCNUMBER=1", "DISCTOTAL=2",
                                "ALBUMARTIST=X", "COMPOSER=C", "TITLE=Song", "ARTIST=A"})
            EXPECT_NE(std::find(w.tags.begin(), w.tags.end(), tag), w.tags.end()) << tag;

        // ffprobe: sound and the cover as an attached picture, no video; the same bytes.
        EXPECT_EQ(e2e::probe(out, "v", "stream=codec_name:stream_disposition=attached_pic"),
                  std::string(m.mime == std::string("image/png") ? "png" : "mjpeg") + "\n1");
        EXPECT_EQ(e2e::probe(out, "v", "stream_tags=comment"), m.type);
        EXPECT_EQ(e2e::probe(out, "a", "stream_tags=track"), "3");
        const std::string back = out + ".cover";
        ASSERT_EQ(
            e2e::run("ffmpeg -v error -y -i " + q(out) + " -map 0:v -c copy -f image2 " + q(back))
                .status,
            0);
        EXPECT_TRUE(e2e::slurp(back) == cover);

        // GStreamer's tag reader: the track number and an image of the cover's size and type.
        const e2e::result g = e2e::run("gst-launch-1.0 -t filesrc location=" + q(out) +
                                       " ! oggdemux ! vorbisparse ! fakesink");
        EXPECT_EQ(g.status, 0) << g.err;
        EXPECT_NE(g.out.find("track number: 3\n"), std::string::npos) << g.out;
        EXPECT_NE(g.out.find("album artist: X\n"), std::string::npos) << g.out;
        EXPECT_NE(g.out.find("image: buffer of " + std::to_string(cover.size()) +
                             " bytes, type: " + m.mime),
                  std::string::npos)
            << g.out;
    }
}

// Naming the cover with --videostream converts it as video, as before, and then it is not kept
// a second time as a comment.
TEST_F(Music, NamedCoverStreamIsVideo) {
    const std::string in = *dir_ / "song.mp3", out = *dir_ / "video.ogv";
    const e2e::result r = e2e::run(e2e::ogvmill() + " --videostream 1 " + q(in) + " -o " + q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("  Using stream #0.1 as video input\n"), std::string::npos) << r.err;
    EXPECT_EQ(e2e::validate(out), "");
    const written w = read_back(out);
    EXPECT_EQ(w.codecs, (std::vector<std::string>{"skeleton", "theora", "vorbis"}));
    EXPECT_EQ(tag_value(w, "METADATA_BLOCK_PICTURE"), "(none)");
    EXPECT_EQ(tag_value(w, "TRACKNUMBER"), "3");
    EXPECT_EQ(e2e::probe(out, "v", "stream=codec_name,width,height"), "theora\n600\n600");

    // Without the sound nothing is left to convert; the hint names the way to the picture.
    const e2e::result none =
        e2e::run(e2e::ogvmill() + " --noaudio " + q(in) + " -o " + q(*dir_ / "none.ogv"));
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("  Stream #0.1 is a cover picture, not video (--videostream 1 "
                            "converts the picture as video)\nNo video or audio stream found.\n"),
              std::string::npos)
        << none.err;
}

}  // namespace
