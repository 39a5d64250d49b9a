/*
 * Each two-pass hook does nothing and leaves the record passed unchanged.
 */
#include "twopass.h"

void twopass_feed_frame(oggmux_info *) {}
void twopass_store_frame(oggmux_info *) {}
void twopass_store_summary(oggmux_info *) {}
void twopass_first_pass_setup(oggmux_info *) {}
void twopass_second_pass_setup(oggmux_info *) {}
