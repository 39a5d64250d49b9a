// SPDX-License-Identifier: GPL-2.0-or-later
#include "input/metadata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "report/content_hash.h"
#include "e2e.h"
#include "common/ffmpeg.h"
#include "ogg_reader.h"

namespace {

// Checks how tags and cover pictures of an input reach the Theora and Vorbis comment headers of
// the output. The first tests build an FFmpeg context in memory, run the copy functions on an
// oggmux_info and compare the resulting comment lists, where order matters. The end-to-end tests
// convert one generated Matroska file with varying options and parse the comment headers back out
// of the Ogg packets. This struct supports the in-memory tests: it pairs the init and clear calls
// of both comment blocks, so each instance starts empty and frees its comments on scope exit.
struct comments {
    oggmux_info info{};
    comments() {
        th_comment_init(&info.tc);
        vorbis_comment_init(&info.vc);
    }
    ~comments() {
        th_comment_clear(&info.tc);
        vorbis_comment_clear(&info.vc);
    }
    // Two char ** values cannot form an initializer list of strings, so the braces select the
    // iterator-range constructor, which copies each C string. Straight after init the array
    // pointer is null and the count 0, which gives an empty vector.
    std::vector<std::string> theora() const {
        return {info.tc.user_comments, info.tc.user_comments + info.tc.comments};
    }
    std::vector<std::string> vorbis() const {
        return {info.vc.user_comments, info.vc.user_comments + info.vc.comments};
    }
};

// An input context carrying container tags in the given order (keys kept as written).
AVFormatContext *context_with(const std::vector<std::pair<const char *, const char *>> &tags) {
    AVFormatContext *ctx = avformat_alloc_context();
    // AV_DICT_MULTIKEY keeps a repeated key as another entry instead of replacing the first. The
    // dictionary belongs to the context, so the caller's avformat_free_context releases it too.
    for (const auto &t : tags) av_dict_set(&ctx->metadata, t.first, t.second, AV_DICT_MULTIKEY);
    return ctx;
}

// Nine tags in mixed case, of which four are expected to survive. "Author" and "ARTIST" both map
// to ARTIST, so their order here decides which value is kept.
const std::vector<std::pair<const char *, const char *>> input_tags = {
    {"title", "T"},
    {"Author", "Au"},
    {"ARTIST", "Ar"},
    {"year", "2001"},
    {"comment", "c"},
    {"Genre", "G"},
    {"description_long_key", "z"},
    {"encoder", "Lavf"},
    {"isrc", "I"},
};

TEST(CopyInputMetadata, AcceptedKeysInInputOrder) {
    AVFormatContext *ctx = context_with(input_tags);
    comments c;
    copy_input_metadata(&c.info, ctx);
    // "Author" comes first and claims ARTIST with "Au"; the later "ARTIST" then finds the key
    // taken and "Ar" is dropped.
    const std::vector<std::string> expected = {"TITLE=T", "ARTIST=Au", "GENRE=G", "ISRC=I"};
    EXPECT_EQ(c.theora(), expected);
    EXPECT_EQ(c.vorbis(), expected);
    // A second pass finds every key present and adds nothing.
    copy_input_metadata(&c.info, ctx);
    EXPECT_EQ(c.theora(), expected);
    EXPECT_EQ(c.vorbis(), expected);
    avformat_free_context(ctx);
}

TEST(CopyInputMetadata, CommandLineKeysWin) {
    AVFormatContext *ctx = context_with(input_tags);
    comments c;
    // The numbers select the comment key: the expected list below shows 0 giving ARTIST and 8
    // giving SOURCE HASH.
    add_metadata_option(&c.info, 0, "X");
    add_metadata_option(&c.info, 8, "H");
    copy_input_metadata(&c.info, ctx);
    // Options were added before the copy, so they lead the list. ARTIST=X blocks both "Author" and
    // "ARTIST" of the input, while the keys still free are appended in input order.
    const std::vector<std::string> expected = {"ARTIST=X", "SOURCE HASH=H", "TITLE=T", "GENRE=G",
                                               "ISRC=I"};
    EXPECT_EQ(c.theora(), expected);
    EXPECT_EQ(c.vorbis(), expected);
    avformat_free_context(ctx);
}

TEST(CopyInputMetadata, NoTagsNoContext) {
    comments c;
    copy_input_metadata(&c.info, nullptr);
    AVFormatContext *ctx = context_with({});
    copy_input_metadata(&c.info, ctx);
    EXPECT_TRUE(c.theora().empty());
    avformat_free_context(ctx);
}

// Music files name their tags as FFmpeg's demuxers give them; the output uses the names players
// read in Vorbis comments.
TEST(CopyInputMetadata, MusicTagsTakeVorbisNames) {
    struct music_case {
        std::vector<std::pair<const char *, const char *>> in;
        std::vector<std::string> out;
    };
    // A "number/total" value is split into two comments and its spaces are trimmed, so " 5 / 9 "
    // gives 5 and 9, and "/2" gives a total with no number. In the third case "track" = "4/13"
    // adds nothing, because both of its target keys are already present; "03" keeps its leading
    // zero.
    const music_case cases[] = {
        {{{"track", "3/12"}, {"disc", "1/2"}, {"album_artist", "X"}},
         {"TRACKNUMBER=3", "TRACKTOTAL=12", "DISCNUMBER=1", "DISCTOTAL=2", "ALBUMARTIST=X"}},
        {{{"track", "7"}, {"composer", "C"}, {"publisher", "P"}, {"TSRC", "I"}},
         {"TRACKNUMBER=7", "COMPOSER=C", "ORGANIZATION=P", "ISRC=I"}},
        // Vorbis names from another Ogg or FLAC writer pass through; totals are not repeated.
        {{{"TRACKNUMBER", "03"}, {"TRACKTOTAL", "12"}, {"track", "4/13"}, {"ALBUMARTIST", "Y"}},
         {"TRACKNUMBER=03", "TRACKTOTAL=12", "ALBUMARTIST=Y"}},
        {{{"track", " 5 / 9 "}, {"disc", "/2"}, {"lyrics", "la"}, {"language", "eng"}},
         {"TRACKNUMBER=5", "TRACKTOTAL=9", "DISCTOTAL=2", "LYRICS=la", "LANGUAGE=eng"}},
        // A year or a comment is still not copied, nor the input's encoder.
        {{{"year", "2001"}, {"comment", "c"}, {"encoder", "Lavf"}, {"date", "2001"}},
         {"DATE=2001"}},
    };
    for (const music_case &m : cases) {
        AVFormatContext *ctx = context_with(m.in);
        comments c;
        copy_input_metadata(&c.info, ctx);
        EXPECT_EQ(c.theora(), m.out) << m.in[0].first;
        EXPECT_EQ(c.vorbis(), m.out) << m.in[0].first;
        avformat_free_context(ctx);
    }
}

// The caller must make sure that four bytes exist at `at`. For a width of 600 the bytes 00 00 02
// 58 give 2 * 256 + 88.
uint32_t be32(const std::string &d, size_t at) {
    const auto b = [&](size_t i) {
        // The step through unsigned char matters where char is signed: byte 0xFF would otherwise
        // widen to 0xFFFFFFFF and overwrite the other three bytes in the OR.
        return static_cast<uint32_t>(static_cast<unsigned char>(d[i]));
    };
    return b(at) << 24 | b(at + 1) << 16 | b(at + 2) << 8 | b(at + 3);
}

// An input with one audio stream, then one attached picture per entry of `pictures`.
struct picture_input {
    AVCodecID codec;
    int bytes;
    const char *comment;  // the picture type as FFmpeg names it, or null
    const char *title;
};

// The audio stream takes index 0, so entry k of `pictures` becomes stream k + 1; the tests index
// streams on that basis. Release the result with free_pictures.
AVFormatContext *context_with_pictures(const std::vector<picture_input> &pictures) {
    AVFormatContext *ctx = avformat_alloc_context();
    avformat_new_stream(ctx, nullptr)->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    for (const picture_input &p : pictures) {
        AVStream *st = avformat_new_stream(ctx, nullptr);
        st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        st->codecpar->codec_id = p.codec;
        st->codecpar->width = 600;
        st->codecpar->height = 500;
        // RGBA has four 8-bit components and YUVJ420P three, matching the depths of 32 and 24 that
        // the block test expects.
        st->codecpar->format = p.codec == AV_CODEC_ID_PNG ? AV_PIX_FMT_RGBA : AV_PIX_FMT_YUVJ420P;
        st->disposition = AV_DISPOSITION_ATTACHED_PIC;
        if (p.comment) av_dict_set(&st->metadata, "comment", p.comment, 0);
        if (p.title) av_dict_set(&st->metadata, "title", p.title, 0);
        av_new_packet(&st->attached_pic, p.bytes);
        // The cast wraps modulo 256, so byte 37 is 259 - 256 = 3. The varied content lets a
        // comparison notice shifted data.
        for (int i = 0; i < p.bytes; ++i) st->attached_pic.data[i] = static_cast<uint8_t>(i * 7);
        // Set after av_new_packet, which resets the packet's fields to defaults.
        st->attached_pic.stream_index = st->index;
    }
    return ctx;
}

// The packets are embedded in the streams, so they have to be unreferenced before the context
// frees those streams. Unreferencing the audio stream's empty packet does nothing.
void free_pictures(AVFormatContext *ctx) {
    for (unsigned i = 0; i < ctx->nb_streams; ++i) av_packet_unref(&ctx->streams[i]->attached_pic);
    avformat_free_context(ctx);
}

TEST(PictureBlock, FieldsAreBigEndianAsFlacWritesThem) {
    struct block_case {
        picture_input in;
        uint32_t type;
        std::string mime, description;
        uint32_t depth;
    };
    // The type comes from the "comment" tag: "Cover (back)" is 4 and "Other" is 0, while a missing
    // or unknown name falls back to 3, the front cover. The description comes from the title.
    const block_case cases[] = {
        {{AV_CODEC_ID_MJPEG, 100, nullptr, nullptr}, 3, "image/jpeg", "", 24},
        {{AV_CODEC_ID_PNG, 33, "Cover (back)", "the back"}, 4, "image/png", "the back", 32},
        {{AV_CODEC_ID_MJPEG, 5, "Other", nullptr}, 0, "image/jpeg", "", 24},
        {{AV_CODEC_ID_MJPEG, 5, "no such type", nullptr}, 3, "image/jpeg", "", 24},
    };
    for (const block_case &c : cases) {
        AVFormatContext *ctx = context_with_pictures({c.in});
        const AVStream *st = ctx->streams[1];
        const std::string b = picture_block(st);
        const size_t m = c.mime.size(), d = c.description.size();
        // Eight 4-byte fields make up the 32. The PNG case has a 9-byte MIME type, an 8-byte
        // description and 33 data bytes: 82 in all, with the width at 29 and the data at 49. This
        // is an ASSERT because the reads below rely on the size.
        ASSERT_EQ(b.size(), 32 + m + d + c.in.bytes) << c.mime;
        EXPECT_EQ(be32(b, 0), c.type);
        EXPECT_EQ(be32(b, 4), m);
        EXPECT_EQ(b.substr(8, m), c.mime);
        EXPECT_EQ(be32(b, 8 + m), d);
        EXPECT_EQ(b.substr(12 + m, d), c.description);
        EXPECT_EQ(be32(b, 12 + m + d), 600u);
        EXPECT_EQ(be32(b, 16 + m + d), 500u);
        EXPECT_EQ(be32(b, 20 + m + d), c.depth);
        // This field counts palette colours and is 0 for pictures without a palette.
        EXPECT_EQ(be32(b, 24 + m + d), 0u);
        EXPECT_EQ(be32(b, 28 + m + d), static_cast<uint32_t>(c.in.bytes));
        EXPECT_EQ(b.substr(32 + m + d),
                  std::string(reinterpret_cast<const char *>(st->attached_pic.data),
                              static_cast<size_t>(c.in.bytes)));
        free_pictures(ctx);
    }
    // A picture in a format the block cannot name gives none.
    AVFormatContext *ctx = context_with_pictures({{AV_CODEC_ID_H264, 10, nullptr, nullptr}});
    EXPECT_EQ(picture_block(ctx->streams[1]), "");
    free_pictures(ctx);
}

TEST(CopyInputCovers, EveryPictureButTheVideoOnceWithinFlacLimit) {
    // Stream 1: converted as video; 2: kept; 3: past the 16 MiB of a block; 4: kept.
    AVFormatContext *ctx =
        context_with_pictures({{AV_CODEC_ID_MJPEG, 10, nullptr, nullptr},
                               {AV_CODEC_ID_PNG, 20, nullptr, nullptr},
                               {AV_CODEC_ID_MJPEG, 1 << 24, nullptr, nullptr},
                               {AV_CODEC_ID_MJPEG, 30, "Cover (back)", nullptr}});
    comments c;
    const std::string warnings = e2e::printed([&](FILE *f) {
        c.info.frontend = f;
        copy_input_covers(&c.info, ctx, 1);
        // A second pass adds nothing.
        copy_input_covers(&c.info, ctx, 1);
    });
    // Covers go to the Vorbis comments alone.
    EXPECT_TRUE(c.theora().empty());
    ASSERT_EQ(c.vorbis().size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const std::string tag = c.vorbis()[i];
        const std::string prefix = "METADATA_BLOCK_PICTURE=";
        ASSERT_EQ(tag.compare(0, prefix.size(), prefix), 0) << tag;
        const std::string text = tag.substr(prefix.size());
        // Base64 text is longer than what it encodes, so a buffer of the text's size is enough and
        // is cut to n afterwards. The 20-byte PNG makes a 61-byte block, written as 84 characters.
        std::string block(text.size(), '\0');
        const int n = av_base64_decode(reinterpret_cast<uint8_t *>(&block[0]), text.c_str(),
                                       static_cast<int>(block.size()));
        ASSERT_GT(n, 0);
        block.resize(static_cast<size_t>(n));
        // Covers keep stream order, so the two tags belong to streams 2 and 4.
        EXPECT_EQ(block, picture_block(ctx->streams[i == 0 ? 2 : 4]));
    }
    // A FLAC block length has 24 bits, at most 16777215, so this picture's data alone is one byte
    // over. Both passes meet it, yet the warning is expected once.
    EXPECT_EQ(warnings,
              "{\"WARNING\": \"The cover picture of stream #0.3 (16777216 bytes) is larger than a "
              "FLAC picture block may be (16 MiB); it is not kept.\"}\n");
    free_pictures(ctx);
}

// Comment headers store lengths little-endian, unlike the picture block. The top byte is cast
// before its shift because a value of 0x80 or more shifted by 24 does not fit a signed int.
uint32_t le32(const std::vector<unsigned char> &d, size_t at) {
    return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

// The user comments of a comment header packet after its `skip` identifying bytes.
std::vector<std::string> parse_comments(const std::vector<unsigned char> &d, size_t skip) {
    std::vector<std::string> tags;
    size_t at = skip;
    if (d.size() < at + 4) return tags;
    // Steps over the vendor string, which is a 4-byte length followed by its text.
    at += 4 + le32(d, at);
    if (d.size() < at + 4) return tags;
    const uint32_t n = le32(d, at);
    at += 4;
    // Stops at the end of the data even if the count promises more, and returns the tags read so
    // far. "TITLE=T" takes 11 bytes: 4 of length and 7 of text.
    for (uint32_t i = 0; i < n && d.size() >= at + 4; ++i) {
        const uint32_t len = le32(d, at);
        at += 4;
        if (d.size() < at + len) break;
        tags.emplace_back(d.begin() + at, d.begin() + at + len);
        at += len;
    }
    return tags;
}

struct written_tags {
    std::vector<std::string> theora, vorbis;
};

written_tags read_tags(const std::string &file) {
    written_tags w;
    for (const auto &stream : oggr::read_packets(oggr::read_pages(file))) {
        for (const oggr::packet &p : stream.second) {
            // The min keeps the range inside packets shorter than 7 bytes.
            const std::string head(p.data.begin(),
                                   p.data.begin() + std::min<size_t>(7, p.data.size()));
            // Both markers are one type byte plus six letters, hence the skip of 7. The hex
            // escapes end where they should because neither 't' nor 'v' is a hex digit.
            if (head == "\x81theora") w.theora = parse_comments(p.data, 7);
            if (head == "\x03vorbis") w.vorbis = parse_comments(p.data, 7);
        }
    }
    return w;
}

// The input is generated once and shared by the tests, which only read it. Each test passes its
// own output name, so results do not overwrite each other.
class MetadataEndToEnd : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new e2e::scratch;
        input_ = *dir_ / "in.mkv";
        ASSERT_TRUE(e2e::make_media(
            "-f lavfi -i testsrc=size=64x48:rate=10:duration=0.4 -f lavfi -i "
            "sine=duration=0.4:sample_rate=8000 -metadata title='My Title' -metadata "
            "author='Au Thor' -metadata artist='Art Ist' -metadata year=2001 -metadata "
            "Genre=Rock -metadata comment=nope -c:v mpeg4 -c:a pcm_s16le",
            input_));
    }
    static void TearDownTestSuite() { delete dir_; }

    // Converts the input with extra options; returns the tags of both comment headers.
    written_tags convert(const std::string &options, const std::string &name) {
        const std::string out = *dir_ / name;
        const e2e::result r =
            e2e::run(e2e::ogvmill() + " " + options + " " + e2e::q(input_) + " -o " + e2e::q(out));
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(e2e::validate(out), "");
        last_err_ = r.err;
        last_out_ = out;
        return read_tags(out);
    }

    // The input is generated at run time, so its hash cannot be a literal and is computed here.
    // The buffer holds 16 characters and the terminating NUL.
    static std::string hash_tag() {
        char text[17];
        content_hash_text(content_hash(input_.c_str()), text);
        return std::string("SOURCE_OSHASH=") + text;
    }

    static e2e::scratch *dir_;
    static std::string input_;
    // Set by convert() for checks after it returns. Each test gets a fresh fixture object, so
    // nothing carries over, unlike the static members.
    std::string last_err_, last_out_;
};

e2e::scratch *MetadataEndToEnd::dir_ = nullptr;
std::string MetadataEndToEnd::input_;

TEST_F(MetadataEndToEnd, CommandLineThenInputThenOwnTags) {
    const written_tags w = convert("--date 1999 --artist X --artist=Y", "order.ogv");
    const std::string hash = hash_tag();
    ASSERT_EQ(hash.size(), 14u + 16u);
    EXPECT_NE(hash, "SOURCE_OSHASH=0000000000000000");
    // Repeating --artist keeps both values; the rule that a present key blocks a copy applies to
    // input tags, so the file's own author and artist are both dropped.
    const std::vector<std::string> expected = {
        "DATE=1999", "ARTIST=X", "ARTIST=Y", "TITLE=My Title", "GENRE=Rock", "ENCODER=ogvmill-0.26",
        hash};
    EXPECT_EQ(w.theora, expected);
    EXPECT_EQ(w.vorbis, expected);
    // An independent reader sees the same comments on the Theora stream.
    const std::string probed = e2e::probe(last_out_, "v:0", "stream_tags=title,encoder,genre");
    EXPECT_NE(probed.find("My Title"), std::string::npos) << probed;
    EXPECT_NE(probed.find("ogvmill-0.26"), std::string::npos) << probed;
}

TEST_F(MetadataEndToEnd, InputAuthorBecomesArtist) {
    const written_tags w = convert("", "plain.ogv");
    const std::vector<std::string> expected = {"TITLE=My Title", "ARTIST=Au Thor", "GENRE=Rock",
                                               "ENCODER=ogvmill-0.26", hash_tag()};
    EXPECT_EQ(w.theora, expected);
    EXPECT_EQ(w.vorbis, expected);
}

TEST_F(MetadataEndToEnd, TwoPassCopiesEachTagOnce) {
    const written_tags w = convert("--two-pass -V 100 --title T", "twopass.ogv");
    // --title replaces the input's title, and no tag may appear a second time because of the
    // second pass.
    const std::vector<std::string> expected = {"TITLE=T", "ARTIST=Au Thor", "GENRE=Rock",
                                               "ENCODER=ogvmill-0.26", hash_tag()};
    EXPECT_EQ(w.theora, expected);
    EXPECT_EQ(w.vorbis, expected);
}

TEST_F(MetadataEndToEnd, NoMetadataKeepsCommandLineTags) {
    const written_tags w = convert("--nometadata --title T", "nometa.ogv");
    // The option drops the input's tags only; ENCODER and the hash are still written.
    const std::vector<std::string> expected = {"TITLE=T", "ENCODER=ogvmill-0.26", hash_tag()};
    EXPECT_EQ(w.theora, expected);
    EXPECT_EQ(w.vorbis, expected);
    EXPECT_NE(last_err_.find("  [metadata disabled].\n"), std::string::npos);
}

TEST_F(MetadataEndToEnd, NoOshashWritesNoHashTag) {
    const written_tags w = convert("--no-oshash --source-hash V", "nohash.ogv");
    // SOURCE HASH, given by --source-hash, is a separate key from the computed SOURCE_OSHASH, so
    // it stays when the latter is turned off.
    const std::vector<std::string> expected = {"SOURCE HASH=V", "TITLE=My Title", "ARTIST=Au Thor",
                                               "GENRE=Rock", "ENCODER=ogvmill-0.26"};
    EXPECT_EQ(w.theora, expected);
    EXPECT_EQ(w.vorbis, expected);
}

}  // namespace
