// SPDX-License-Identifier: GPL-2.0-or-later
#include "input/metadata.h"

#include <cctype>
#include <cstring>

#include "subtitles/subtitles.h"

namespace {

// Fills the Theora and Vorbis comments held in oggmux_info, the state that the functions here
// share. Tags given as options go in unconditionally, while container tags are renamed through a
// table and go in only where the key is still absent, so the options have to be added first to
// win. Attached pictures are packed into a binary block, turned into base64 text and added to the
// Vorbis comments alone.
const char *const metadata_keys[METADATA_OPTION_COUNT] = {
    "ARTIST",    "TITLE",   "DATE",    "LOCATION",    "ORGANIZATION",
    "COPYRIGHT", "LICENSE", "CONTACT", "SOURCE HASH",
};

// How a tag of the input (its key in capitals) is named in the output; "number/total" values of
// the keys marked split give the total its own tag. FFmpeg's demuxers give the generic names
// (track, disc, album_artist); the Vorbis names of other Ogg or FLAC writers are accepted too.
struct input_key {
    // Compared exactly with a key already in capitals, so a lower-case entry would never match. At
    // most 14 letters: input keys are cut to 15 characters, and a 15-letter entry would also match
    // longer keys that begin with it.
    const char *from;
    const char *to;
    const char *total;  // the tag for the part after '/', or null when the value is kept whole
};

// Where several input keys share one output name, the tag stored first in the input wins, not the
// one listed first here: ARTIST followed by AUTHOR keeps ARTIST.
const input_key input_keys[] = {
    {"TITLE", "TITLE", nullptr},
    {"VERSION", "VERSION", nullptr},
    {"ALBUM", "ALBUM", nullptr},
    {"TRACKNUMBER", "TRACKNUMBER", "TRACKTOTAL"},
    {"TRACK", "TRACKNUMBER", "TRACKTOTAL"},
    {"TRACKTOTAL", "TRACKTOTAL", nullptr},
    {"TOTALTRACKS", "TRACKTOTAL", nullptr},
    {"DISC", "DISCNUMBER", "DISCTOTAL"},
    {"DISCNUMBER", "DISCNUMBER", "DISCTOTAL"},
    {"DISCTOTAL", "DISCTOTAL", nullptr},
    {"TOTALDISCS", "DISCTOTAL", nullptr},
    {"ARTIST", "ARTIST", nullptr},
    {"ALBUM_ARTIST", "ALBUMARTIST", nullptr},
    {"ALBUMARTIST", "ALBUMARTIST", nullptr},
    {"PERFORMER", "PERFORMER", nullptr},
    {"COMPOSER", "COMPOSER", nullptr},
    {"CONDUCTOR", "CONDUCTOR", nullptr},
    {"LYRICIST", "LYRICIST", nullptr},
    {"COPYRIGHT", "COPYRIGHT", nullptr},
    {"LICENSE", "LICENSE", nullptr},
    {"ORGANIZATION", "ORGANIZATION", nullptr},
    {"PUBLISHER", "ORGANIZATION", nullptr},
    {"DESCRIPTION", "DESCRIPTION", nullptr},
    {"GENRE", "GENRE", nullptr},
    {"GROUPING", "GROUPING", nullptr},
    {"COMPILATION", "COMPILATION", nullptr},
    {"DATE", "DATE", nullptr},
    {"LOCATION", "LOCATION", nullptr},
    {"CONTACT", "CONTACT", nullptr},
    {"ISRC", "ISRC", nullptr},
    {"TSRC", "ISRC", nullptr},
    {"LANGUAGE", "LANGUAGE", nullptr},
    {"LYRICS", "LYRICS", nullptr},
    {"AUTHOR", "ARTIST", nullptr},
};

// FFmpeg names the ID3v2 picture types so in a picture stream's "comment"; the index is the type.
const char *const picture_types[] = {
    "Other",
    "32x32 pixels 'file icon'",
    "Other file icon",
    "Cover (front)",
    "Cover (back)",
    "Leaflet page",
    "Media (e.g. label side of CD)",
    "Lead artist/lead performer/soloist",
    "Artist/performer",
    "Conductor",
    "Band/Orchestra",
    "Composer",
    "Lyricist/text writer",
    "Recording Location",
    "During recording",
    "During performance",
    "Movie/video screen capture",
    "A bright coloured fish",
    "Illustration",
    "Band/artist logotype",
    "Publisher/Studio logotype",
};
// Index of "Cover (front)" in picture_types, so the two must stay in step.
constexpr uint32_t kFrontCover = 3;

// A FLAC metadata block's length is 24 bits.
constexpr size_t kMaxPictureBlock = (size_t{1} << 24) - 1;

const char *const kPictureTag = "METADATA_BLOCK_PICTURE";

// Writes to both comment sets, which keeps their text tags alike; add_new_tag relies on this when
// it looks in one set only.
void add_tag(oggmux_info *info, const char *key, const char *value) {
    // libtheora takes non-const pointers but does not change the texts.
    th_comment_add_tag(&info->tc, const_cast<char *>(key), const_cast<char *>(value));
    vorbis_comment_add_tag(&info->vc, key, value);
}

// The query for instance 0 returns null only when the key has no tag yet. Asking the Theora
// comments is enough, as add_tag puts each text tag into both sets.
void add_new_tag(oggmux_info *info, const char *key, const char *value) {
    if (!th_comment_query(&info->tc, const_cast<char *>(key), 0)) add_tag(info, key, value);
}

const input_key *find_input_key(const char *key) {
    for (const input_key &k : input_keys)
        if (strcmp(key, k.from) == 0) return &k;
    return nullptr;
}

// Works on the half-open range from begin to end, so a part of a longer text needs no copy first.
// A range of blanks alone gives an empty string. The casts matter because isspace is undefined for
// negative char values.
std::string trimmed(const char *begin, const char *end) {
    while (begin < end && isspace(static_cast<unsigned char>(*begin))) ++begin;
    while (end > begin && isspace(static_cast<unsigned char>(end[-1]))) --end;
    return std::string(begin, end);
}

// Null means that the picture cannot be kept. A format added here also belongs in the warning text
// of copy_input_covers.
const char *picture_mime_type(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_MJPEG:
            return "image/jpeg";
        case AV_CODEC_ID_PNG:
            return "image/png";
        case AV_CODEC_ID_GIF:
            return "image/gif";
        case AV_CODEC_ID_BMP:
            return "image/bmp";
        case AV_CODEC_ID_WEBP:
            return "image/webp";
        case AV_CODEC_ID_TIFF:
            return "image/tiff";
        default:
            return nullptr;
    }
}

// Appends v with its highest byte first, as FLAC stores numbers: 3 becomes 00 00 00 03. The
// explicit length of 4 is needed because zero bytes would end a C string.
void put32(std::string *out, uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
    out->append(b, 4);
}

}  // namespace

void add_metadata_option(oggmux_info *info, int index, const char *value) {
    // An index out of range is ignored. add_tag is used rather than add_new_tag so that an option
    // given twice keeps both values.
    if (index >= 0 && index < METADATA_OPTION_COUNT) add_tag(info, metadata_keys[index], value);
}

void copy_input_metadata(oggmux_info *info, const AVFormatContext *context) {
    if (!context) return;
    const AVDictionaryEntry *tag = nullptr;
    // The empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
    // makes the search go on after it.
    while ((tag = av_dict_get(context->metadata, "", tag, AV_DICT_IGNORE_SUFFIX))) {
        // The longest accepted key has 12 letters, so 15 characters decide every match.
        char key[16];
        size_t n = 0;
        for (; n < 15 && tag->key[n]; ++n)
            key[n] = static_cast<char>(toupper(static_cast<unsigned char>(tag->key[n])));
        key[n] = '\0';
        const input_key *k = find_input_key(key);
        if (!k) continue;
        // Only the first slash splits: "3/12" gives 3 and 12, "3/" gives just the number and "/12"
        // just the total. A value without a slash is added as it stands, untrimmed.
        const char *slash = k->total ? strchr(tag->value, '/') : nullptr;
        if (!slash) {
            add_new_tag(info, k->to, tag->value);
            continue;
        }
        const std::string number = trimmed(tag->value, slash);
        const std::string total = trimmed(slash + 1, slash + strlen(slash));
        if (!number.empty()) add_new_tag(info, k->to, number.c_str());
        if (!total.empty()) add_new_tag(info, k->total, total.c_str());
    }
}

bool is_attached_picture(const AVStream *st) {
    return st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
           (st->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

std::string picture_block(const AVStream *st) {
    const AVPacket &pic = st->attached_pic;
    const char *mime = picture_mime_type(st->codecpar->codec_id);
    if (!is_attached_picture(st) || !mime || !pic.data || pic.size <= 0) return {};
    uint32_t type = kFrontCover;
    if (const AVDictionaryEntry *e = av_dict_get(st->metadata, "comment", nullptr, 0)) {
        // The comparison is exact, so "Cover (back)" gives 4, and a comment that matches no name
        // leaves the front cover type.
        for (uint32_t i = 0; i < sizeof picture_types / sizeof *picture_types; ++i)
            if (strcmp(e->value, picture_types[i]) == 0) type = i;
    }
    const AVDictionaryEntry *title = av_dict_get(st->metadata, "title", nullptr, 0);
    const char *description = title ? title->value : "";
    // Bits per pixel: the components' depths together (24 for 8-bit YCbCr or RGB, as FLAC's own
    // tools give for a JPEG); the colour count is only for palette pictures, whose palette
    // length is not known without decoding, and 0 stands for unknown.
    uint32_t depth = 0;
    // An unknown pixel format has no descriptor and leaves the depth at 0. An 8-bit picture with
    // alpha adds up to 32, an 8-bit grey one to 8.
    if (const AVPixFmtDescriptor *d =
            av_pix_fmt_desc_get(static_cast<AVPixelFormat>(st->codecpar->format))) {
        for (int i = 0; i < d->nb_components; ++i) depth += d->comp[i].depth;
    }
    std::string block;
    // The 32 bytes are the eight 32-bit numbers of the block; the rest is the two texts and the
    // picture data. The order of the appends below is the block's layout and must not change.
    block.reserve(32 + strlen(mime) + strlen(description) + static_cast<size_t>(pic.size));
    put32(&block, type);
    put32(&block, static_cast<uint32_t>(strlen(mime)));
    block += mime;
    put32(&block, static_cast<uint32_t>(strlen(description)));
    block += description;
    // A negative size would turn into a huge unsigned number, so it is written as 0, as is the
    // height.
    put32(&block, static_cast<uint32_t>(std::max(0, st->codecpar->width)));
    put32(&block, static_cast<uint32_t>(std::max(0, st->codecpar->height)));
    put32(&block, depth);
    put32(&block, 0);
    put32(&block, static_cast<uint32_t>(pic.size));
    block.append(reinterpret_cast<const char *>(pic.data), static_cast<size_t>(pic.size));
    return block;
}

void copy_input_covers(oggmux_info *info, const AVFormatContext *context, int video_stream) {
    // Checked once before the loop, so that a file with several covers still gets all of them.
    if (!context || vorbis_comment_query_count(&info->vc, kPictureTag) > 0) return;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream *st = context->streams[i];
        if (static_cast<int>(i) == video_stream || !is_attached_picture(st) ||
            st->attached_pic.size <= 0)
            continue;
        const std::string block = picture_block(st);
        if (block.empty()) {
            subtitle_warning(info->frontend, nullptr, 0,
                             "The picture of stream #0.%u is not JPEG, PNG, GIF, BMP, WebP or "
                             "TIFF; it is not kept as a cover.",
                             i);
            continue;
        }
        // The limit applies to the whole block, so the header fields and texts count as well as
        // the picture.
        if (block.size() > kMaxPictureBlock) {
            subtitle_warning(info->frontend, nullptr, 0,
                             "The cover picture of stream #0.%u (%d bytes) is larger than a FLAC "
                             "picture block may be (16 MiB); it is not kept.",
                             i, st->attached_pic.size);
            continue;
        }
        // AV_BASE64_SIZE includes the terminating zero: a block of 100 bytes needs 34 groups of 4
        // characters plus 1, or 137. At the largest block allowed above, the size is 22369621,
        // which still fits the int casts.
        std::string text(AV_BASE64_SIZE(block.size()), '\0');
        if (!av_base64_encode(&text[0], static_cast<int>(text.size()),
                              reinterpret_cast<const uint8_t *>(block.data()),
                              static_cast<int>(block.size())))
            continue;
        // Passing c_str() ends the value at the encoder's terminating zero, so the spare byte of
        // text stays out of the tag.
        vorbis_comment_add_tag(&info->vc, kPictureTag, text.c_str());
    }
}
