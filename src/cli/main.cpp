// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/run.h"

// Passes the command line unchanged to ogvmill_main, whose result becomes the exit status.
int main(int argc, char **argv) {
    return ogvmill_main(argc, argv);
}
