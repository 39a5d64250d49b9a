/*
 * Passes the arguments to ogvmill_main, whose result becomes the exit status.
 */
#include "run.h"

int main(int argc, char **argv) {
    return ogvmill_main(argc, argv);
}
