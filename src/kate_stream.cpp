/*
 * Provides Kate entry points that produce no streams: set-up ignores the requested count and
 * records zero, and the other calls do nothing.
 */
#include "theorautils.h"

void oggmux_setup_kate_streams(oggmux_info *info, int count) {
    info->n_kate_streams = 0;
    info->kate_streams = nullptr;
    (void)count;
}
void oggmux_kate_setup(oggmux_info *) {}
void oggmux_kate_headers(oggmux_info *) {}
void oggmux_kate_clear(oggmux_info *) {}
void oggmux_add_kate_text(oggmux_info *, int, double, double, const char *, size_t) {}
void oggmux_add_kate_end_packet(oggmux_info *, int, double) {}
