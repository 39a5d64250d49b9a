/*
 * Satisfies the geometry calls with empty bodies: settings stay unchanged, nothing prints.
 */
#include "geometry.h"

void picture_geometry(convert_settings *, const geometry_input &, bool) {}
void report_resize(const convert_settings *, int, int, bool) {}
void report_frame_rate(const convert_settings *, AVRational, bool) {}
