// SPDX-License-Identifier: GPL-2.0-or-later
// Writing pages to the output, serial numbers, and the fatal-error exit shared by the writers.
#pragma once

#include <ogg/ogg.h>

struct oggmux_info;

// Writes one page (header, then body); the first call settles output_seekable.
void write_page(oggmux_info *info, ogg_page *page);

// Ends the program with status 1 after printing msg on standard error.
[[noreturn]] void fatal(const char *msg);

// Starts a pass's serial numbers: none used yet.
void oggmux_reset_serials();
// Next serial number for a logical stream: never one already used in this pass.
int oggmux_next_serial();
