// SPDX-License-Identifier: GPL-2.0-or-later
// The languages that have a two-letter ISO 639-1 code, with their three-letter ISO 639-2 codes.
#pragma once

#include <cstddef>

struct iso639_entry {
    const char *iso639_1;   // two-letter code
    const char *iso639_2t;  // terminology code
    const char *iso639_2b;  // bibliographic code where it differs, else null
};

// 184 rows, alphabetical by two-letter code, all lower case.
extern const iso639_entry iso639_table[];
extern const size_t iso639_table_size;
