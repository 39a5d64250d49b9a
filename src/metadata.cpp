// SPDX-License-Identifier: GPL-2.0-or-later
#include "metadata.h"

#include <cctype>
#include <cstring>

namespace {

// A position here is the index taken by add_metadata_option, and the option table codes the same
// positions as OPT_METADATA + 0 to + 8, so reordering one without the other would store values
// under wrong keys.
const char *const metadata_keys[METADATA_OPTION_COUNT] = {
    "ARTIST",    "TITLE",   "DATE",    "LOCATION",    "ORGANIZATION",
    "COPYRIGHT", "LICENSE", "CONTACT", "SOURCE HASH",
};

const char *const accepted_input_keys[] = {
    "TITLE",     "VERSION", "ALBUM",        "TRACKNUMBER", "ARTIST", "PERFORMER",
    "COPYRIGHT", "LICENSE", "ORGANIZATION", "DESCRIPTION", "GENRE",  "DATE",
    "LOCATION",  "CONTACT", "ISRC",         "AUTHOR",
};

// Both comment sets receive the same tag here, which is why copy_input_metadata can test for
// duplicates in the Theora comments alone.
void add_tag(oggmux_info *info, const char *key, const char *value) {
    // libtheora takes non-const pointers but does not change the texts.
    th_comment_add_tag(&info->tc, const_cast<char *>(key), const_cast<char *>(value));
    vorbis_comment_add_tag(&info->vc, key, value);
}

bool accepted(const char *key) {
    for (const char *k : accepted_input_keys)
        if (strcmp(key, k) == 0) return true;
    return false;
}

}  // namespace

void add_metadata_option(oggmux_info *info, int index, const char *value) {
    if (index >= 0 && index < METADATA_OPTION_COUNT) add_tag(info, metadata_keys[index], value);
}

void copy_input_metadata(oggmux_info *info, const AVFormatContext *context) {
    if (!context) return;
    const AVDictionaryEntry *tag = nullptr;
    // The empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
    // back makes the search continue after it.
    while ((tag = av_dict_get(context->metadata, "", tag, AV_DICT_IGNORE_SUFFIX))) {
        // The longest accepted key has 12 letters, so 15 characters decide every match.
        char key[16];
        size_t n = 0;
        for (; n < 15 && tag->key[n]; ++n)
            key[n] = static_cast<char>(toupper(static_cast<unsigned char>(tag->key[n])));
        key[n] = '\0';
        if (!accepted(key)) continue;
        // Renaming comes before the duplicate test, so an AUTHOR tag is skipped when an ARTIST is
        // already stored.
        if (strcmp(key, "AUTHOR") == 0) strcpy(key, "ARTIST");
        if (th_comment_query(&info->tc, key, 0)) continue;
        add_tag(info, key, tag->value);
    }
}
