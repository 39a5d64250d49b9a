/*
 * Gives `print_stats` an empty body, so calling it reports nothing.
 */
#include "progress.h"

void print_stats(oggmux_info *, double) {}
