// SPDX-License-Identifier: GPL-2.0-or-later
#include "metadata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "content_hash.h"
#include "e2e.h"
#include "ogg_reader.h"

namespace {

// Checks which tags end up in the Theora and Vorbis comment headers, and in what order. The first
// tests call add_metadata_option and copy_input_metadata on an in-memory oggmux_info, with a
// hand-built AVFormatContext as input. The end-to-end tests convert one generated media file with
// the real program, then parse both comment header packets out of the resulting Ogg file. Expected
// lists are compared whole, so a missing, extra, duplicated or reordered tag fails the test, and
// both codecs are normally held to the same list.
struct comments {
    oggmux_info info{};
    comments() {
        th_comment_init(&info.tc);
        vorbis_comment_init(&info.vc);
    }
    // Frees the arrays the two libraries allocated. Keep objects uncopied: an implicit copy would
    // hold the same pointers and free them a second time.
    ~comments() {
        th_comment_clear(&info.tc);
        vorbis_comment_clear(&info.vc);
    }
    // The two pointers form a range, and each C string in it becomes one element, read up to its
    // terminating NUL. With no comments the range is empty.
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
    // AV_DICT_MULTIKEY lets a repeated key stay as a separate entry; without it a later value
    // would replace the earlier one.
    for (const auto &t : tags) av_dict_set(&ctx->metadata, t.first, t.second, AV_DICT_MULTIKEY);
    return ctx;
}

// Mixes letter cases, accepted and ignored keys, and two sources for one output key: Author stands
// before ARTIST, so the order decides which value is kept.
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
    // Author is written as ARTIST and comes first, so "Au" takes the key and the later "Ar" is
    // dropped. Keys come out in upper case; year, comment, description_long_key and encoder are
    // left out.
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
    add_metadata_option(&c.info, 0, "X");
    add_metadata_option(&c.info, 8, "H");
    copy_input_metadata(&c.info, ctx);
    // Options precede copied tags because they were added first. ARTIST is already taken by "X",
    // so neither Author nor ARTIST from the input is added.
    const std::vector<std::string> expected = {"ARTIST=X", "SOURCE HASH=H", "TITLE=T", "GENRE=G",
                                               "ISRC=I"};
    EXPECT_EQ(c.theora(), expected);
    EXPECT_EQ(c.vorbis(), expected);
    avformat_free_context(ctx);
}

TEST(CopyInputMetadata, NoTagsNoContext) {
    comments c;
    // A null context must be accepted and add nothing, just like a context without tags.
    copy_input_metadata(&c.info, nullptr);
    AVFormatContext *ctx = context_with({});
    copy_input_metadata(&c.info, ctx);
    EXPECT_TRUE(c.theora().empty());
    avformat_free_context(ctx);
}

// Needs four readable bytes at `at`; callers check the size first. The top byte is widened to
// unsigned before the shift, since a value of 128 or more would not fit a signed int after moving
// up 24 bits.
uint32_t le32(const std::vector<unsigned char> &d, size_t at) {
    return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

// The user comments of a comment header packet after its `skip` identifying bytes.
std::vector<std::string> parse_comments(const std::vector<unsigned char> &d, size_t skip) {
    std::vector<std::string> tags;
    size_t at = skip;
    if (d.size() < at + 4) return tags;
    // Steps over the vendor string: its 4-byte length, then that many bytes. A vendor of 10 bytes
    // with skip 7 puts the comment count at 21.
    at += 4 + le32(d, at);
    if (d.size() < at + 4) return tags;
    const uint32_t n = le32(d, at);
    at += 4;
    for (uint32_t i = 0; i < n && d.size() >= at + 4; ++i) {
        const uint32_t len = le32(d, at);
        at += 4;
        // A length running past the packet ends parsing, and the tags read so far are returned.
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
            // At most seven bytes are taken, so packets shorter than the identifying bytes, even
            // empty ones, are compared without reading past their end.
            const std::string head(p.data.begin(),
                                   p.data.begin() + std::min<size_t>(7, p.data.size()));
            if (head == "\x81theora") w.theora = parse_comments(p.data, 7);
            if (head == "\x03vorbis") w.vorbis = parse_comments(p.data, 7);
        }
    }
    return w;
}

class MetadataEndToEnd : public testing::Test {
  protected:
    // Runs once for the suite, so the tests share one input file and must not modify it. Author is
    // given before artist, which the expected lists rely on.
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
        // These checks are non-fatal: after a failed conversion the tags are still read, and the
        // comparison in the calling test may fail as well.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(e2e::validate(out), "");
        last_err_ = r.err;
        last_out_ = out;
        return read_tags(out);
    }

    static std::string hash_tag() {
        // Room for 16 characters of hash text and the terminating NUL.
        char text[17];
        content_hash_text(content_hash(input_.c_str()), text);
        return std::string("SOURCE_OSHASH=") + text;
    }

    // Static because the suite's setup runs without a fixture object; the last_ members belong to
    // a single test's object.
    static e2e::scratch *dir_;
    static std::string input_;
    std::string last_err_, last_out_;
};

e2e::scratch *MetadataEndToEnd::dir_ = nullptr;
std::string MetadataEndToEnd::input_;

TEST_F(MetadataEndToEnd, CommandLineThenInputThenOwnTags) {
    const written_tags w = convert("--date 1999 --artist X --artist=Y", "order.ogv");
    const std::string hash = hash_tag();
    // The prefix "SOURCE_OSHASH=" has 14 characters, followed by 16 of hash text.
    ASSERT_EQ(hash.size(), 14u + 16u);
    EXPECT_NE(hash, "SOURCE_OSHASH=0000000000000000");
    // Repeated options both stay, in the order given, while the input's author and artist are shut
    // out by the ARTIST key already present. The program's own ENCODER and hash tags come last.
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
    // Exact comparison makes a tag copied once per pass show up as an extra entry. The title
    // option also keeps "My Title" out.
    const std::vector<std::string> expected = {"TITLE=T", "ARTIST=Au Thor", "GENRE=Rock",
                                               "ENCODER=ogvmill-0.26", hash_tag()};
    EXPECT_EQ(w.theora, expected);
    EXPECT_EQ(w.vorbis, expected);
}

TEST_F(MetadataEndToEnd, NoMetadataKeepsCommandLineTags) {
    const written_tags w = convert("--nometadata --title T", "nometa.ogv");
    // The option stops only the copying from the input; ENCODER and the hash are still written.
    const std::vector<std::string> expected = {"TITLE=T", "ENCODER=ogvmill-0.26", hash_tag()};
    EXPECT_EQ(w.theora, expected);
    EXPECT_EQ(w.vorbis, expected);
    EXPECT_NE(last_err_.find("  [metadata disabled].\n"), std::string::npos);
}

TEST_F(MetadataEndToEnd, NoOshashWritesNoHashTag) {
    const written_tags w = convert("--no-oshash --source-hash V", "nohash.ogv");
    // "SOURCE HASH", with a space, is a key of its own set by --source-hash, so it remains when
    // the SOURCE_OSHASH tag is turned off.
    const std::vector<std::string> expected = {"SOURCE HASH=V", "TITLE=My Title", "ARTIST=Au Thor",
                                               "GENRE=Rock", "ENCODER=ogvmill-0.26"};
    EXPECT_EQ(w.theora, expected);
    EXPECT_EQ(w.vorbis, expected);
}

}  // namespace
