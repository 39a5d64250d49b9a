// SPDX-License-Identifier: GPL-2.0-or-later
// Theora on several cores: the pictures are cut into fixed segments by picture index, each
// segment is encoded by a fresh encoder on a worker thread, and the packets come back in stream
// order with their granule positions rebased, so the bytes never depend on the thread count.
//
// A segment gets its pictures in one of two ways. Copies: the caller converts every picture and
// the segment holds it until its worker takes it. Or the input's video packets: the segment holds
// the packets from a keyframe before its first picture on, and for each of its pictures only the
// timestamp of the decoded frame it comes from; its worker decodes the packets again and runs its
// own picture chain. Packets cost a small fraction of the memory, and the conversion runs on
// every core. The two give the same pictures, so a stream may mix them segment by segment.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include <ogg/ogg.h>
#include <theora/theoraenc.h>

#include "common/ffmpeg.h"

struct picture_chain_config;

// The encoder settings the converter applied to its encoder, repeated on every segment encoder.
struct theora_settings {
    int speed_level;  // -1: the library's default
    int keyint;       // keyframe frequency as the encoder accepted it
    int rate_buffer;  // -1: the library's default
    int serial_only;  // rate control that spans the whole stream: one encoder
};

struct segment_encoder;

// Pictures per segment: the least multiple of the keyframe interval of at least 64 pictures, or
// where each segment's rate control starts cold (bitrate mode without a warm-up) of at least 256,
// so that segments never put keyframes closer than the interval.
int segment_length(int keyint, bool cold_rate_control);

// Bitrate mode: the pictures before each segment but the first that its encoder runs through to
// warm up its rate control (their packets dropped): the least multiple of the keyframe interval
// of at least 64, or 0 (none, the segment starts cold) above 128 pictures or 256 MiB of
// pictures of picture_bytes each. A warm-up that runs the rate buffer dry at the coarsest
// quantizer leaves its segment only a few pictures' worth in the buffer, as one encoder would
// have by then; its packets decide that, so it too follows the pictures and the settings alone.
int segment_warmup(int keyint, bool bitrate_mode, size_t picture_bytes);
// The segment length for these settings and pictures of picture_bytes.
int segment_layout(int keyint, bool bitrate_mode, size_t picture_bytes);
// The segment length and warm-up of the segments of frames of ti with these settings.
int segment_frame_layout(const th_info &ti, const theora_settings &settings, int *warmup);

// The bytes pictures waiting for a worker, the workers' own decoders and encoders and the caller's
// decoder may hold: min(2 GiB, a quarter of physical memory).
size_t segment_picture_budget();
// What the caller's decoder may give the pictures of its threads, each of which holds one: at
// 2160p eight threads, below 1080p FFmpeg's default.
constexpr size_t kDecoderThreadBytes = size_t{96} << 20;

// Starts up to `threads` workers (0: one per processor the process may use; fewer when the system
// refuses a thread; with none, negative `threads` included, the caller's thread encodes, in the
// same segments). Pictures are ti's frame size.
segment_encoder *segment_encoder_start(const th_info &ti, const theora_settings &settings,
                                       int threads, size_t budget);

enum segment_status { SEGMENT_OK, SEGMENT_NO_ENCODER, SEGMENT_NO_MEMORY, SEGMENT_NO_PICTURE };

// Lets segments take the input's packets instead of pictures: `st` is the video stream (its
// parameters are copied) and `chain` the picture chain every worker runs. Before the first
// packet. Workers then use their own decoder and chain, so fewer may run at once to stay within
// the budget.
void segment_encoder_redecode(segment_encoder *se, const AVStream *st,
                              const picture_chain_config &chain);
// Whether copies of the pictures are the better way for this run: a few workers, whose copies
// need little memory (at most 512 MiB). Before segment_encoder_redecode.
bool segment_encoder_copies_suffice(const segment_encoder *se);
// One packet of the video stream, in the order the caller's decoder gets it (a reference is
// kept, the data is not copied), with that decoder's reordering delay (has_b_frames).
void segment_encoder_packet(segment_encoder *se, const AVPacket *pkt, int reorder);

// Gives the picture of a decoded frame: fills ycbcr; false on failure (the caller reports it).
using segment_picture_fn = bool (*)(void *context, th_ycbcr_buffer ycbcr);

// Places one picture shown dups + 1 times, named by the timestamp of the decoded frame it comes
// from (unique and rising in presentation order, and the frame decoded from the packets given
// above). Segments that take packets keep only the timestamp; others call picture() (at most once)
// for a copy. SEGMENT_NO_PICTURE when picture() failed.
segment_status segment_encoder_add_frame(segment_encoder *se, int64_t timestamp, int dups,
                                         bool last, segment_picture_fn picture, void *context);

// Copies one picture shown dups + 1 times into the segments it belongs to, waiting while the
// budget is full; `last` marks the final picture of the stream. Fails once an encoder could not
// be made, or when not even one picture buffer could be.
segment_status segment_encoder_add(segment_encoder *se, th_ycbcr_buffer ycbcr, int dups, bool last);

// Segments a plan lays out (a part of a plan run on another machine): the caller names every
// picture of a segment, its warm-up's first, and then gives it the input's video packets from the
// keyframe it decodes from on. After segment_encoder_redecode.
struct named_picture {
    int64_t key;  // the decoded frame's timestamp
    int dups;
};
// Begins segment `number`, whose first picture is the stream's picture `first` (repeats counted):
// the first `warm` of the items warm up its encoder; `last` marks the stream's final segment;
// `reorder` is the decoder's reordering delay. Segments begin in order.
void segment_encoder_begin_named(segment_encoder *se, int64_t number, int64_t first,
                                 const named_picture *items, size_t count, size_t warm, bool last,
                                 int reorder);
// One more packet for segment `number` (a reference is kept), and the end of its packets.
void segment_encoder_named_packet(segment_encoder *se, int64_t number, const AVPacket *pkt);
void segment_encoder_named_complete(segment_encoder *se, int64_t number);
// No more segments: segment_encoder_packetout waits for each.
void segment_encoder_end(segment_encoder *se);
// Whether one more segment may begin within the window of segments begun and not handed over.
bool segment_encoder_room(segment_encoder *se);
// The pictures per segment, and those of the warm-up.
int segment_encoder_length(const segment_encoder *se, int *warmup);

// The next packet in stream order of a finished segment, or 0 when the next segment is still
// being encoded. Waits for it instead when four segments more than the workers have begun since,
// and after the last picture, so that what waits in memory stays bounded. The packet's data stays
// valid until the next call. Returns -1 when an encoder could not be made, -2 when a worker could
// not decode its segment's pictures again.
int segment_encoder_packetout(segment_encoder *se, ogg_packet *op);
// As segment_encoder_packetout, but never waits: 0 while the next segment is being encoded.
int segment_encoder_packetout_ready(segment_encoder *se, ogg_packet *op);

// Ends the stream early (an interrupted run): each worker stops after the picture it is on
// (encoding at least one of its segment), the stream ends at the first segment in order that
// was not encoded whole, and later pictures are not taken. The final add still marks the end.
void segment_encoder_cut(segment_encoder *se);
// Cuts as above as soon as *flag (a signal handler's, read on the caller's thread only) is set,
// also while the caller waits for a segment.
void segment_encoder_watch(segment_encoder *se, const volatile sig_atomic_t *flag);

// Number of worker threads running.
int segment_encoder_workers(const segment_encoder *se);
// Segments so far that took packets, and that took copies of pictures.
void segment_encoder_counts(const segment_encoder *se, int64_t *packet_fed, int64_t *picture_fed);

// Stops the workers and releases everything; pictures not yet encoded are dropped.
void segment_encoder_free(segment_encoder *se);
