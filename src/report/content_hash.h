// SPDX-License-Identifier: GPL-2.0-or-later
// The 64-bit content hash of a file (size plus the sums of its first and last 64 KiB) and the
// file facts the info report needs.
#pragma once

#include <cstdint>
#include <cstdio>

// Returns the hash of the regular file at path, or 0 when it cannot be opened or is not a
// regular file (a pipe, a device, "pipe:"): those are never opened for reading, so no byte is
// taken from a stream the converter reads.
uint64_t content_hash(const char *path);

// Writes the hash as exactly 16 lower-case hexadecimal digits and a NUL into text.
void content_hash_text(uint64_t hash, char text[17]);

// Writes the string member "oshash" (not last) at level when the hash of path is not 0.
void json_oshash(FILE *out, const char *path, int level);

// Returns the size in bytes of the regular file at path, or 0 when it cannot be opened or is not
// a regular file.
int64_t file_size(const char *path);
