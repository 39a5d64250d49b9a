// SPDX-License-Identifier: GPL-2.0-or-later
// Command-line options: one table names each option and says what it does with its argument;
// getopt's tables, the zsh completion and the documentation checks are read from it.
#pragma once

#include <string>

#include <getopt.h>

#include <climits>

#include "cli/entry_state.h"
#include "common/settings.h"
#include "encode/encoders.h"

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
// The options of the last parse that change the output file, in their order, one "name=value"
// line each: what the runs of a plan, its parts and its join must share.
const std::string &output_options_text();

int parse_options(int argc, char **argv, convert_settings *settings, oggmux_info *info,
                  entry_state *entry, int *first_arg);

// What an option takes: nothing, an optional argument joined to it, or an argument; the kinds of
// argument say what a shell completes it to.
enum class option_argument { none, optional, value, file, preset, encoding };

// The records options write to.
struct option_records {
    convert_settings *settings;
    oggmux_info *info;
    entry_state *entry;
};

struct option_entry;

// Applies one option with its argument (null when it takes none); returns -1 to go on with the
// next one, or the status the process must exit with, its message already printed.
using option_handler = int (*)(const option_entry &, const option_records &, const char *arg);

// One option. Most handlers are generic: they store into one field, reading the refusal and the
// accepted range of the entry, so an option of that kind is a line of the table and no code.
struct option_entry {
    const char *name;  // long name; null for a short letter alone
    char letter;       // short letter; 0 for none
    option_argument argument;
    option_handler apply;
    // What the handler prints: its refusal, its warning, or for a crop the side its messages name.
    const char *text = nullptr;
    long long low = INT_MIN;  // the accepted range of a numeric option
    long long high = INT_MAX;
};

// The option table, ending with an entry whose handler is null. Its order is getopt's long
// table order, which getopt's message on an ambiguous abbreviation follows.
const option_entry *option_entries();

// getopt's tables as built from option_entries(), for the checks that the usage text, the
// manual page and the shell completions name exactly the options the parser knows: the
// short-option string, and the long options ending with an all-null entry.
const char *option_letters();
const option *option_table();
