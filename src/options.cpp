#include "options.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

int parse_options(int argc, char **argv, convert_settings *, oggmux_info *, entry_state *entry,
                  int *first_arg) {
    static const option long_options[] = {
        {"output", required_argument, nullptr, 'o'},
        {"format", required_argument, nullptr, 'f'},
        {nullptr, 0, nullptr, 0},
    };
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "o:f:", long_options, nullptr)) != -1) {
        switch (c) {
            case 'o':
                snprintf(entry->output_name, sizeof entry->output_name, "%s", optarg);
                entry->output_given = 1;
                break;
            case 'f':
                entry->input_format = av_find_input_format(
                    strcmp(optarg, "video4linux") == 0 ? "video4linux2" : optarg);
                break;
            default:
                break;
        }
    }
    *first_arg = optind;
    return -1;
}
