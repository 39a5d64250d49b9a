#include "metadata.h"

void copy_input_metadata(oggmux_info *, const AVFormatContext *) {}
