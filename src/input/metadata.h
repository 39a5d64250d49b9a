// SPDX-License-Identifier: GPL-2.0-or-later
// Metadata: comment tags from the command line and from the input container, and the input's
// cover pictures.
#pragma once

#include <cstdint>
#include <string>

#include "common/ffmpeg.h"
#include "encode/encoders.h"

// Number of metadata options (--artist ... --source-hash), indexed by their key index.
enum { METADATA_OPTION_COUNT = 9 };

// Adds the tag of metadata option `index` (0 ARTIST ... 8 "SOURCE HASH") with value to the
// Theora and then the Vorbis comments; repeats add the tag again.
void add_metadata_option(oggmux_info *info, int index, const char *value);

// Copies the accepted tags of the input container (not its streams) into the Theora and Vorbis
// comments in their stored order, under the names music players read in Vorbis comments
// (album_artist as ALBUMARTIST, track "3/12" as TRACKNUMBER=3 and TRACKTOTAL=12, disc as
// DISCNUMBER, AUTHOR as ARTIST, ...). Keys match without regard to case, and a key already
// present (from the command line or an earlier tag) is skipped.
void copy_input_metadata(oggmux_info *info, const AVFormatContext *context);

// True for a stream that holds one still picture attached to the file (a music file's cover),
// which is not video.
bool is_attached_picture(const AVStream *st);

// The FLAC picture block (as METADATA_BLOCK_PICTURE carries it, before base64) for the attached
// picture of st; empty when st holds no picture in a format a picture block can name. The type
// follows the stream's "comment" (FFmpeg's name of the ID3v2 picture type), front cover when
// it has none; the description is the stream's "title".
std::string picture_block(const AVStream *st);

// Adds the attached pictures of the input, except stream `video_stream` (converted as video), to
// the Vorbis comments as METADATA_BLOCK_PICTURE tags, as players read covers from Ogg. A picture
// beyond FLAC's limit for a metadata block is left out with a warning. Adds nothing when the
// comments already hold a picture (a second pass).
void copy_input_covers(oggmux_info *info, const AVFormatContext *context, int video_stream);
