#include "skeleton.h"

void write_skeleton_bos_page(oggmux_info *) {}
void write_fisbone_pages(oggmux_info *) {}
int write_index_placeholders(oggmux_info *) { return 0; }
void write_skeleton_eos_page(oggmux_info *) {}
int write_seek_index(oggmux_info *) { return 0; }
