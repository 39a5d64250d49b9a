// SPDX-License-Identifier: GPL-2.0-or-later
// Segments of pictures encoded in parallel by fresh Theora encoders. Ownership moves through one
// lock: the main thread owns a segment until its first picture is queued; then a worker claims
// it, encodes what arrives and marks it done; from then on the main thread reads its packets
// without the lock. Picture buffers move the same way: from the free list to a segment's queue,
// and back once the encoder has taken the picture.
#include "segment_encoder.h"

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

namespace {

// A segment's packets enter the stream once this many later segments have begun: a fixed lag,
// so the stream sees them at the same point of the input whatever the number of workers; it also
// bounds how many workers the pipeline can keep busy.
constexpr int64_t kSegmentsAhead = 16;

struct queued_picture {
    unsigned char *data;
    int dups;
};

struct packet_record {
    size_t offset;
    long bytes;
    int64_t granulepos;
};

struct segment {
    int64_t number = 0;
    int64_t first = 0;  // stream index of its first picture, repeats counted
    int pictures = 0;   // main thread: pictures placed, repeats counted
    // Under the lock: the picture queue and the hand-over flags.
    std::vector<queued_picture> queue;
    size_t consumed = 0;
    bool claimed = false, complete = false, last = false, done = false, failed = false;
    bool cut = false;              // encoding stopped before the segment's pictures ran out
    std::condition_variable more;  // the worker waits here for pictures
    // The encoder and the output: the worker's until done, then the main thread's.
    th_enc_ctx *enc = nullptr;
    std::vector<unsigned char> bytes;
    std::vector<packet_record> packets;
    size_t taken = 0;
};

}  // namespace

struct segment_encoder {
    th_info ti;
    theora_settings settings;
    int length = 0;  // pictures per segment
    size_t picture_bytes = 0;
    size_t max_pictures = 0;

    std::mutex lock;
    std::condition_variable claimable;  // idle workers
    std::condition_variable freed;      // the main thread, for a picture buffer
    std::condition_variable finished;   // the main thread, for a segment to be done
    std::deque<segment *> segments;     // unfinished or not yet handed over, in order
    int64_t next_claim = 0;
    bool stopping = false;
    bool cutting = false;
    bool any_failed = false;
    std::vector<unsigned char *> free_pictures;
    std::vector<std::thread> workers;

    // The main thread's own.
    std::vector<unsigned char *> all_pictures;
    std::vector<segment *> spare;
    segment *tail = nullptr;
    int64_t started = 0;  // segments begun
    int64_t fed = 0;      // pictures placed, repeats counted
    bool ended = false;
    bool over = false;  // a cut segment's last packet has been handed over
    const volatile sig_atomic_t *interrupted = nullptr;
    int64_t handed = 0;  // packets handed over
};

namespace {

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
        // A fresh encoder counts from picture 0; the stream counts from the segment's first.
        seg->packets.push_back(
            {seg->bytes.size(), op.bytes, op.granulepos + (seg->first << shift)});
        seg->bytes.insert(seg->bytes.end(), op.packet, op.packet + op.bytes);
    }
}

void encode_picture(segment *seg, th_ycbcr_buffer ycbcr, int dups, int shift) {
    if (dups > 0) {
        int count = dups;
        // The encoder refuses counts not below its keyframe frequency: submit the repeats.
        if (th_encode_ctl(seg->enc, TH_ENCCTL_SET_DUP_COUNT, &count, sizeof count) == TH_EINVAL)
            for (int i = 0; i < dups; ++i) {
                th_encode_ycbcr_in(seg->enc, ycbcr);
                collect_packets(seg, shift);
            }
    }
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

void worker_main(segment_encoder *se) {
    const int shift = se->ti.keyframe_granule_shift;
    std::unique_lock<std::mutex> lk(se->lock);
    for (;;) {
        auto next = [&]() -> segment * {
            const int64_t i = se->next_claim - se->segments.front()->number;
            return i < static_cast<int64_t>(se->segments.size()) ? se->segments[i] : nullptr;
        };
        se->claimable.wait(lk, [&] { return se->stopping || (!se->segments.empty() && next()); });
        if (se->stopping) return;
        segment *seg = next();
        ++se->next_claim;
        seg->claimed = true;
        lk.unlock();
        seg->enc = open_encoder(*se);
        const bool ok = seg->enc != nullptr;
        lk.lock();
        for (;;) {
            const auto cut_here = [&] { return se->cutting && seg->consumed > 0; };
            seg->more.wait(lk, [&] {
                return se->stopping || seg->complete || seg->consumed < seg->queue.size() ||
                       cut_here();
            });
            if (se->stopping || seg->consumed == seg->queue.size() || cut_here()) break;
            const queued_picture pic = seg->queue[seg->consumed++];
            lk.unlock();
            if (ok) {
                th_ycbcr_buffer ycbcr;
                picture_planes(*se, pic.data, ycbcr);
                encode_picture(seg, ycbcr, pic.dups, shift);
            }
            lk.lock();
            // The encoder keeps its own copy of the picture.
            se->free_pictures.push_back(pic.data);
            se->freed.notify_one();
        }
        lk.unlock();
        release_encoder(seg);
        lk.lock();
        seg->failed = !ok;
        seg->cut = se->cutting && (seg->consumed < seg->queue.size() || !seg->complete);
        if (!ok) se->any_failed = true;
        seg->done = true;
        se->finished.notify_one();
    }
}

segment *begin_segment(segment_encoder *se) {
    segment *seg;
    if (se->spare.empty()) {
        seg = new segment;
        seg->queue.reserve(se->length);
    } else {
        seg = se->spare.back();
        se->spare.pop_back();
    }
    seg->number = se->started++;
    seg->first = se->fed;
    seg->pictures = 0;
    seg->queue.clear();
    seg->consumed = 0;
    seg->claimed = seg->complete = seg->last = seg->done = seg->failed = seg->cut = false;
    seg->bytes.clear();
    seg->packets.clear();
    seg->taken = 0;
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

// Places the picture with `dups` repeats at the end of segment seg.
segment_status place(segment_encoder *se, segment *seg, th_ycbcr_buffer ycbcr, int dups,
                     bool complete, bool last) {
    const bool first = seg->pictures == 0;
    seg->pictures += dups + 1;
    if (se->workers.empty()) {
        // No worker could be started: this thread encodes, in the same segments.
        if (first) {
            std::lock_guard<std::mutex> g(se->lock);
            se->segments.push_back(seg);
        }
        if (first) seg->enc = open_encoder(*se);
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
    unsigned char *data = take_picture_buffer(se);
    if (!data) return SEGMENT_NO_MEMORY;
    th_ycbcr_buffer copy;
    picture_planes(*se, data, copy);
    copy_picture(ycbcr, copy);
    std::lock_guard<std::mutex> g(se->lock);
    seg->queue.push_back({data, dups});
    seg->complete = complete;
    seg->last = last;
    if (first) {
        se->segments.push_back(seg);
        se->claimable.notify_one();
    } else if (seg->claimed) {
        seg->more.notify_one();
    }
    return se->any_failed ? SEGMENT_NO_ENCODER : SEGMENT_OK;
}

}  // namespace

int segment_length(int keyint, bool bitrate_mode) {
    const int64_t k = std::max(keyint, 1);
    const int64_t least = 256 / (bitrate_mode ? 1 : 4);
    const int64_t s = (least + k - 1) / k * k;
    return static_cast<int>(bitrate_mode ? s : std::min<int64_t>(s, 256));
}

size_t segment_picture_budget() {
    const size_t cap = size_t{3} << 29;  // 1.5 GiB
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return cap;
    return std::min(cap, static_cast<size_t>(pages) / 4 * static_cast<size_t>(page));
}

segment_encoder *segment_encoder_start(const th_info &ti, const theora_settings &settings,
                                       int threads, size_t budget) {
    auto *se = new segment_encoder;
    se->ti = ti;
    se->settings = settings;
    se->length = segment_length(settings.keyint, ti.target_bitrate > 0);
    const size_t w = ti.frame_width, h = ti.frame_height;
    se->picture_bytes = w * h + 2 * (w / 2) * (h / 2);
    int n = threads > 0 ? threads : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    n = threads < 0 ? 0 : std::max(n, 1);
    for (int i = 0; i < n; ++i) {
        try {
            se->workers.emplace_back(worker_main, se);
        } catch (const std::system_error &) {
            break;  // fewer workers; with none, the caller's thread encodes
        }
    }
    // About (workers + 1) segments of pictures keep every worker busy; the budget may allow less
    // once the pictures encoders and decoder hold themselves (about ten a worker) are counted.
    const size_t workers = se->workers.size();
    const size_t wanted = (workers + 1) * se->length;
    const size_t reserved = (workers * 10 + 32) * se->picture_bytes;
    const size_t left = budget > reserved ? budget - reserved : 0;
    se->max_pictures = std::max<size_t>(1, std::min(wanted, left / se->picture_bytes));
    return se;
}

segment_status segment_encoder_add(segment_encoder *se, th_ycbcr_buffer ycbcr, int dups,
                                   bool last) {
    if (se->interrupted && *se->interrupted) segment_encoder_cut(se);
    if (se->cutting) {
        // The segment in progress ends the stream; only when none is does the last picture
        // begin one of its own, so that some packet carries the end.
        if (last && (!se->tail || se->tail->complete)) {
            se->tail = begin_segment(se);
            const segment_status status = place(se, se->tail, ycbcr, 0, true, true);
            if (status != SEGMENT_OK) return status;
            ++se->fed;
        }
        if (last) se->ended = true;
        return SEGMENT_OK;
    }
    int left = dups + 1;  // pictures still to place, repeats counted
    while (left > 0) {
        if (!se->tail || se->tail->pictures == se->length) se->tail = begin_segment(se);
        segment *seg = se->tail;
        // A run that crosses the segment's end goes on as the next segment's first picture.
        const int take = std::min(left, se->length - seg->pictures);
        left -= take;
        const bool end = last && left == 0;
        const segment_status status =
            place(se, seg, ycbcr, take - 1, end || seg->pictures + take == se->length, end);
        if (status != SEGMENT_OK) return status;
        se->fed += take;
    }
    if (last) se->ended = true;
    return SEGMENT_OK;
}

int segment_encoder_packetout(segment_encoder *se, ogg_packet *op) {
    for (;;) {
        segment *head;
        {
            std::unique_lock<std::mutex> lk(se->lock);
            if (se->over || se->segments.empty()) return 0;
            head = se->segments.front();
            if (!se->ended && head->number + kSegmentsAhead >= se->started) return 0;
            // An interrupt while the workers finish is looked for every few milliseconds.
            while (!head->done) {
                if (se->interrupted && *se->interrupted) begin_cut(se);
                se->finished.wait_for(lk, std::chrono::milliseconds(20));
            }
            if (head->failed) return -1;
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

void segment_encoder_free(segment_encoder *se) {
    if (!se) return;
    {
        std::lock_guard<std::mutex> g(se->lock);
        se->stopping = true;
        se->claimable.notify_all();
        for (segment *seg : se->segments) seg->more.notify_all();
    }
    for (std::thread &t : se->workers) t.join();
    for (segment *seg : se->segments) {
        release_encoder(seg);
        delete seg;
    }
    for (segment *seg : se->spare) delete seg;
    for (unsigned char *p : se->all_pictures) free(p);
    delete se;
}
