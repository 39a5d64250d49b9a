// SPDX-License-Identifier: GPL-2.0-or-later
// The multiplexer's record, shared by the multiplexer and the stream writers and page writer below
// it: the streams, their pages and keypoints, and what of the encoders they ask (frame rate,
// sample rate, granule positions). The encoders' own settings and state extend it (encoder_info.h).
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <kate/kate.h>
#include <ogg/ogg.h>
#include <theora/theoraenc.h>
#include <vorbis/codec.h>

#include "ogg/seek_index.h"

// Invariants of the multiplexer's files are reported as the multiplexer's, with the file that
// holds the check, and stay on in every build.
#define OGGMUX_ASSERT(expr)        \
    ((expr) ? static_cast<void>(0) \
            : __assert_fail(#expr, "src/theorautils (" __FILE__ ")", __LINE__, __func__))

enum { MAYBE_SEEKABLE = -1 };

// The step of one file over many machines that a run is, if any.
enum split_role { SPLIT_NONE, SPLIT_PLAN, SPLIT_PART, SPLIT_JOIN };

#define OGVMILL_ENCODER "ogvmill-0.26"

// Pages cut from a logical stream and not yet written, in stream order: the bytes of each page
// (header, then body) one after the other from pos. The first of them is the stream's page slot,
// the one the interleaving weighs. The buffer is reused for the whole run.
struct page_queue {
    unsigned char *bytes;
    size_t pos, len, capacity;
};

// Packets that wait before entering their logical stream, in order: the bytes of each one after
// the other, and a record per packet from `first` on. The buffers are reused for the whole run.
struct held_packet {
    size_t offset;
    long bytes;
    int64_t granulepos;
    int64_t packetno;
    int block;  // a Vorbis packet's block size
    int e_o_s;
};
struct packet_queue {
    unsigned char *bytes;
    size_t len, capacity;
    held_packet *packets;
    size_t first, count, slots;
};

// Where a stream's pages are cut: the time of the last complete packet on the stream's newest
// page, in the stream's units (-1 before its first data packet); one second is
// second_num / second_den units.
struct page_cut {
    int64_t from;
    int64_t second_num, second_den;
};

struct oggmux_kate_stream {
    kate_state k;
    kate_info ki;
    kate_comment kc;
    ogg_stream_state ko;
    page_queue pages;
    double katetime;
    seek_index index;
    int64_t last_end_time;  // ms, -1 before the first packet
};

struct mux_info {
    FILE *outfile;
    const char *outname;  // for messages; null or "/dev/stdout": standard output
    int output_seekable;
    char oshash[17];
    int audio_only;
    int video_only;
    int with_skeleton;
    int with_seek_index;
    int index_interval;
    int theora_index_reserve;
    int vorbis_index_reserve;
    int kate_index_reserve;
    int indexing_complete;
    FILE *frontend;
    int quiet;  // -q: no input description and no progress line on the console

    int sample_rate;
    vorbis_info vi;

    th_info ti;
    th_enc_ctx *td;  // in a parallel run it writes the headers and answers granule questions
    // The run's interrupt flag (null: none): once set, the video ends at the pictures the
    // workers have reached instead of waiting for every one fed.
    const volatile sig_atomic_t *interrupted;

    vorbis_dsp_state vd;

    int with_kate;

    ogg_stream_state to;
    ogg_stream_state vo;
    ogg_stream_state so;

    // Pages are cut as packets enter their stream, by the packets alone (so never by when they
    // arrive), and wait here for the interleaving.
    page_queue video_pages;
    page_queue audio_pages;
    page_cut video_cut;
    page_cut audio_cut;

    // Vorbis packets ending after the video handed over so far wait here, so that a run
    // interrupted while the video lags (its segments still being encoded) ends the sound where
    // the picture ends instead of where the input was read to.
    packet_queue held_audio;
    int64_t audio_due;     // samples: packets ending no later enter the stream at once
    int64_t audio_cut_at;  // samples: the interrupted video's end, where the sound ends (-1: none)

    double audiotime;
    double videotime;
    double duration;
    double progress_origin;  // the output time the run starts at: 0, or a part's range's start
    int vkbps;
    int akbps;
    int64_t audio_bytesout;
    int64_t video_bytesout;
    int64_t kate_bytesout;
    time_t time_started;

    int v_pkg;
    int a_pkg;
    int k_pkg;

    int passno;  // 0 single, 1 first (also the plan's run), 2 second
    split_role split;

    int n_kate_streams;
    oggmux_kate_stream *kate_streams;

    seek_index theora_index;
    seek_index vorbis_index;
    int prev_vorbis_window;
    int64_t content_offset;
};
