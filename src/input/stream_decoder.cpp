// SPDX-License-Identifier: GPL-2.0-or-later
// Decoders for the streams of the input.
#include "input/stream_decoder.h"

AVCodecContext *open_decoder(const AVStream *st, int threads) {
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return nullptr;
    AVCodecContext *c = avcodec_alloc_context3(codec);
    if (!c) return nullptr;
    if (avcodec_parameters_to_context(c, st->codecpar) < 0) {
        avcodec_free_context(&c);
        return nullptr;
    }
    c->pkt_timebase = st->time_base;
    // Decoder threads are free: frames and their dts come out unchanged. Each holds pictures of
    // its own, so a run given few threads gives its decoder few too.
    c->thread_count = threads;
    if (avcodec_open2(c, codec, nullptr) < 0) avcodec_free_context(&c);
    return c;
}
