// SPDX-License-Identifier: GPL-2.0-or-later
// The Vorbis encoder: samples to packets, handed to the multiplexer.
#include "encode/vorbis_encoder.h"

#include <vorbis/vorbisenc.h>

#include <cassert>

#include "ogg/page_writer.h"
#include "ogg/theorautils.h"

#if defined(__SANITIZE_ADDRESS__)
// libvorbisenc keeps one block of its surround set-up after vorbis_info_clear (2848 bytes for six
// channels): the library's leak, not ours. Built into sanitizer builds, so that every run of them
// (a test, a conversion by hand) leaves it out, with or without a suppression file.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions() {
    return "leak:vorbis_encode_setup_init\n";
}
#endif

void vorbis_encoder_init(oggmux_info *info) {
    vorbis_info_init(&info->vi);
    int ret;
    if (info->vorbis_quality > -99)
        ret = vorbis_encode_init_vbr(&info->vi, info->channels, info->sample_rate,
                                     static_cast<float>(info->vorbis_quality));
    else
        ret = vorbis_encode_init(&info->vi, info->channels, info->sample_rate, -1,
                                 info->vorbis_bitrate, -1);
    if (ret != 0)
        fatal(
            "The Vorbis encoder could not set up a mode according to\n"
            "the requested quality or bitrate.\n\n");
    vorbis_analysis_init(&info->vd, &info->vi);
    vorbis_block_init(&info->vd, &info->vb);
}

void vorbis_encoder_headers(oggmux_info *info) {
    ogg_packet id, comments, codebooks;
    vorbis_analysis_headerout(&info->vd, &info->vc, &id, &comments, &codebooks);
    oggmux_audio_headers(info, &id, &comments, &codebooks);
}

void vorbis_encoder_clear(oggmux_info *info) {
    vorbis_block_clear(&info->vb);
    vorbis_dsp_clear(&info->vd);
    vorbis_info_clear(&info->vi);
}

void oggmux_add_audio(oggmux_info *info, const int16_t *samples, int bytes, int samples_per_channel,
                      int e_o_s) {
    if (bytes > 0 || samples_per_channel > 0) {
        float **buffer = vorbis_analysis_buffer(&info->vd, samples_per_channel);
        const int channels = info->channels;
        for (int c = 0; c < channels; ++c) {
            float *out = buffer[c];
            const int16_t *in = samples + c;
            for (int i = 0; i < samples_per_channel; ++i, in += channels)
                out[i] = static_cast<float>(*in / 32768.0);
        }
        vorbis_analysis_wrote(&info->vd, samples_per_channel);
        if (e_o_s) vorbis_analysis_wrote(&info->vd, 0);
    } else if (e_o_s) {
        vorbis_analysis_wrote(&info->vd, 0);
    }

    ogg_packet op;
    while (vorbis_analysis_blockout(&info->vd, &info->vb) == 1) {
        vorbis_analysis(&info->vb, nullptr);
        vorbis_bitrate_addblock(&info->vb);
        if (vorbis_bitrate_flushpacket(&info->vd, &op)) {
            assert(op.granulepos != -1);
            oggmux_audio_packet(info, &op, static_cast<int>(info->vb.pcmend));
        }
        assert(vorbis_bitrate_flushpacket(&info->vd, &op) == 0);
    }
}
