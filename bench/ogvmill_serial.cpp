// SPDX-License-Identifier: GPL-2.0-or-later
// ogvmill with one Theora encoder for the whole stream, as the tests ask for it: the reference
// that bench/ratectl.py holds the segments against.
#include "cli/run.h"
#include "encode/theora_encoder.h"

int main(int argc, char **argv) {
    oggmux_serial_theora = true;
    return ogvmill_main(argc, argv);
}
