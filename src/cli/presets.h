// SPDX-License-Identifier: GPL-2.0-or-later
// Presets: named groups of encoding settings, their listing and the -p option step.
#pragma once

#include <cstdio>

#include "common/settings.h"
#include "encode/encoders.h"

// Writes the listing of the presets to out.
void print_presets(FILE *out);

// Applies the -p argument where it stands on the command line: a preset name writes its values
// (and speed_level 0). Returns -1 when applied, else the exit status after printing the listing
// ("info") or the refusal of an unknown name.
int apply_preset(const char *name, convert_settings *settings, oggmux_info *info);

// The name of the index-th preset, in table order; null past the last one.
const char *preset_name(int index);
