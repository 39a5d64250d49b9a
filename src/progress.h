// Progress report: the console line or the frontend's JSON lines.
#pragma once

#include "theorautils.h"

// Reports the conversion at media position `position` (seconds).
void print_stats(oggmux_info *info, double position);
