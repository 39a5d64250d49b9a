// SPDX-License-Identifier: GPL-2.0-or-later
// Small JSON writer shared by the info report, the progress lines and the warning lines.
#pragma once

#include <cstdint>
#include <cstdio>

// Writes s as a JSON string value, quotes included: quotes, backslashes and control characters
// are escaped, and bytes that do not form valid UTF-8 become U+FFFD, so any input yields valid
// JSON. A null s is written as "".
void json_write_string(FILE *out, const char *s);

// Writes two blanks per level.
void json_indent(FILE *out, int level);

// Each writes one object member: the level's indentation, "key": value, then ",\n", or "\n" when
// last is nonzero. Keys go through the same escaping as values.
void json_add_string(FILE *out, const char *key, const char *value, int last, int level);
void json_add_int(FILE *out, const char *key, int value, int last, int level);
void json_add_long(FILE *out, const char *key, int64_t value, int last, int level);
// The value prints with six decimals ("%f" of the single-precision value), always with a '.'.
void json_add_real(FILE *out, const char *key, float value, int last, int level);

// Writes the document doc of len bytes (as written by the functions above) as one line: every
// line break and the indentation after it become one blank, and one line feed ends it.
void json_single_line(FILE *out, const char *doc, size_t len);
