// Command-line options.
#pragma once

#include "run.h"

// Parses the options of argv in command-line order into the records; permutes argv so that the
// non-option arguments end up from *first_arg on. Returns -1 to go on, or the status the process
// must exit with (the message has been printed).
int parse_options(int argc, char **argv, convert_settings *settings, oggmux_info *info,
                  entry_state *entry, int *first_arg);
