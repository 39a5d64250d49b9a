// SPDX-License-Identifier: GPL-2.0-or-later
// The Theora encoder: pictures to packets, by the one encoder td or by segments on several cores,
// each packet handed to the multiplexer in stream order.
#pragma once

#include "oggmux.h"

// Starts the segment encoders of a single-pass run that allows them (none with rate control over
// the whole stream, or when the tests ask for one encoder).
void theora_encoder_start(oggmux_info *info);
