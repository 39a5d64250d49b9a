// SPDX-License-Identifier: GPL-2.0-or-later
// What the command line tells the entry point beyond the conversion settings: the file names,
// the input format and the mode of the run. The option parser fills it, the run reads it.
#pragma once

struct AVInputFormat;

struct entry_state {
    char input_name[1024];
    char output_name[1024];
    int output_given;
    char pidfile_name[255];
    const AVInputFormat *input_format;  // null = probe
    int info_mode;
    // One file over many machines: the plan file, and which step this run is (plan without
    // --part or --join); part_k counts from 1.
    char plan_name[1024];
    int part_k, part_n;
    int join_mode;
};
