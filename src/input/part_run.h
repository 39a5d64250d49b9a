// SPDX-License-Identifier: GPL-2.0-or-later
// A part of a plan: the segments of one contiguous range, encoded from the input's packets alone.
// The input is sought to the keyframe the range's first segment decodes from, its packets are
// checked against the plan's as they come, and the workers decode and encode the pictures the
// plan names, into the part file.
#pragma once

#include "common/settings.h"
#include "encode/encoders.h"
#include "input/video_path.h"

// Runs part info->part_k of info->part_n of info->plan over the opened input, whose video path
// is prepared and whose Theora settings are set; info->interrupted is the run's interrupt flag.
// Returns 0 with the part file written, or 1 after a message (no part file left).
int part_run(convert_settings *s, oggmux_info *info, video_state *v);
