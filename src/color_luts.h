// Gamma, contrast, brightness and saturation correction tables.
#pragma once

#include "settings.h"

// Builds y_lut/uv_lut from the settings and prints their report lines.
void color_luts_init(convert_settings *settings);

// Applies the active tables in place to a YUV 4:2:0 picture of the given size.
void color_luts_apply(const convert_settings *settings, uint8_t *const planes[3],
                      const int linesizes[3], int width, int height);
