// SPDX-License-Identifier: GPL-2.0-or-later
// The encoders' side of the Ogg output: each encoder makes its header packets and hands them to
// the multiplexer, which writes the header pages in their order.
#include "encode/encoders.h"

#include <cstring>

#include "ogg/progress.h"

void init_info(oggmux_info *info) {
    oggmux_defaults(info);
    info->speed_level = -1;
    info->theora_set = {-1, 64, -1, 1};  // one encoder unless the converter says otherwise
    info->threads = 0;
    info->segments = nullptr;
    info->split = SPLIT_NONE;
    info->plan = nullptr;
    info->plan_name = nullptr;
    info->part_k = info->part_n = 0;
    info->parts = nullptr;
    info->twopass_file = nullptr;
    info->twopass = 0;
}

void oggmux_init(oggmux_info *info) {
    const bool writing = info->passno != 1;
    // Tags must be in both comment records before the header calls below, as the comment header
    // packets carry them.
    if (writing) {
        th_comment_add_tag(&info->tc, const_cast<char *>("ENCODER"),
                           const_cast<char *>(OGVMILL_ENCODER));
        vorbis_comment_add_tag(&info->vc, "ENCODER", OGVMILL_ENCODER);
        if (strcmp(info->oshash, "0000000000000000") > 0) {
            th_comment_add_tag(&info->tc, const_cast<char *>("SOURCE_OSHASH"), info->oshash);
            vorbis_comment_add_tag(&info->vc, "SOURCE_OSHASH", info->oshash);
        }
    }
    if (!info->video_only) vorbis_encoder_init(info);

    oggmux_start(info);
    // Theora headers are made and its encoder started in a first pass too; Vorbis headers wait
    // until the pass is known to write.
    if (!info->audio_only) {
        theora_encoder_headers(info);
        theora_encoder_start(info);
    }
    if (!writing) return;
    if (!info->video_only) vorbis_encoder_headers(info);
    oggmux_end_headers(info);
}

void oggmux_close(oggmux_info *info) {
    if (!info->audio_only) th_info_clear(&info->ti);
    print_stats(info, info->duration);

    // Neither call checks video_only or audio_only, so each also runs when its stream was never
    // set up.
    vorbis_encoder_clear(info);
    theora_encoder_clear(info);
    // A first pass leaves the comments alone, so in a run of both passes the second still has them
    // to tag and write.
    if (info->passno != 1) {
        vorbis_comment_clear(&info->vc);
        th_comment_clear(&info->tc);
    }
    oggmux_end(info);
}

bool quiet_report(const oggmux_info *info) {
    // With twopass 3, pass 1 reports and pass 2 is quiet; with twopass 2, pass 2 still reports, as
    // no earlier pass of that run did.
    return info->frontend || info->quiet || (info->twopass == 3 && info->passno == 2);
}
