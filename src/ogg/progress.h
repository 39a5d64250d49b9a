// SPDX-License-Identifier: GPL-2.0-or-later
// Progress report: the console line or the frontend's JSON lines.
#pragma once

#include <cstddef>
#include <ctime>

#include "ogg/oggmux.h"

// Reports the conversion at media position `position` (seconds), at most once per half second
// of media time unless the position went back or the estimate is finished.
void print_stats(mux_info *info, double position);

// Wall-clock seconds still needed at `position`, from the pace so far; 0.0 when unknown.
double estimated_time_left(const mux_info *info, double position);
// Expected output size in megabytes from the audio and video bytes so far; 0.0 when unknown.
double estimated_size(const mux_info *info, double position);

// The text one report would print at `position`, as the wall clock reads `now`: the frontend's
// JSON line when info->frontend is set, else the console line (empty when a pass other than
// the first is not past 0). Returns the length, as snprintf does.
int format_progress(char *buf, size_t size, const mux_info *info, double position, time_t now);
