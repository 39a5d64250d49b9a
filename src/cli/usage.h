// SPDX-License-Identifier: GPL-2.0-or-later
// The usage text of the command line.
#pragma once

#include <cstdio>

// Writes the banner (with libtheora's version string) and the usage text to out.
void print_usage(FILE *out);

// Writes "ogvmill 0.26", then one line per library with the version it runs with (libogg, which
// has no run-time version call: the version it was built with). Returns 0, or -1 when out could
// not take the text.
int print_version(FILE *out);
