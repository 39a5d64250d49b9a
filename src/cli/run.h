// SPDX-License-Identifier: GPL-2.0-or-later
// The entry point: settings, option parsing, output naming, and the passes of a run.
#pragma once

// Set when the input name is "pipe:" or "/dev/stdin".
extern int input_is_pipe;

// Derives the output name from an input argument: the extension becomes ".ogv" (an input that
// already ends in ".ogv" gets a second one). `out` holds 1024 bytes.
void derive_output_name(const char *arg, const char *input_name, char *out);

// Runs the program; returns the exit status.
int ogvmill_main(int argc, char **argv);
