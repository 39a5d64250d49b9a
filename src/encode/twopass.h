// SPDX-License-Identifier: GPL-2.0-or-later
// Two-pass rate control: the Theora encoder's pass data kept in the two-pass data file.
#pragma once

#include "encode/encoder_info.h"

// Second pass: hands the encoder the first-pass data it asks for before a picture.
void twopass_feed_frame(oggmux_info *info);
// Second pass: the encoder refused a picture because the first-pass data ended before the input
// did; reports it and ends the program with status 1.
[[noreturn]] void twopass_data_exhausted();
// First pass: stores the encoder's data for the picture just submitted.
void twopass_store_frame(oggmux_info *info);
// First pass: stores the summary the encoder gives after the last picture.
void twopass_store_summary(oggmux_info *info);

// Converter set-up of the encoder for a first pass (writes the set-up chunk) or a second pass
// (switches the encoder to reading pass data, rewinds the data file).
void twopass_first_pass_setup(oggmux_info *info);
void twopass_second_pass_setup(oggmux_info *info);
