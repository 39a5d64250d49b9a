// The Ogg Skeleton track: fishead, fisbones, end page, and the keyframe index written into it.
#pragma once

#include "theorautils.h"

// First page of the file (settles whether the output is seekable).
void write_skeleton_bos_page(oggmux_info *info);
// Fisbones of every stream, after all BOS pages.
void write_fisbone_pages(oggmux_info *info);
// Index placeholders, one per stream; 0 or -1.
int write_index_placeholders(oggmux_info *info);
// Empty end-of-stream packet after all header pages; records content_offset.
void write_skeleton_eos_page(oggmux_info *info);
// Rewrites the fishead and fills every index placeholder in place; 0 or -1.
int write_seek_index(oggmux_info *info);
