/*
 * Leaves settings and pictures unchanged: both functions have empty bodies.
 */
#include "color_luts.h"

void color_luts_init(convert_settings *) {}
void color_luts_apply(const convert_settings *, uint8_t *const[3], const int[3], int, int) {}
