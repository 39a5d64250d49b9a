// SPDX-License-Identifier: GPL-2.0-or-later
// Segments of pictures encoded in parallel by fresh Theora encoders. Ownership moves through one
// lock: the main thread owns a segment until its first picture is queued; then a worker claims
// it, encodes what arrives and marks it done; from then on the main thread reads its packets
// without the lock. Picture buffers move the same way: from the free list to a segment's queue,
// and back once the encoder has taken the picture. A segment that takes packets gets them the
// same way as its pictures, and its worker releases each once its decoder has it.
#include "encode/segment_encoder.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "picture/picture_chain.h"

namespace {

// What a worker that decodes again holds itself beyond its encoder, in pictures of the input's
// size: the decoder's references and delay, and the chain's result (measured at 2160p).
constexpr size_t kRedecodePictures = 4;
// Decoder threads of a worker whose segments are longer than 256 pictures.
constexpr int kLongSegmentDecoderThreads = 4;
// What an encoder holds, in frame-size pictures.
constexpr size_t kEncoderPictures = 10;
// Bitrate mode: the most the pictures that warm up a segment's rate control may take, kept by
// the main thread (at 1080p 64 pictures are 200 MB; at 2160p segments start cold).
constexpr size_t kWarmupBytes = size_t{256} << 20;
// Bitrate mode: the most a segment whose warm-up ran its rate buffer dry starts with in the
// buffer, in pictures of the rate (see end_warmup); and the smallest buffer the encoder takes.
constexpr int64_t kDrainedPictures = 4;
constexpr int kLeastBuffer = 12;

struct queued_picture {
    unsigned char *data;  // null: the decoded frame `key`, which the worker decodes again
    int64_t key;
    int dups;
};

struct packet_record {
    size_t offset;
    long bytes;
    int64_t granulepos;
};

struct segment {
    int64_t number = 0;
    int64_t first = 0;    // stream index of its first picture, repeats counted
    int pictures = 0;     // main thread: pictures placed, repeats counted
    bool listed = false;  // main thread: its first item is queued
    // Items at the queue's front that only warm up the encoder's rate control: the pictures
    // just before the segment, whose packets are dropped. Set before the segment is listed.
    size_t warm = 0;
    int warm_frames = 0;  // their pictures, repeats counted
    // The encoder's: the stream index of the encoder's picture 0; whether it is warming up, the
    // warm-up's packets so far and the last keyframe among them.
    int64_t origin = 0;
    bool warming = false;
    int64_t warm_packets = 0, warm_last_key = 0;
    // The warm-up's second half: its bits, its delta pictures that were coded and those of them
    // at the coarsest quantizer; whether its last picture had the drained buffer, and the
    // encoder's own buffer.
    int64_t warm_bits = 0;
    int warm_coded = 0, warm_coarsest = 0;
    bool drained = false;
    int rate_buffer = 0;
    int64_t bitrate = 0, fps_numerator = 1, fps_denominator = 1;
    bool redecode = false;  // main thread: takes the input's packets
    int reorder = 0;        // the caller's decoder's reordering delay when the segment began
    // Under the lock: the picture queue, the packets and the hand-over flags.
    std::vector<queued_picture> queue;
    size_t consumed = 0;
    std::vector<AVPacket *> packets_in;  // the first packet_count hold references
    size_t packet_count = 0;
    bool claimed = false, complete = false, last = false, done = false, failed = false;
    bool undecodable = false;      // a picture never came out of the packets
    bool cut = false;              // encoding stopped before the segment's pictures ran out
    std::condition_variable more;  // the worker waits here for pictures and packets
    // The encoder and the output: the worker's until done, then the main thread's.
    th_enc_ctx *enc = nullptr;
    std::vector<unsigned char> bytes;
    std::vector<packet_record> packets;
    size_t taken = 0;
};

// A packet of the video stream the main thread's decoder had.
struct past_packet {
    AVPacket *pkt;
    int64_t index;  // in decode order
    bool key;
};

}  // namespace

struct segment_encoder {
    th_info ti;
    theora_settings settings;
    int length = 0;  // pictures per segment
    // Bitrate mode: the pictures, repeats counted, that warm up the rate control of each segment
    // but the first (0: none). A fresh one-pass rate control knows nothing of the pictures: the
    // segment's first keyframe jumps or dips, and its rate goes astray. Its encoder first runs
    // through the pictures before the segment, a multiple of the keyframe interval so that the
    // segment still opens with a keyframe, and drops their packets; by then its rate control is
    // where one encoder's would be. What a segment spends so follows the pictures and the
    // settings alone, whichever thread encodes it.
    int warmup = 0;
    int window = 1;  // segments begun and not yet handed over, at most
    size_t picture_bytes = 0;
    size_t max_pictures = 0;
    size_t budget = 0;

    std::mutex lock;
    std::condition_variable claimable;  // idle workers
    std::condition_variable freed;      // the main thread, for a picture buffer
    std::condition_variable finished;   // the main thread, for a segment to be done
    std::deque<segment *> segments;     // unfinished or not yet handed over, in order
    int64_t next_claim = 0;
    int active = 0, active_limit = 0;  // segments being encoded, and how many may be
    bool stopping = false;
    bool cutting = false;
    bool any_failed = false;
    std::vector<unsigned char *> free_pictures;
    std::vector<std::thread> workers;

    // Set before the first packet, read only afterwards.
    bool redecode = false;
    AVCodecParameters *par = nullptr;
    AVRational time_base{0, 1};
    picture_chain_config chain;

    // The main thread's own.
    std::vector<unsigned char *> all_pictures;
    std::vector<segment *> spare;
    segment *tail = nullptr;
    int64_t started = 0;  // segments begun
    int64_t fed = 0;      // pictures placed, repeats counted
    bool ended = false;
    bool over = false;  // a cut segment's last packet has been handed over
    const volatile sig_atomic_t *interrupted = nullptr;
    int64_t handed = 0;               // packets handed over
    std::deque<past_packet> history;  // back to a keyframe a segment to come may start at
    std::vector<AVPacket *> spare_packets;
    // The last `warmup` pictures placed, repeats counted, as copies, oldest at warm_head.
    struct warm_picture {
        unsigned char *data;
        int dups;
    };
    std::vector<warm_picture> warm_ring;
    size_t warm_head = 0, warm_count = 0;
    int warm_frames = 0;
    std::vector<unsigned char *> warm_spare;
    int64_t packets_seen = 0;
    int reorder = 0;
    bool fresh_ok = true;  // new segments may take packets: the timestamps are unique so far
    int64_t packet_fed = 0, picture_fed = 0;
};

namespace {
// The rate buffer the converter's encoder has, in pictures.
int rate_buffer(const theora_settings &s) {
    return s.rate_buffer >= 0 ? s.rate_buffer : std::min(s.keyint, 256);
}

th_enc_ctx *open_encoder(const segment_encoder &se) {
    th_enc_ctx *enc = th_encode_alloc(&se.ti);
    if (!enc) return nullptr;
    const theora_settings &s = se.settings;
    if (s.speed_level >= 0) {
        int level = s.speed_level;
        th_encode_ctl(enc, TH_ENCCTL_SET_SPLEVEL, &level, sizeof level);
    }
    int keyint = s.keyint;
    th_encode_ctl(enc, TH_ENCCTL_SET_KEYFRAME_FREQUENCY_FORCE, &keyint, sizeof keyint);
    if (s.rate_buffer >= 0) {
        int buffer = s.rate_buffer;
        th_encode_ctl(enc, TH_ENCCTL_SET_RATE_BUFFER, &buffer, sizeof buffer);
    }
    return enc;
}

void collect_packets(segment *seg, int shift) {
    ogg_packet op;
    while (th_encode_packetout(seg->enc, 0, &op) > 0) {
        if (seg->warming) {
            // Only the segment's own pictures are written; the forced keyframe that opens them
            // needs the warm-up's last keyframe one interval before it.
            if (th_packet_iskeyframe(&op) == 1) seg->warm_last_key = seg->warm_packets;
            ++seg->warm_packets;
            // A data packet's first byte: 0, the frame type (1: delta) and the first quantizer
            // index (0: the coarsest).
            if (2 * seg->warm_packets > seg->warm_frames) {
                seg->warm_bits += 8 * int64_t{op.bytes};
                if (op.bytes > 0 && (op.packet[0] & 0xC0) == 0x40) {
                    ++seg->warm_coded;
                    seg->warm_coarsest += (op.packet[0] & 0x3F) == 0;
                }
            }
            continue;
        }
        // The encoder counts from picture 0; the stream from the encoder's first picture.
        seg->packets.push_back(
            {seg->bytes.size(), op.bytes, op.granulepos + (seg->origin << shift)});
        seg->bytes.insert(seg->bytes.end(), op.packet, op.packet + op.bytes);
    }
}

// Before the warm-up's last submission, of `pictures` repeats counted: a warm-up that ran its
// buffer dry caps the buffer with it (see end_warmup).
void drain_check(segment *seg, int pictures) {
    if (!seg->warming || seg->warm_packets + pictures != seg->warm_frames) return;
    if (seg->warm_coded == 0 || seg->warm_coarsest < seg->warm_coded) return;
    // Its share of the rate: the pictures of the second half so far.
    const int64_t late = seg->warm_packets - seg->warm_frames / 2;
    if (seg->warm_bits * seg->fps_numerator <= late * seg->bitrate * seg->fps_denominator) return;
    // The buffer caps what it holds after each picture: the smallest the encoder takes, at a
    // lower rate for this one picture, caps it at kDrainedPictures of the real rate's.
    long bitrate =
        std::max<long>(1, static_cast<long>(seg->bitrate * kDrainedPictures / kLeastBuffer));
    int buffer = kLeastBuffer;
    th_encode_ctl(seg->enc, TH_ENCCTL_SET_BITRATE, &bitrate, sizeof bitrate);
    th_encode_ctl(seg->enc, TH_ENCCTL_SET_RATE_BUFFER, &buffer, sizeof buffer);
    seg->drained = true;
}

void encode_picture(segment *seg, th_ycbcr_buffer ycbcr, int dups, int shift) {
    bool one_by_one = false;
    if (dups > 0) {
        int count = dups;
        // The encoder refuses counts not below its keyframe frequency: submit the repeats.
        one_by_one =
            th_encode_ctl(seg->enc, TH_ENCCTL_SET_DUP_COUNT, &count, sizeof count) == TH_EINVAL;
        for (int i = 0; one_by_one && i < dups; ++i) {
            drain_check(seg, 1);
            th_encode_ycbcr_in(seg->enc, ycbcr);
            collect_packets(seg, shift);
        }
    }
    drain_check(seg, one_by_one ? 1 : dups + 1);
    th_encode_ycbcr_in(seg->enc, ycbcr);
    collect_packets(seg, shift);
}

void picture_planes(const segment_encoder &se, unsigned char *data, th_ycbcr_buffer ycbcr) {
    const int w = static_cast<int>(se.ti.frame_width), h = static_cast<int>(se.ti.frame_height);
    ycbcr[0] = {w, h, w, data};
    ycbcr[1] = {w / 2, h / 2, w / 2, data + static_cast<size_t>(w) * h};
    ycbcr[2] = {w / 2, h / 2, w / 2, ycbcr[1].data + static_cast<size_t>(w / 2) * (h / 2)};
}

void copy_picture(th_ycbcr_buffer from, th_ycbcr_buffer to) {
    for (int p = 0; p < 3; ++p)
        for (int r = 0; r < to[p].height; ++r)
            memcpy(to[p].data + static_cast<size_t>(r) * to[p].stride,
                   from[p].data + static_cast<ptrdiff_t>(r) * from[p].stride, to[p].width);
}

void release_encoder(segment *seg) {
    if (seg->enc) th_encode_free(seg->enc);
    seg->enc = nullptr;
}

// Opens the segment's encoder; it warms up on the segment's warm items first.
bool begin_encoding(const segment_encoder &se, segment *seg) {
    seg->enc = open_encoder(se);
    seg->warming = seg->warm > 0;
    seg->warm_packets = seg->warm_last_key = 0;
    seg->warm_bits = 0;
    seg->warm_coded = seg->warm_coarsest = 0;
    seg->drained = false;
    seg->rate_buffer = rate_buffer(se.settings);
    seg->bitrate = se.ti.target_bitrate;
    seg->fps_numerator = se.ti.fps_numerator;
    seg->fps_denominator = se.ti.fps_denominator;
    seg->origin = seg->first - (seg->warming ? seg->warm_frames : 0);
    return seg->enc != nullptr;
}

// Before the segment's first picture: the encoder forces a keyframe there only if the warm-up's
// last one lies an interval back. Below 64 pictures the interval puts keyframes inside the warm-up
// too, and those keep it; one put by a scene change would not force one there, so the segment then
// starts with a fresh encoder instead.
//
// A warm-up whose second half spent more than the rate with every delta picture at the coarsest
// quantizer is running its buffer dry. A fresh encoder starts three-quarters full, so at the
// segment's start it still holds part of a keyframe interval's worth, which the segment would
// spend on top of its share; one encoder at such a rate has long run dry and drops pictures.
// The warm-up's last picture then goes with a buffer that caps what is left at a few pictures'
// worth, and the segment starts with the encoder's own buffer and rate again (20 s 720p at
// 500 kbit/s, mandelbrot: +3.3 % against the rate instead of +12.4, one encoder +2.7; 1080p
// grain: +7.6 instead of +9.9, one encoder +6.8). The warm-up's packets decide it, so it still
// follows the pictures and the settings alone.
bool end_warmup(const segment_encoder &se, segment *seg) {
    seg->warming = false;
    if (seg->warm_frames - seg->warm_last_key == se.settings.keyint) {
        if (seg->enc && seg->drained) {
            long bitrate = static_cast<long>(seg->bitrate);
            th_encode_ctl(seg->enc, TH_ENCCTL_SET_BITRATE, &bitrate, sizeof bitrate);
            th_encode_ctl(seg->enc, TH_ENCCTL_SET_RATE_BUFFER, &seg->rate_buffer,
                          sizeof seg->rate_buffer);
        }
        return seg->enc != nullptr;
    }
    release_encoder(seg);
    seg->enc = open_encoder(se);
    seg->origin = seg->first;
    return seg->enc != nullptr;
}

void release_packets(segment *seg) {
    for (size_t i = 0; i < seg->packet_count; ++i) av_packet_unref(seg->packets_in[i]);
    seg->packet_count = 0;
}

// A worker's decoder and picture chain for segments that take packets. The decoder is made
// afresh for each segment, so its pictures never depend on which segments the worker had before.
struct redecoder {
    AVCodecContext *dec = nullptr;
    AVFrame *frame = nullptr;
    picture_chain *chain = nullptr;
    bool pending = false;  // frame holds a decoded picture not yet matched
    bool have_last = false;
    int64_t last_key = 0;
    th_ycbcr_buffer last;  // the chain's result for last_key
    size_t sent = 0;       // packets of the segment given to the decoder
    bool drained = false;
    int encoded = 0;  // pictures of the segment encoded

    ~redecoder() {
        avcodec_free_context(&dec);
        av_frame_free(&frame);
        picture_chain_close(&chain);
    }

    bool reset(const segment_encoder &se, int reorder) {
        avcodec_free_context(&dec);
        if (frame) av_frame_unref(frame);
        pending = have_last = drained = false;
        sent = 0;
        encoded = 0;
        if (!frame) frame = av_frame_alloc();
        if (!chain) {
            char error[256];
            chain = picture_chain_open(se.chain, error, sizeof error);
        }
        const AVCodec *codec = avcodec_find_decoder(se.par->codec_id);
        if (!frame || !chain || !codec) return false;
        dec = avcodec_alloc_context3(codec);
        if (!dec || avcodec_parameters_to_context(dec, se.par) < 0) return false;
        dec->pkt_timebase = se.time_base;
        // The other workers have the other cores; segments longer than 256 pictures (a long
        // keyframe interval) are few at once on a clip of some seconds, and decoding on one core
        // made -K 512 slower than one encoder (a 20 s 720p clip: 19.8 s against 15.4; with
        // four threads 13.3 s).
        dec->thread_count = se.length > 256 ? kLongSegmentDecoderThreads : 1;
        // A fresh decoder learns some streams' reordering late: it starts where the caller's
        // decoder had got to, so the pictures come out in the same order.
        dec->has_b_frames = std::max(dec->has_b_frames, reorder);
        if (avcodec_open2(dec, codec, nullptr) < 0) {
            avcodec_free_context(&dec);
            return false;
        }
        return true;
    }
};

enum redecode_result { REDECODE_FOUND, REDECODE_MISSING, REDECODE_STOPPED };

// With the lock held: decodes the segment's packets on to the frame with timestamp `key` and runs
// the chain on it into rd.last.
redecode_result decode_frame(segment_encoder *se, segment *seg, redecoder &rd, int64_t key,
                             std::unique_lock<std::mutex> &lk) {
    if (rd.have_last && rd.last_key == key) return REDECODE_FOUND;  // a repeat across items
    if (!rd.dec) return REDECODE_MISSING;
    for (;;) {
        if (rd.pending) {
            const int64_t k = rd.frame->pts;
            rd.pending = false;
            if (k == key) {
                lk.unlock();
                char error[256];
                const bool ok = picture_chain_run(rd.chain, rd.frame, rd.last, error, sizeof error);
                av_frame_unref(rd.frame);
                lk.lock();
                rd.have_last = ok;
                rd.last_key = key;
                return ok ? REDECODE_FOUND : REDECODE_MISSING;
            }
            av_frame_unref(rd.frame);
            // Pictures before the segment's, or between its kept ones, are passed over.
            if (k != AV_NOPTS_VALUE && k > key) return REDECODE_MISSING;
            continue;
        }
        lk.unlock();
        const int r = avcodec_receive_frame(rd.dec, rd.frame);
        lk.lock();
        if (r == 0) {
            rd.pending = true;
            continue;
        }
        if (r != AVERROR(EAGAIN)) return REDECODE_MISSING;
        // After a cut no more packets come: what was given is decoded to its end.
        const auto cut_here = [&] { return se->cutting && rd.encoded > 0; };
        seg->more.wait(lk, [&] {
            return se->stopping || cut_here() || rd.sent < seg->packet_count || seg->complete ||
                   se->cutting;
        });
        if (se->stopping || cut_here()) return REDECODE_STOPPED;
        if (rd.sent < seg->packet_count) {
            AVPacket *pkt = seg->packets_in[rd.sent++];
            // Pictures shown before the segment's first are decoded only where later ones
            // refer to them: a keyframe far back then costs a fraction of a full decode.
            // (A segment of a plan names its warm-up's pictures too.)
            const int64_t first = seg->queue[seg->queue[0].data ? seg->warm : 0].key;
            const bool before = pkt->pts != AV_NOPTS_VALUE && pkt->pts < first;
            lk.unlock();
            rd.dec->skip_frame = before ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
            avcodec_send_packet(rd.dec, pkt);  // a corrupt packet is skipped, as it was before
            av_packet_unref(pkt);
            lk.lock();
        } else if (!rd.drained) {
            lk.unlock();
            avcodec_send_packet(rd.dec, nullptr);
            lk.lock();
            rd.drained = true;
        } else {
            return REDECODE_MISSING;
        }
    }
}

void worker_main(segment_encoder *se) {
    const int shift = se->ti.keyframe_granule_shift;
    redecoder rd;
    std::unique_lock<std::mutex> lk(se->lock);
    for (;;) {
        auto next = [&]() -> segment * {
            const int64_t i = se->next_claim - se->segments.front()->number;
            return i < static_cast<int64_t>(se->segments.size()) ? se->segments[i] : nullptr;
        };
        se->claimable.wait(lk, [&] {
            return se->stopping ||
                   (!se->segments.empty() && se->active < se->active_limit && next());
        });
        if (se->stopping) return;
        segment *seg = next();
        ++se->next_claim;
        ++se->active;
        seg->claimed = true;
        const bool redecode = seg->redecode;
        const int reorder = seg->reorder;
        lk.unlock();
        bool ok = begin_encoding(*se, seg);
        bool decodable = !redecode || rd.reset(*se, reorder);
        lk.lock();
        for (;;) {
            const auto cut_here = [&] { return se->cutting && seg->consumed > seg->warm; };
            seg->more.wait(lk, [&] {
                return se->stopping || seg->complete || seg->consumed < seg->queue.size() ||
                       cut_here();
            });
            if (se->stopping || seg->consumed == seg->queue.size() || cut_here()) break;
            if (seg->consumed == seg->warm && seg->warming) {
                lk.unlock();
                ok = end_warmup(*se, seg) && ok;
                lk.lock();
            }
            const bool warm_item = seg->consumed < seg->warm;
            const queued_picture pic = seg->queue[seg->consumed++];
            if (!pic.data) {
                const redecode_result r =
                    decodable ? decode_frame(se, seg, rd, pic.key, lk) : REDECODE_MISSING;
                if (r == REDECODE_STOPPED) break;
                if (r == REDECODE_MISSING) {
                    decodable = false;
                    continue;  // the segment fails; its other items are passed over
                }
            }
            lk.unlock();
            if (ok && decodable) {
                if (pic.data) {
                    th_ycbcr_buffer ycbcr;
                    picture_planes(*se, pic.data, ycbcr);
                    encode_picture(seg, ycbcr, pic.dups, shift);
                } else {
                    encode_picture(seg, rd.last, pic.dups, shift);
                }
                if (!warm_item) ++rd.encoded;  // a cut keeps one of the segment's own
            }
            lk.lock();
            if (pic.data) {
                // The encoder keeps its own copy of the picture.
                se->free_pictures.push_back(pic.data);
                se->freed.notify_one();
            }
        }
        const size_t left = seg->packet_count;
        lk.unlock();
        release_encoder(seg);
        if (redecode) {
            avcodec_free_context(&rd.dec);
            rd.have_last = rd.pending = false;
            if (rd.frame) av_frame_unref(rd.frame);
        }
        lk.lock();
        // Packets never decoded are released now; those still to come, when the segment is
        // used again.
        for (size_t i = rd.sent; redecode && i < left; ++i) av_packet_unref(seg->packets_in[i]);
        seg->failed = !ok;
        seg->undecodable = !decodable;
        seg->cut = se->cutting && (seg->consumed < seg->queue.size() || !seg->complete);
        if (!ok || !decodable) se->any_failed = true;
        seg->done = true;
        --se->active;
        se->claimable.notify_one();
        se->finished.notify_one();
    }
}

// The first packet a segment starting with the frame `key` needs: the latest keyframe at or
// before the frame's own packet that shows no later than the frame, so that the leading pictures
// of an open group get the group before theirs. -1 when there is none within reach: then the
// segment takes copies of its pictures.
int64_t redecode_start(const segment_encoder *se, int64_t key) {
    const std::deque<past_packet> &h = se->history;
    size_t at = h.size();
    while (at > 0 && h[at - 1].pkt->pts != key) --at;
    if (at == 0) return -1;
    const int64_t own = h[at - 1].index;
    for (size_t i = at; i > 0; --i) {
        const past_packet &p = h[i - 1];
        // Decoding a long way back costs more than copying the pictures would.
        if (own - p.index > 4 * static_cast<int64_t>(se->length)) return -1;
        if (p.key && p.pkt->pts <= key) return p.index;
    }
    return -1;
}

// Gives the segment references to the packets from `first` on that the history holds.
void give_packets(segment_encoder *se, segment *seg, int64_t first) {
    const int64_t base = se->history.front().index;
    std::lock_guard<std::mutex> g(se->lock);
    for (size_t i = static_cast<size_t>(first - base); i < se->history.size(); ++i) {
        if (seg->packet_count == seg->packets_in.size())
            seg->packets_in.push_back(av_packet_alloc());
        AVPacket *p = seg->packets_in[seg->packet_count];
        if (!p || av_packet_ref(p, se->history[i].pkt) < 0) return;  // short of memory: it fails
        ++seg->packet_count;
    }
    if (seg->claimed) seg->more.notify_one();
}

// Begins the next segment. With `key`, the frame its first picture comes from, it takes the
// input's packets where the history reaches back to a keyframe for it; a named one always does,
// its caller giving the packets.
segment *begin_segment(segment_encoder *se, int64_t key = AV_NOPTS_VALUE, bool named = false) {
    segment *seg;
    if (se->spare.empty()) {
        seg = new segment;
        seg->queue.reserve(static_cast<size_t>(std::min(se->length, 256)));
    } else {
        seg = se->spare.back();
        se->spare.pop_back();
        release_packets(seg);
    }
    seg->number = se->started++;
    seg->first = se->fed;
    seg->pictures = 0;
    seg->listed = false;
    seg->warm = 0;
    seg->warm_frames = 0;
    seg->queue.clear();
    seg->consumed = 0;
    seg->claimed = seg->complete = seg->last = seg->done = seg->failed = seg->cut = false;
    seg->undecodable = false;
    seg->bytes.clear();
    seg->packets.clear();
    seg->taken = 0;
    seg->redecode = named;
    seg->reorder = se->reorder;
    if (!named && key != AV_NOPTS_VALUE && se->redecode && se->fresh_ok && !se->workers.empty()) {
        const int64_t first = redecode_start(se, key);
        if (first >= 0) {
            seg->redecode = true;
            give_packets(se, seg, first);
        }
    }
    ++(seg->redecode ? se->packet_fed : se->picture_fed);
    return seg;
}

// With the lock held: workers stop after the picture they are on.
void begin_cut(segment_encoder *se) {
    if (se->cutting || se->workers.empty()) return;  // without workers all placed is encoded
    se->cutting = true;
    for (segment *seg : se->segments) seg->more.notify_all();
}

// A buffer for one picture: a free one, a new one while the budget allows, else the first one a
// worker gives back.
unsigned char *take_picture_buffer(segment_encoder *se) {
    std::unique_lock<std::mutex> lk(se->lock);
    // After a cut the queued pictures are never given back: the final one gets a buffer of its
    // own.
    if (se->free_pictures.empty() && (se->all_pictures.size() < se->max_pictures || se->cutting)) {
        lk.unlock();
        auto *data = static_cast<unsigned char *>(malloc(se->picture_bytes));
        if (data) {
            se->all_pictures.push_back(data);
            return data;
        }
        // Short of memory: make do with the buffers there are.
        if (se->all_pictures.empty()) return nullptr;
        lk.lock();
        se->max_pictures = se->all_pictures.size();
    }
    se->freed.wait(lk, [&] { return !se->free_pictures.empty(); });
    unsigned char *data = se->free_pictures.back();
    se->free_pictures.pop_back();
    return data;
}

// Queues an item at the end of segment seg, with the lock held.
void queue_item(segment_encoder *se, segment *seg, const queued_picture &item, bool complete,
                bool last) {
    seg->queue.push_back(item);
    seg->complete = complete;
    seg->last = last;
    const bool first = !seg->listed;
    seg->listed = true;
    if (first) {
        se->segments.push_back(seg);
        se->claimable.notify_one();
    } else if (seg->claimed) {
        seg->more.notify_one();
    }
}

// Queues a copy of the picture for the segment's worker, in a buffer of the budget.
segment_status queue_copy(segment_encoder *se, segment *seg, th_ycbcr_buffer ycbcr, int dups,
                          bool complete, bool last) {
    unsigned char *data = take_picture_buffer(se);
    if (!data) return SEGMENT_NO_MEMORY;
    th_ycbcr_buffer copy;
    picture_planes(*se, data, copy);
    copy_picture(ycbcr, copy);
    std::lock_guard<std::mutex> g(se->lock);
    queue_item(se, seg, {data, 0, dups}, complete, last);
    return se->any_failed ? SEGMENT_NO_ENCODER : SEGMENT_OK;
}

// Places the picture with `dups` repeats at the end of segment seg.
segment_status place(segment_encoder *se, segment *seg, th_ycbcr_buffer ycbcr, int dups,
                     bool complete, bool last) {
    seg->pictures += dups + 1;
    if (se->workers.empty()) {
        // No worker could be started: this thread encodes, in the same segments.
        if (!seg->listed) {
            std::lock_guard<std::mutex> g(se->lock);
            se->segments.push_back(seg);
            seg->listed = true;
            if (!seg->enc) begin_encoding(*se, seg);
        }
        if (seg->enc) encode_picture(seg, ycbcr, dups, se->ti.keyframe_granule_shift);
        if (complete) {
            std::lock_guard<std::mutex> g(se->lock);
            seg->failed = seg->enc == nullptr;
            se->any_failed = se->any_failed || seg->failed;
            release_encoder(seg);
            seg->complete = seg->done = true;
            seg->last = last;
        }
        return se->any_failed ? SEGMENT_NO_ENCODER : SEGMENT_OK;
    }
    return queue_copy(se, seg, ycbcr, dups, complete, last);
}

// Places the decoded frame `key` with `dups` repeats at the end of segment seg, which takes
// packets.
segment_status place_frame(segment_encoder *se, segment *seg, int64_t key, int dups, bool complete,
                           bool last) {
    seg->pictures += dups + 1;
    std::lock_guard<std::mutex> g(se->lock);
    queue_item(se, seg, {nullptr, key, dups}, complete, last);
    return se->any_failed ? SEGMENT_NO_ENCODER : SEGMENT_OK;
}

// Keeps the picture shown `frames` times as the newest of the last se->warmup placed; false when
// short of memory.
bool warm_keep(segment_encoder *se, th_ycbcr_buffer ycbcr, int frames) {
    frames = std::min(frames, se->warmup);
    se->warm_frames += frames;
    // The oldest go, or give up repeats, until the newest `warmup` remain.
    while (se->warm_frames > se->warmup) {
        segment_encoder::warm_picture &old = se->warm_ring[se->warm_head];
        const int excess = se->warm_frames - se->warmup;
        if (old.dups + 1 > excess) {
            old.dups -= excess;
            se->warm_frames = se->warmup;
            break;
        }
        se->warm_frames -= old.dups + 1;
        se->warm_spare.push_back(old.data);
        se->warm_head = (se->warm_head + 1) % se->warm_ring.size();
        --se->warm_count;
    }
    unsigned char *data;
    if (se->warm_spare.empty()) {
        data = static_cast<unsigned char *>(malloc(se->picture_bytes));
        if (!data) return false;
    } else {
        data = se->warm_spare.back();
        se->warm_spare.pop_back();
    }
    th_ycbcr_buffer copy;
    picture_planes(*se, data, copy);
    copy_picture(ycbcr, copy);
    se->warm_ring[(se->warm_head + se->warm_count) % se->warm_ring.size()] = {data, frames - 1};
    ++se->warm_count;
    return true;
}

void warm_clear(segment_encoder *se) {
    for (; se->warm_count > 0; --se->warm_count) {
        se->warm_spare.push_back(se->warm_ring[se->warm_head].data);
        se->warm_head = (se->warm_head + 1) % se->warm_ring.size();
    }
    se->warm_frames = 0;
}

// Gives a segment about to take its first picture the pictures before it for its warm-up: to its
// worker as copies ahead of its own, or without workers straight into its encoder.
segment_status warm_up(segment_encoder *se, segment *seg) {
    if (se->warm_frames < se->warmup) return SEGMENT_OK;  // the first segment
    seg->warm = se->warm_count;
    seg->warm_frames = se->warm_frames;
    const int shift = se->ti.keyframe_granule_shift;
    if (se->workers.empty()) begin_encoding(*se, seg);
    for (size_t i = 0; i < se->warm_count; ++i) {
        const segment_encoder::warm_picture &w =
            se->warm_ring[(se->warm_head + i) % se->warm_ring.size()];
        th_ycbcr_buffer ycbcr;
        picture_planes(*se, w.data, ycbcr);
        if (se->workers.empty()) {
            if (seg->enc) encode_picture(seg, ycbcr, w.dups, shift);
            continue;
        }
        const segment_status status = queue_copy(se, seg, ycbcr, w.dups, false, false);
        if (status == SEGMENT_NO_MEMORY) return status;
    }
    if (se->workers.empty()) {
        if (seg->enc && !end_warmup(*se, seg)) release_encoder(seg);
        seg->warm = 0;  // done: an encoder that failed is made afresh, without one
        seg->warming = false;
    }
    warm_clear(se);
    return SEGMENT_OK;
}

// A picture for the segments that take copies, made at most once per placement.
struct lazy_picture {
    lazy_picture(segment_picture_fn f, void *c) : fn(f), context(c) {}
    segment_picture_fn fn;
    void *context;
    th_ycbcr_buffer ycbcr{};
    bool made = false;
    bool get() {
        if (!made) made = fn(context, ycbcr);
        return made;
    }
};

// Places a run of dups + 1 pictures, splitting it where segments end. With a timestamp, segments
// that take packets get the frame's name instead of the picture.
segment_status add_run(segment_encoder *se, int64_t key, lazy_picture *pic, int dups, bool last) {
    if (se->interrupted && *se->interrupted) segment_encoder_cut(se);
    if (se->cutting) {
        // The segment in progress ends the stream; only when none is does the last picture
        // begin one of its own, so that some packet carries the end.
        if (last && (!se->tail || se->tail->complete)) {
            se->tail = begin_segment(se);
            if (!pic->get()) return SEGMENT_NO_PICTURE;
            const segment_status status = place(se, se->tail, pic->ycbcr, 0, true, true);
            if (status != SEGMENT_OK) return status;
            ++se->fed;
        }
        if (last) se->ended = true;
        return SEGMENT_OK;
    }
    int left = dups + 1;  // pictures still to place, repeats counted
    while (left > 0) {
        if (!se->tail || se->tail->pictures == se->length) se->tail = begin_segment(se, key);
        segment *seg = se->tail;
        // A run that crosses the segment's end goes on as the next segment's first picture.
        const int take = std::min(left, se->length - seg->pictures);
        left -= take;
        const bool end = last && left == 0;
        const bool complete = end || seg->pictures + take == se->length;
        segment_status status;
        if (se->warmup > 0 && !seg->listed && (status = warm_up(se, seg)) != SEGMENT_OK)
            return status;
        if (seg->redecode && key != AV_NOPTS_VALUE) {
            status = place_frame(se, seg, key, take - 1, complete, end);
        } else {
            if (!pic->get()) return SEGMENT_NO_PICTURE;
            status = place(se, seg, pic->ycbcr, take - 1, complete, end);
        }
        if (status != SEGMENT_OK) return status;
        se->fed += take;
        // The segment's last pictures warm up the next one's encoder.
        const int warm = std::min(take, seg->pictures - (se->length - se->warmup));
        if (se->warmup > 0 && warm > 0) {
            if (!pic->get()) return SEGMENT_NO_PICTURE;
            if (!warm_keep(se, pic->ycbcr, warm)) return SEGMENT_NO_MEMORY;
        }
    }
    if (last) se->ended = true;
    return SEGMENT_OK;
}

bool given_picture(void *context, th_ycbcr_buffer ycbcr) {
    memcpy(ycbcr, context, sizeof(th_ycbcr_buffer));
    return true;
}

// Workers that may encode at once, and the pictures that may wait for them, within the budget,
// after what the caller's decoder holds. Workers that decode again need no pictures waiting, only
// their own decoder; copies keep w workers busy with about w - 1 whole segments and half of one
// waiting, and one worker with a few.
void plan_memory(segment_encoder *se, size_t per_worker, bool copies) {
    // The caller's decoder: its threads' pictures, and references, reordering, the chain's
    // result and the blank picture, some fourteen more.
    const size_t caller =
        kDecoderThreadBytes + (14 + static_cast<size_t>(se->warmup)) * se->picture_bytes;
    const size_t p = se->picture_bytes;
    const size_t len = static_cast<size_t>(se->length);
    auto wanted = [&](size_t w) { return w > 1 ? (w - 1) * len + len / 2 + 8 : 8; };
    auto left = [&](size_t w) {
        const size_t reserved = w * per_worker + caller;
        return se->budget > reserved ? (se->budget - reserved) / p : 0;
    };
    size_t w = std::max<size_t>(se->workers.size(), 1);
    while (w > 1 && left(w) < (copies ? wanted(w) : 8)) --w;
    se->active_limit = static_cast<int>(w);
    // Segments finish out of order (the keyframe before each lies further back or not): a few
    // begun beyond the workers keep them fed while the oldest is still encoded; more only hold
    // their packets and output longer (at 1080p a window of half as many again as the workers
    // held 45 MB more and ran no faster).
    se->window = se->active_limit + 4;
    se->max_pictures = std::max<size_t>(1, std::min(wanted(w), left(w)));
}

// The processors this process may run on (a CPU mask set with taskset counts), else those online.
int usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace

int segment_length(int keyint, bool cold_rate_control) {
    const int64_t k = std::max(keyint, 1);
    const int64_t least = cold_rate_control ? 256 : 64;
    return static_cast<int>(std::min<int64_t>((least + k - 1) / k * k, INT32_MAX));
}

int segment_warmup(int keyint, bool bitrate_mode, size_t picture_bytes) {
    const int64_t k = std::max(keyint, 1);
    const int64_t warmup = (64 + k - 1) / k * k;
    // At most 128 pictures (one segment of the layout of quality mode) that the main thread
    // can keep.
    if (!bitrate_mode || warmup > 128 || static_cast<size_t>(warmup) * picture_bytes > kWarmupBytes)
        return 0;
    return static_cast<int>(warmup);
}

int segment_layout(int keyint, bool bitrate_mode, size_t picture_bytes) {
    return segment_length(keyint, bitrate_mode && segment_warmup(keyint, true, picture_bytes) == 0);
}

namespace {

size_t frame_bytes(const th_info &ti) {
    const size_t w = ti.frame_width, h = ti.frame_height;
    return w * h + 2 * (w / 2) * (h / 2);
}

}  // namespace

int segment_frame_layout(const th_info &ti, const theora_settings &settings, int *warmup) {
    const bool bitrate = ti.target_bitrate > 0;
    *warmup = segment_warmup(settings.keyint, bitrate, frame_bytes(ti));
    return segment_layout(settings.keyint, bitrate, frame_bytes(ti));
}

size_t segment_picture_budget() {
    const size_t cap = size_t{1} << 31;  // 2 GiB
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return cap;
    return std::min(cap, static_cast<size_t>(pages) / 4 * static_cast<size_t>(page));
}

segment_encoder *segment_encoder_start(const th_info &ti, const theora_settings &settings,
                                       int threads, size_t budget) {
    auto *se = new segment_encoder;
    se->ti = ti;
    se->settings = settings;
    se->picture_bytes = frame_bytes(ti);
    se->length = segment_frame_layout(ti, settings, &se->warmup);
    se->warm_ring.resize(static_cast<size_t>(se->warmup));
    se->budget = budget;
    int n = threads > 0 ? threads : usable_processors();
    n = threads < 0 ? 0 : std::max(n, 1);
    for (int i = 0; i < n; ++i) {
        try {
            se->workers.emplace_back(worker_main, se);
        } catch (const std::system_error &) {
            break;  // fewer workers; with none, the caller's thread encodes
        }
    }
    std::lock_guard<std::mutex> g(se->lock);
    plan_memory(se, kEncoderPictures * se->picture_bytes, true);
    return se;
}

void segment_encoder_redecode(segment_encoder *se, const AVStream *st,
                              const picture_chain_config &chain) {
    if (se->workers.empty()) return;
    se->par = avcodec_parameters_alloc();
    if (!se->par || avcodec_parameters_copy(se->par, st->codecpar) < 0) return;
    se->time_base = st->time_base;
    se->chain = chain;
    se->redecode = true;
    const size_t display = static_cast<size_t>(chain.display_width) * chain.display_height * 3 / 2;
    std::lock_guard<std::mutex> g(se->lock);
    // A decoder with more threads holds a picture more for each.
    const size_t decoder =
        kRedecodePictures + (se->length > 256 ? kLongSegmentDecoderThreads : 1) - 1;
    plan_memory(se, kEncoderPictures * se->picture_bytes + decoder * display, false);
}

bool segment_encoder_copies_suffice(const segment_encoder *se) {
    // Copies cost memory and main-thread time per picture; decoding again costs processor time
    // for the pictures from the keyframe on (a sixth more on two cores at 720p). With a few
    // workers the main thread keeps up and the copies are small.
    const size_t copies = static_cast<size_t>(se->max_pictures) * se->picture_bytes;
    return se->active_limit <= 4 && copies <= size_t{1} << 29;
}

void segment_encoder_packet(segment_encoder *se, const AVPacket *pkt, int reorder) {
    if (!se->redecode) return;
    se->reorder = std::max(se->reorder, reorder);
    AVPacket *p;
    if (se->spare_packets.empty()) {
        p = av_packet_alloc();
    } else {
        p = se->spare_packets.back();
        se->spare_packets.pop_back();
    }
    if (!p || av_packet_ref(p, pkt) < 0) {
        av_packet_free(&p);
        se->fresh_ok = false;  // the history has a hole: new segments take copies
        return;
    }
    // A packet without a timestamp, or with one met before, cannot name one frame.
    if (pkt->pts == AV_NOPTS_VALUE) se->fresh_ok = false;
    for (const past_packet &h : se->history)
        if (h.pkt->pts == pkt->pts) se->fresh_ok = false;
    se->history.push_back({p, se->packets_seen++, (pkt->flags & AV_PKT_FLAG_KEY) != 0});
    segment *tail = se->tail;
    if (tail && tail->redecode && !tail->complete) {
        std::lock_guard<std::mutex> g(se->lock);
        if (tail->packet_count == tail->packets_in.size())
            tail->packets_in.push_back(av_packet_alloc());
        AVPacket *q = tail->packets_in[tail->packet_count];
        if (q && av_packet_ref(q, p) == 0) ++tail->packet_count;
        if (tail->claimed) tail->more.notify_one();
    }
    // Segments to come start at one of the last three keyframes; beyond a reach of a few
    // segments they take copies anyway.
    int keys = 0;
    size_t keep = se->history.size();
    while (keep > 0 && keys < 3) keys += se->history[--keep].key;
    const size_t reach = 8 * static_cast<size_t>(se->length) + 64;
    if (se->history.size() - keep > reach) keep = se->history.size() - reach;
    for (; keep > 0; --keep) {
        av_packet_unref(se->history.front().pkt);
        se->spare_packets.push_back(se->history.front().pkt);
        se->history.pop_front();
    }
}

namespace {

// With the lock held: the listed segment `number`, or null.
segment *listed_segment(segment_encoder *se, int64_t number) {
    for (auto i = se->segments.rbegin(); i != se->segments.rend(); ++i)
        if ((*i)->number == number) return *i;
    return nullptr;
}

}  // namespace

void segment_encoder_begin_named(segment_encoder *se, int64_t number, int64_t first,
                                 const named_picture *items, size_t count, size_t warm, bool last,
                                 int reorder) {
    se->started = number;
    se->fed = first;
    segment *seg = begin_segment(se, AV_NOPTS_VALUE, true);
    seg->reorder = reorder;
    std::lock_guard<std::mutex> g(se->lock);
    // Workers claim segments by number, which for a part need not start at 0.
    if (se->segments.empty()) se->next_claim = number;
    seg->warm = warm;
    for (size_t i = 0; i < count; ++i) {
        (i < warm ? seg->warm_frames : seg->pictures) += items[i].dups + 1;
        queue_item(se, seg, {nullptr, items[i].key, items[i].dups}, false, false);
    }
    seg->last = last;
    se->fed = first + seg->pictures;
    se->tail = seg;
}

void segment_encoder_named_packet(segment_encoder *se, int64_t number, const AVPacket *pkt) {
    std::lock_guard<std::mutex> g(se->lock);
    segment *seg = listed_segment(se, number);
    if (!seg) return;
    if (seg->packet_count == seg->packets_in.size()) seg->packets_in.push_back(av_packet_alloc());
    AVPacket *p = seg->packets_in[seg->packet_count];
    // Short of memory the segment lacks a packet: it fails, as a picture never comes.
    if (p && av_packet_ref(p, pkt) == 0) ++seg->packet_count;
    if (seg->claimed) seg->more.notify_one();
}

void segment_encoder_named_complete(segment_encoder *se, int64_t number) {
    std::lock_guard<std::mutex> g(se->lock);
    segment *seg = listed_segment(se, number);
    if (!seg) return;
    seg->complete = true;
    if (seg->claimed) seg->more.notify_one();
}

void segment_encoder_end(segment_encoder *se) {
    se->ended = true;
}

segment_status segment_encoder_add(segment_encoder *se, th_ycbcr_buffer ycbcr, int dups,
                                   bool last) {
    lazy_picture pic(given_picture, ycbcr);
    return add_run(se, AV_NOPTS_VALUE, &pic, dups, last);
}

segment_status segment_encoder_add_frame(segment_encoder *se, int64_t timestamp, int dups,
                                         bool last, segment_picture_fn picture, void *context) {
    lazy_picture pic(picture, context);
    return add_run(se, timestamp, &pic, dups, last);
}

namespace {

int packetout(segment_encoder *se, ogg_packet *op, bool may_wait) {
    for (;;) {
        segment *head;
        {
            std::unique_lock<std::mutex> lk(se->lock);
            if (se->over || se->segments.empty()) return 0;
            head = se->segments.front();
            // The caller goes on reading while the window has room: when packets enter the
            // stream changes the order of nothing, as each stream's pages are cut from its own
            // packets and the pages of all streams are merged by time.
            if (!head->done &&
                (!may_wait || (!se->ended && se->started - head->number < se->window)))
                return 0;
            // An interrupt while the workers finish is looked for every few milliseconds.
            while (!head->done) {
                if (se->interrupted && *se->interrupted) begin_cut(se);
                se->finished.wait_for(lk, std::chrono::milliseconds(20));
            }
            if (head->failed) return -1;
            if (head->undecodable && !head->cut) return -2;
            if (head->taken == head->packets.size()) {
                se->segments.pop_front();
                se->spare.push_back(head);
                if (se->tail == head) se->tail = nullptr;
                continue;
            }
        }
        const packet_record &r = head->packets[head->taken++];
        op->packet = head->bytes.data() + r.offset;
        op->bytes = r.bytes;
        op->b_o_s = 0;
        op->e_o_s = (head->last || head->cut) && head->taken == head->packets.size();
        // Segments after a cut one are left out.
        if (head->cut && op->e_o_s) se->over = true;
        op->granulepos = r.granulepos;
        op->packetno = 3 + se->handed++;  // after the three header packets
        return 1;
    }
}

}  // namespace

int segment_encoder_packetout(segment_encoder *se, ogg_packet *op) {
    return packetout(se, op, true);
}

int segment_encoder_packetout_ready(segment_encoder *se, ogg_packet *op) {
    return packetout(se, op, false);
}

bool segment_encoder_room(segment_encoder *se) {
    std::lock_guard<std::mutex> g(se->lock);
    return se->segments.empty() || se->started - se->segments.front()->number < se->window;
}

int segment_encoder_length(const segment_encoder *se, int *warmup) {
    *warmup = se->warmup;
    return se->length;
}

void segment_encoder_watch(segment_encoder *se, const volatile sig_atomic_t *flag) {
    se->interrupted = flag;
}

void segment_encoder_cut(segment_encoder *se) {
    std::lock_guard<std::mutex> g(se->lock);
    begin_cut(se);
}

int segment_encoder_workers(const segment_encoder *se) {
    return static_cast<int>(se->workers.size());
}

void segment_encoder_counts(const segment_encoder *se, int64_t *packet_fed, int64_t *picture_fed) {
    *packet_fed = se->packet_fed;
    *picture_fed = se->picture_fed;
}

void segment_encoder_free(segment_encoder *se) {
    if (!se) return;
    {
        std::lock_guard<std::mutex> g(se->lock);
        se->stopping = true;
        se->claimable.notify_all();
        for (segment *seg : se->segments) seg->more.notify_all();
    }
    for (std::thread &t : se->workers) t.join();
    auto drop = [](segment *seg) {
        release_encoder(seg);
        release_packets(seg);
        for (AVPacket *&p : seg->packets_in) av_packet_free(&p);
        delete seg;
    };
    for (segment *seg : se->segments) drop(seg);
    for (segment *seg : se->spare) drop(seg);
    for (past_packet &h : se->history) av_packet_free(&h.pkt);
    for (AVPacket *&p : se->spare_packets) av_packet_free(&p);
    avcodec_parameters_free(&se->par);
    for (unsigned char *p : se->all_pictures) free(p);
    warm_clear(se);
    for (unsigned char *p : se->warm_spare) free(p);
    delete se;
}
