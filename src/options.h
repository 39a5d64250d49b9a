// SPDX-License-Identifier: GPL-2.0-or-later
// Command-line options.
#pragma once

#include <getopt.h>

#include "run.h"

// Reads "N:D", "N/D", a decimal such as "2.35" (reduced, terms at most 1048576) or a whole
// number "N" (denominator 1). A separated form whose numerator is not positive gives -1 as
// numerator; a denominator that is not positive becomes 1; a numerator that does not end at the
// separator leaves the denominator 1.
AVRational parse_rational(const char *text);

// Returns the crop value of text for the named side (top, bottom, left, right), or -1 after
// printing the refusal of a negative or odd value on standard error.
int check_crop(const char *side, const char *text);

// Parses argv with getopt_long (GNU permutation) and applies every option in command-line order
// to the records; the non-option arguments end up in argv from *first_arg on, in their order.
// No arguments at all print the usage text. Returns -1 to go on with the run, or the status the
// process must exit with, its message, usage text or listing already printed. Resets getopt's
// state first, so it can be called more than once in a process.
int parse_options(int argc, char **argv, convert_settings *settings, oggmux_info *info,
                  entry_state *entry, int *first_arg);

// The parser's own tables, for the checks that the usage text, the manual page and the shell
// completion name exactly the options it knows: getopt's short-option string, and the long
// options ending with an all-null entry.
const char *option_letters();
const option *option_table();
