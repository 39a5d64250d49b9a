// Output picture geometry: picture size, pixel aspect ratio, colour space and their report lines.
#pragma once

#include "settings.h"
#include "theorautils.h"

// Inputs of the geometry decision, taken from the video stream and its decoder.
struct geometry_input {
    int display_width;
    int display_height;
    AVRational stream_sar;
    AVRational decoder_sar;
    int color_primaries;
    AVRational input_rate;
};

// Decides picture_width/height (0 = display size), aspect_numerator/denominator, colorspace and
// possibly lowers framerate; prints the aspect and deinterlace report lines unless `quiet`.
void picture_geometry(convert_settings *settings, const geometry_input &in, bool quiet);

// Prints the resize report line unless `quiet` (after the picture size is final).
void report_resize(const convert_settings *settings, int display_width, int display_height,
                   bool quiet);

// Prints the frame-rate change line unless `quiet`.
void report_frame_rate(const convert_settings *settings, AVRational input_rate, bool quiet);
