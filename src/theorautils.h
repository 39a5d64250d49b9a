// The Ogg multiplexer: encoders' output side, logical streams, page interleaving, Skeleton and
// keyframe index.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include <kate/kate.h>
#include <ogg/ogg.h>
#include <theora/theoraenc.h>
#include <vorbis/codec.h>

#include "seek_index.h"

enum { MAYBE_SEEKABLE = -1 };

#define OGVMILL_ENCODER "ogvmill-0.26"

struct oggmux_kate_stream {
    kate_state k;
    kate_info ki;
    kate_comment kc;
    ogg_stream_state ko;
    int page_valid;
    unsigned char *page;
    int page_len;
    int page_capacity;
    double katetime;
    seek_index index;
    int64_t last_end_time;  // ms, -1 before the first packet
};

struct oggmux_info {
    FILE *outfile;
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

    int sample_rate;
    int channels;
    double vorbis_quality;
    int vorbis_bitrate;
    vorbis_info vi;
    vorbis_comment vc;

    th_info ti;
    th_comment tc;
    int speed_level;
    th_enc_ctx *td;

    vorbis_dsp_state vd;
    vorbis_block vb;

    int with_kate;

    ogg_stream_state to;
    ogg_stream_state vo;
    ogg_stream_state so;

    int audio_page_valid;
    int video_page_valid;
    unsigned char *audio_page;
    unsigned char *video_page;
    int video_page_len;
    int audio_page_len;
    int video_page_capacity;
    int audio_page_capacity;

    double audiotime;
    double videotime;
    double duration;
    int vkbps;
    int akbps;
    int64_t audio_bytesout;
    int64_t video_bytesout;
    int64_t kate_bytesout;
    time_t time_started;

    int v_pkg;
    int a_pkg;
    int k_pkg;

    FILE *twopass_file;
    int twopass;  // 0 single, 1 first pass only, 2 second pass only, 3 both in one run
    int passno;   // 0 single, 1 first, 2 second

    int n_kate_streams;
    oggmux_kate_stream *kate_streams;

    seek_index theora_index;
    seek_index vorbis_index;
    int prev_vorbis_window;
    int64_t content_offset;
};

// Gives the record its defaults; once per run, before options are applied.
void init_info(oggmux_info *info);

// Sets up every output stream and writes all header pages (none in a first pass).
void oggmux_init(oggmux_info *info);

// Encodes one picture; a nonzero end flag marks the last picture of the stream.
void oggmux_add_video(oggmux_info *info, th_ycbcr_buffer ycbcr, int e_o_s);

// Encodes interleaved signed 16-bit samples: total values, values per channel, end flag.
void oggmux_add_audio(oggmux_info *info, const int16_t *samples, int bytes, int samples_per_channel,
                      int e_o_s);

// Creates `count` empty Kate stream records (none for 0), before oggmux_init.
void oggmux_setup_kate_streams(oggmux_info *info, int count);
// Encodes one subtitle event of Kate stream `idx`, shown from t0 to t1 seconds.
void oggmux_add_kate_text(oggmux_info *info, int idx, double t0, double t1, const char *text,
                          size_t len);
// Ends Kate stream `idx` at time t seconds.
void oggmux_add_kate_end_packet(oggmux_info *info, int idx, double t);

// Writes every finished page the interleaving rule allows; e_o_s is nonzero once the final data of
// the audio or the video stream has been submitted.
void oggmux_flush(oggmux_info *info, int e_o_s);

// The slots as oggmux_flush sees them, for the choice of the next page to write.
struct flush_slots {
    bool audio_only, video_only;
    bool video_full, audio_full;
    double videotime, audiotime;
    bool kate_full;  // some Kate slot is full; katetime is the earliest of them
    double katetime;
};
enum flush_choice { WRITE_NONE, WRITE_VIDEO, WRITE_AUDIO, WRITE_KATE };

// Which held page goes out next: the earlier of audio and video (ties to video) while both run, a
// Kate page before any page not earlier than it, and once an end flag is set whatever is held.
flush_choice flush_decision(const flush_slots &slots, int e_o_s);

// Writes one page (header, then body); the first call settles output_seekable.
void write_page(oggmux_info *info, ogg_page *page);

// Ends the pass: final progress report, releases encoders, streams and page buffers, closes the
// output after a writing pass (status 1 when any of it failed to reach the file).
void oggmux_close(oggmux_info *info);

// Number of significant bits of v, 0 for 0.
int bit_length(unsigned v);

// Ends the program with status 1 after printing msg on standard error.
[[noreturn]] void fatal(const char *msg);

// Next serial number for a logical stream: never one already used in this pass.
int oggmux_next_serial();

// Kate branch of the multiplexer (kate_stream.cpp): per-stream set-up in oggmux_init, header
// pages, and release in oggmux_close.
void oggmux_kate_setup(oggmux_info *info);
void oggmux_kate_headers(oggmux_info *info);
void oggmux_kate_clear(oggmux_info *info);
