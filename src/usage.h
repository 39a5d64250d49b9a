// The usage text of the command line.
#pragma once

#include <cstdio>

// Writes the banner (with libtheora's version string) and the usage text to out.
void print_usage(FILE *out);
