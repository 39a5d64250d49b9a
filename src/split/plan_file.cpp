// SPDX-License-Identifier: GPL-2.0-or-later
// The plan and part files. Both are little-endian byte streams ending in a CRC-32 of all before
// it; numbers in the plan are variable-length, timestamps as differences to the one before, so
// that an hour of video plans in about a megabyte.
#include "split/plan_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

extern "C" {
#include <libavutil/crc.h>
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

#include "common/ffmpeg.h"
#include "ogg/oggmux.h"  // the program version

namespace {

// Eight bytes without a terminating zero, so sizeof gives the exact magic length that the readers
// pass to memcmp.
constexpr char kPlanMagic[8] = {'O', 'G', 'V', 'M', 'P', 'L', 'A', 'N'};
constexpr char kPartMagic[8] = {'O', 'G', 'V', 'M', 'P', 'A', 'R', 'T'};
// Shared by both file kinds and checked on reading, right after the magic. Raise it whenever
// either layout changes, because the readers take fields by position and cannot notice a moved
// one.
constexpr unsigned char kFormat = 1;
constexpr unsigned char kPacketTag = 'P', kEndTag = 'E';

// Chainable: passing the result back in as `crc` continues the sum, which is how the part code
// checks a stream it sees in pieces. Both sides start from 0 and apply no final inversion, so the
// values differ from those zlib's function of the same name gives.
uint32_t crc32(uint32_t crc, const void *data, size_t len) {
    return av_crc(av_crc_get_table(AV_CRC_32_IEEE_LE), crc, static_cast<const uint8_t *>(data),
                  len);
}

// --- encoding --------------------------------------------------------------------------------

struct bytes_out {
    std::string b;
    void u8(unsigned v) { b += static_cast<char>(v); }
    // Low n bytes of v, lowest first: fixed(0x0102, 2) appends 02 01.
    void fixed(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) b += static_cast<char>(v >> 8 * i);
    }
    // Seven bits a byte, lowest group first, the top bit set on every byte but the last. 300
    // becomes AC 02: its low seven bits 2C with 80 added, then 300 >> 7 = 2. A 64-bit value takes
    // at most ten bytes.
    void var(uint64_t v) {
        for (; v >= 0x80; v >>= 7) b += static_cast<char>(v | 0x80);
        b += static_cast<char>(v);
    }
    // A difference, wrapping, so that any two values (AV_NOPTS_VALUE too) give one back.
    void delta(int64_t v, int64_t prev) {
        const auto d = static_cast<int64_t>(static_cast<uint64_t>(v) - static_cast<uint64_t>(prev));
        // Moves the sign into the lowest bit so that small differences of either sign stay short:
        // 5 is stored as 10 and -3 as 5. Without it a negative number would take ten bytes.
        var((static_cast<uint64_t>(d) << 1) ^ static_cast<uint64_t>(d >> 63));
    }
    void text(const std::string &s) {
        var(s.size());
        b += s;
    }
};

// Cursor over [p, end) that mirrors bytes_out. A read past the end gives zeros and sets `bad`,
// which is not cleared again, so decode_plan can read straight through and test it once at the
// end.
struct bytes_in {
    const unsigned char *p, *end;
    bool bad = false;
    unsigned u8() {
        if (p >= end) return bad = true, 0;
        return *p++;
    }
    uint64_t fixed(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(u8()) << 8 * i;
        return v;
    }
    uint64_t var() {
        uint64_t v = 0;
        // Shifts run 0, 7, ... 63, ten bytes at most, matching the longest number bytes_out::var
        // writes; a tenth byte that still has its top bit set is an error.
        for (int shift = 0; shift < 64; shift += 7) {
            const unsigned c = u8();
            v |= static_cast<uint64_t>(c & 0x7f) << shift;
            if (!(c & 0x80)) return v;
        }
        bad = true;
        return 0;
    }
    int64_t delta(int64_t prev) {
        const uint64_t z = var();
        // Undoes the sign folding: an odd z gives a mask of all ones, an even one zero. For z = 5,
        // 5 >> 1 = 2, and 2 with all bits flipped is -3.
        const auto d = static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1));
        return static_cast<int64_t>(static_cast<uint64_t>(prev) + static_cast<uint64_t>(d));
    }
    // A count of items of at least `item` bytes each that the rest of the data can hold.
    size_t count(size_t item) {
        const uint64_t n = var();
        // Dividing the remaining length, instead of multiplying n, cannot overflow. It also bounds
        // the resize() the caller does next, so a damaged count cannot ask for far more memory
        // than the file's size warrants.
        if (n > static_cast<size_t>(end - p) / item) return bad = true, 0;
        return static_cast<size_t>(n);
    }
    std::string text() {
        const size_t n = count(1);
        // After any earlier error the text is empty and p stays where it is, so the cursor does
        // not pass `end`.
        std::string s(reinterpret_cast<const char *>(p), bad ? 0 : n);
        p += s.size();
        return s;
    }
};

// The first eight bytes of the SHA-256 digest, read as a little-endian number. Parts carry this
// id, which ties them to the exact bytes of one plan file.
uint64_t sha_id(const std::string &bytes) {
    uint8_t digest[32];
    struct AVSHA *sha = av_sha_alloc();
    if (!sha) return crc32(0, bytes.data(), bytes.size());
    av_sha_init(sha, 256);
    av_sha_update(sha, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    av_sha_final(sha, digest);
    av_free(sha);
    uint64_t id = 0;
    for (int i = 0; i < 8; ++i) id |= static_cast<uint64_t>(digest[i]) << 8 * i;
    return id;
}

// The field order here is the format: decode_plan reads the same fields in the same order, so the
// two must change together.
std::string encode_plan(const split_plan &plan) {
    bytes_out o;
    o.b.append(kPlanMagic, sizeof kPlanMagic);
    o.u8(kFormat);
    o.text(plan.program);
    o.text(plan.options);
    // Fixed width, since a hash uses all its bits and could need ten bytes as a variable-length
    // number.
    o.fixed(plan.input_hash, 8);
    o.fixed(static_cast<uint64_t>(plan.input_size), 8);
    o.var(static_cast<uint64_t>(plan.video_index));
    o.var(static_cast<uint64_t>(plan.segment_length));
    o.var(static_cast<uint64_t>(plan.warmup));
    o.var(static_cast<uint64_t>(plan.reorder));
    o.var(static_cast<uint64_t>(plan.pictures_total));
    o.var(plan.pictures.size());
    // Differences start from 0. Keys 5000, 5040, 5080 are stored as 5000, 40, 40, and each 40
    // folds to 80, a single byte.
    int64_t prev = 0;
    for (const plan_picture &p : plan.pictures) {
        o.delta(p.key, prev);
        o.var(static_cast<uint64_t>(p.dups));
        prev = p.key;
    }
    o.var(plan.packets.size());
    // The first packet is coded against zeros, and decode_plan must begin from the same values.
    // Only pts, dts and pos of `last` matter.
    plan_packet last{0, 0, 0, 0, 0, false};
    for (const plan_packet &p : plan.packets) {
        o.delta(p.pts, last.pts);
        o.delta(p.dts, last.dts);
        o.delta(p.pos, last.pos);
        // Going through 32 bits keeps a negative size to five bytes; the cast to int32_t in
        // decode_plan gives it back.
        o.var(static_cast<uint32_t>(p.size));
        o.fixed(p.crc, 4);
        o.u8(p.key);
        last = p;
    }
    o.var(plan.segment_start.size());
    prev = 0;
    for (int64_t s : plan.segment_start) {
        o.delta(s, prev);
        prev = s;
    }
    // Must stay the last thing appended, because it sums everything before it.
    o.fixed(crc32(0, o.b.data(), o.b.size()), 4);
    return o.b;
}

// Returns false so that callers can report and leave in one statement. `fmt` needs exactly two %s,
// the first for the name and the second for the reason.
bool fail(char *error, size_t size, const char *fmt, const char *name, const char *reason) {
    snprintf(error, size, fmt, name, reason);
    return false;
}

// A new file beside `path` for what will be renamed to it, with the permissions a file made by
// open() would have, so that other machines' runs can read it.
int open_temporary(const char *path, std::string *temp) {
    *temp = std::string(path) + ".XXXXXX";
    // mkstemp replaces the X's in the string itself, so *temp holds the real name afterwards.
    // Being in the same directory as `path`, the file can later be renamed over it without
    // crossing file systems.
    const int fd = mkstemp(&(*temp)[0]);
    if (fd < 0) return -1;
    // mkstemp makes the file readable by its owner alone. The umask can only be read by setting
    // it, hence the two calls; with a umask of 022 the file ends up as 0644.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    return fd;
}

// Writes all of bytes to a new file beside `path`, then renames it to `path`.
bool write_whole(const std::string &bytes, const char *path, char *error, size_t size) {
    std::string temp;
    const int fd = open_temporary(path, &temp);
    if (fd < 0) return fail(error, size, "Unable to write `%s': %s.", path, strerror(errno));
    size_t done = 0;
    int saved = 0;
    while (done < bytes.size()) {
        // write() may take fewer bytes than asked, so the loop goes on from `done`; an interrupted
        // call is simply repeated.
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            saved = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave `path` naming an
    // incomplete file. The first error is kept in `saved`, since later calls may overwrite errno.
    if (!saved && fsync(fd) != 0) saved = errno;
    if (close(fd) != 0 && !saved) saved = errno;
    // The rename replaces an older file in one step: a reader opening `path` finds either the old
    // contents or the new ones whole.
    if (!saved && rename(temp.c_str(), path) != 0) saved = errno;
    if (saved) {
        unlink(temp.c_str());
        return fail(error, size, "Unable to write `%s': %s.", path, strerror(saved));
    }
    return true;
}

// The whole file, or false with errno set.
bool read_whole(const char *path, std::string *bytes) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes->append(buf, n);
    const bool ok = !ferror(f);
    fclose(f);
    // Set after fclose, which may itself change errno; callers print it.
    if (!ok) errno = EIO;
    return ok;
}

// Fills *plan as it goes, so after a false return its contents are partly set and must not be
// used. The smallest length let through is 13 bytes: magic, format byte and checksum.
bool decode_plan(const std::string &b, split_plan *plan) {
    if (b.size() < sizeof kPlanMagic + 5 || memcmp(b.data(), kPlanMagic, sizeof kPlanMagic) != 0)
        return false;
    const auto *data = reinterpret_cast<const unsigned char *>(b.data());
    // The cursor stops before the four checksum bytes, so a complete plan leaves it exactly at its
    // end.
    bytes_in in{data + sizeof kPlanMagic, data + b.size() - 4};
    const uint32_t stored =
        static_cast<uint32_t>(bytes_in{data + b.size() - 4, data + b.size()}.fixed(4));
    // Checked before any field is parsed, so accidental damage is caught here and the tests below
    // deal with contents that do not fit together.
    if (crc32(0, data, b.size() - 4) != stored) return false;
    if (in.u8() != kFormat) return false;
    plan->program = in.text();
    plan->options = in.text();
    plan->input_hash = in.fixed(8);
    plan->input_size = static_cast<int64_t>(in.fixed(8));
    plan->video_index = static_cast<int>(in.var());
    plan->segment_length = static_cast<int>(in.var());
    plan->warmup = static_cast<int>(in.var());
    plan->reorder = static_cast<int>(in.var());
    plan->pictures_total = static_cast<int64_t>(in.var());
    // A picture takes at least two bytes, one for the key difference and one for dups.
    plan->pictures.resize(in.count(2));
    int64_t prev = 0;
    for (plan_picture &p : plan->pictures) {
        p.key = prev = in.delta(prev);
        p.dups = static_cast<int>(in.var());
    }
    // Nine bytes is the least a packet takes: one each for pts, dts, pos and size, four for the
    // CRC and one for the key flag.
    plan->packets.resize(in.count(9));
    plan_packet last{0, 0, 0, 0, 0, false};
    for (plan_packet &p : plan->packets) {
        p.pts = in.delta(last.pts);
        p.dts = in.delta(last.dts);
        p.pos = in.delta(last.pos);
        p.size = static_cast<int32_t>(in.var());
        p.crc = static_cast<uint32_t>(in.fixed(4));
        p.key = in.u8() != 0;
        last = p;
    }
    plan->segment_start.resize(in.count(1));
    prev = 0;
    for (int64_t &s : plan->segment_start) s = prev = in.delta(prev);
    // Leftover bytes are refused like missing ones. The segment length must be positive because it
    // is a divisor below.
    if (in.bad || in.p != in.end || plan->segment_length <= 0) return false;
    // Every segment must start at a packet of the plan.
    for (int64_t s : plan->segment_start)
        if (s < 0 || s >= static_cast<int64_t>(plan->packets.size())) return false;
    int64_t total = 0;
    for (const plan_picture &p : plan->pictures) total += p.dups + int64_t{1};
    // Rounds up, as the last segment may be short: 130 pictures in segments of 64 give (130 + 63)
    // / 64 = 3. A plan with too few or too many starts is refused.
    const int64_t segments = (total + plan->segment_length - 1) / plan->segment_length;
    return total == plan->pictures_total && segments == plan->segments();
}

// --- part files ------------------------------------------------------------------------------

struct part_header {
    std::string program;
    uint64_t plan_id = 0;
    uint32_t k = 0, n = 0;
    int64_t first = 0, end = 0;
};

// Must match read_part_header byte for byte. The program name has to stay below 128 bytes, as the
// reader takes its length from a single byte.
std::string encode_part_header(const part_header &h) {
    bytes_out o;
    o.b.append(kPartMagic, sizeof kPartMagic);
    o.u8(kFormat);
    o.text(h.program);
    o.fixed(h.plan_id, 8);
    o.fixed(h.k, 4);
    o.fixed(h.n, 4);
    o.fixed(static_cast<uint64_t>(h.first), 8);
    o.fixed(static_cast<uint64_t>(h.end), 8);
    return o.b;
}

// Reads exactly n bytes, folding them into *crc.
bool read_exact(FILE *f, void *buf, size_t n, uint32_t *crc) {
    // A short read leaves *crc as it was. n may be 0, as for an empty program name or packet, and
    // then nothing is read.
    if (n > 0 && fread(buf, 1, n, f) != n) return false;
    *crc = crc32(*crc, buf, n);
    return true;
}

// The counterpart of put_le and bytes_out::fixed for bytes already in memory; n is at most 8.
uint64_t le(const unsigned char *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << 8 * i;
    return v;
}

// Reads a part's header; false with the reason.
bool read_part_header(FILE *f, part_header *h, uint32_t *crc, const char **reason) {
    // The magic and the format byte together. A file too short for them is reported as no part
    // file, not as truncated.
    unsigned char head[sizeof kPartMagic + 1];
    if (!read_exact(f, head, sizeof head, crc) ||
        memcmp(head, kPartMagic, sizeof kPartMagic) != 0) {
        *reason = "not a part file";
        return false;
    }
    if (head[sizeof kPartMagic] != kFormat) {
        *reason = "made by another version of the program";
        return false;
    }
    // The program's name, as a length below 128 and its text.
    unsigned char len;
    char text[128];
    // bytes_out::text writes a variable-length count, which is one byte below 128. A larger value
    // here would mean a second length byte, which this reader does not handle.
    if (!read_exact(f, &len, 1, crc) || len >= 128 || !read_exact(f, text, len, crc)) {
        *reason = "truncated";
        return false;
    }
    h->program.assign(text, len);
    // What follows the name has a fixed size: plan id 8, k 4, n 4, first 8 and end 8 make 32
    // bytes.
    unsigned char rest[32];
    if (!read_exact(f, rest, sizeof rest, crc)) {
        *reason = "truncated";
        return false;
    }
    h->plan_id = le(rest, 8);
    h->k = static_cast<uint32_t>(le(rest + 8, 4));
    h->n = static_cast<uint32_t>(le(rest + 12, 4));
    h->first = static_cast<int64_t>(le(rest + 16, 8));
    h->end = static_cast<int64_t>(le(rest + 24, 8));
    return true;
}

// Tag, byte count, granule position and end-of-stream flag, at offsets 0, 1, 5 and 13 of the
// record; the packet's data follows.
constexpr size_t kRecordHead = 1 + 4 + 8 + 1;

}  // namespace

uint32_t packet_crc(const AVPacket *pkt) {
    return crc32(0, pkt->data, static_cast<size_t>(pkt->size));
}

// Call in the order the packets are read, since plan_find_starts walks backwards through this list
// to find keyframes. The plan keeps the largest reorder seen.
void plan_add_packet(split_plan *plan, const AVPacket *pkt, int reorder) {
    plan->packets.push_back({pkt->pts, pkt->dts, pkt->pos, pkt->size, packet_crc(pkt),
                             (pkt->flags & AV_PKT_FLAG_KEY) != 0});
    plan->reorder = std::max(plan->reorder, reorder);
}

// Keeps pictures_total equal to the sum of dups + 1, on which plan_find_starts relies to stay
// within the list. The sum is done in 64 bits, so the largest dups does not overflow.
void plan_add_picture(split_plan *plan, int64_t key, int dups) {
    plan->pictures.push_back({key, dups});
    plan->pictures_total += dups + int64_t{1};
}

// For each segment, finds the packet decoding must begin at so that its first picture, and the
// warmup pictures before it, come out. Needs all packets and pictures added and a positive
// segment_length, without which the loop over segments would not advance.
bool plan_find_starts(split_plan *plan, const char **reason) {
    if (plan->pictures.empty()) {
        *reason = "no picture of the video could be decoded";
        return false;
    }
    std::unordered_map<int64_t, int64_t> own;  // timestamp to packet
    own.reserve(plan->packets.size());
    // Pictures are matched to packets by timestamp alone, so it must be unique. Two packets
    // without a timestamp share AV_NOPTS_VALUE and are refused too.
    for (size_t i = 0; i < plan->packets.size(); ++i)
        if (!own.emplace(plan->packets[i].pts, static_cast<int64_t>(i)).second) {
            *reason = "two of its pictures have the same timestamp";
            return false;
        }
    for (const plan_picture &p : plan->pictures)
        if (own.find(p.key) == own.end()) {
            *reason = "a picture comes from no packet with its timestamp";
            return false;
        }
    plan->segment_start.clear();
    const int64_t length = plan->segment_length;
    // `at` is the output index at which pictures[p] is first shown. Both only move forward, which
    // works because `from` does not decrease from one segment to the next.
    int64_t at = 0;  // output picture of the placement below
    size_t p = 0;
    for (int64_t first = 0; first < plan->pictures_total; first += length) {
        // With segments of 64 and a warmup of 10, segment 1 starts at output picture 64 and `from`
        // is 54. If each picture is shown twice, the loop below stops at p = 27, which covers
        // outputs 54 and 55.
        const int64_t from = first > 0 ? std::max<int64_t>(first - plan->warmup, 0) : 0;
        while (at + plan->pictures[p].dups + 1 <= from) at += plan->pictures[p++].dups + 1;
        const int64_t key = plan->pictures[p].key;
        const auto found = own.find(key);
        int64_t start = -1;
        // Walks back in decoding order from the packet that carries the picture.
        for (int64_t i = found->second; i >= 0 && start < 0; --i) {
            const plan_packet &q = plan->packets[static_cast<size_t>(i)];
            // A keyframe shown after the picture does not do, since the picture may refer to the
            // group before it. With packets 0 (key), 1, 2, 6 (key), 4, 5, picture 4 passes over
            // keyframe 6 and starts at packet 0.
            if (q.key && q.pts <= key) start = i;
        }
        if (start < 0) {
            *reason = "a picture has no keyframe before it";
            return false;
        }
        plan->segment_start.push_back(start);
    }
    return true;
}

// Sets plan->id from the very bytes written, checksum included, so a later plan_read of the file
// arrives at the same id.
bool plan_write(split_plan *plan, const char *path, char *error, size_t size) {
    const std::string bytes = encode_plan(*plan);
    plan->id = sha_id(bytes);
    return write_whole(bytes, path, error, size);
}

bool plan_read(const char *path, split_plan *plan, char *error, size_t size) {
    std::string bytes;
    if (!read_whole(path, &bytes))
        return fail(error, size, "Unable to read the plan `%s': %s.", path, strerror(errno));
    // The magic alone decides the message: a file that begins with it counts as a damaged plan,
    // anything else as no plan.
    if (!decode_plan(bytes, plan))
        return fail(error, size, "`%s' is %s.", path,
                    bytes.compare(0, sizeof kPlanMagic, kPlanMagic, sizeof kPlanMagic) == 0
                        ? "a damaged plan (its checksum or contents do not hold)"
                        : "not a plan file");
    plan->id = sha_id(bytes);
    return true;
}

// k counts from 1 and `end` is exclusive. Ten segments in three parts give 0-3, 3-6 and 6-10: each
// end is the next part's first, so nothing is left out or done twice. With more parts than
// segments some ranges are empty.
void plan_part_range(const split_plan &plan, int k, int n, int64_t *first, int64_t *end) {
    const int64_t s = plan.segments();
    *first = s * (k - 1) / n;
    *end = s * k / n;
}

// Part 2 of 4 of `a.plan` is `a.plan.2-of-4`. part_reader_open parses this form and compares
// against it, so it must change along with that code.
std::string part_file_name(const char *plan_path, int k, int n) {
    return std::string(plan_path) + "." + std::to_string(k) + "-of-" + std::to_string(n);
}

namespace {

// The first failure sticks and turns later calls into no-ops, so callers write without checking
// and part_writer_finish reports the error.
void put(part_writer *w, const void *data, size_t n) {
    if (w->failed) return;
    w->crc = crc32(w->crc, data, n);
    if (fwrite(data, 1, n, w->f) != n) {
        w->failed = true;
        w->error = errno ? errno : EIO;
    }
}

// n is at most 8, the size of b.
void put_le(part_writer *w, uint64_t v, int n) {
    unsigned char b[8];
    for (int i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(v >> 8 * i);
    put(w, b, static_cast<size_t>(n));
}

}  // namespace

// Expects a fresh part_writer, as the checksum, packet count and failure flag are not reset here.
// Output goes to a temporary name; the part appears under its own only in part_writer_finish.
bool part_writer_open(part_writer *w, const split_plan &plan, const char *plan_path, int k, int n,
                      char *error, size_t size) {
    w->path = part_file_name(plan_path, k, n);
    const int fd = open_temporary(w->path.c_str(), &w->temp);
    if (fd < 0)
        return fail(error, size, "Unable to write `%s': %s.", w->path.c_str(), strerror(errno));
    // From here the stream owns fd and fclose closes it; when fdopen fails, fd still has to be
    // closed by hand.
    w->f = fdopen(fd, "wb");
    if (!w->f) {
        close(fd);
        unlink(w->temp.c_str());
        return fail(error, size, "Unable to write `%s': %s.", w->path.c_str(), strerror(errno));
    }
    part_header h;
    h.program = OGVMILL_ENCODER;
    h.plan_id = plan.id;
    h.k = static_cast<uint32_t>(k);
    h.n = static_cast<uint32_t>(n);
    plan_part_range(plan, k, n, &h.first, &h.end);
    const std::string head = encode_part_header(h);
    // A failed header write does not make this function return false; it surfaces in
    // part_writer_finish.
    put(w, head.data(), head.size());
    return true;
}

// The byte count is stored in four bytes. Tag and header fields go through put like the data, so
// the checksum covers them all.
void part_writer_packet(part_writer *w, const unsigned char *data, long bytes, int64_t granulepos,
                        bool e_o_s) {
    const unsigned char tag = kPacketTag;
    put(w, &tag, 1);
    put_le(w, static_cast<uint64_t>(bytes), 4);
    put_le(w, static_cast<uint64_t>(granulepos), 8);
    const unsigned char end = e_o_s;
    put(w, &end, 1);
    put(w, data, static_cast<size_t>(bytes));
    ++w->packets;
}

// Completes the file and gives it its real name. Afterwards w->f is closed whether this succeeds
// or not.
bool part_writer_finish(part_writer *w, char *error, size_t size) {
    const unsigned char tag = kEndTag;
    put(w, &tag, 1);
    put_le(w, static_cast<uint64_t>(w->packets), 8);
    // Taken after the end tag and the packet count, so the sum covers both but not itself;
    // check_part adds up the same range.
    const uint32_t crc = w->crc;
    put_le(w, crc, 4);
    // fflush hands stdio's buffer to the system, and only then can fsync put it on disk. fclose
    // runs even after a failure so that the stream is released, and keeps the first error.
    if (!w->failed && fflush(w->f) != 0) w->failed = true, w->error = errno;
    if (!w->failed && fsync(fileno(w->f)) != 0) w->failed = true, w->error = errno;
    if (fclose(w->f) != 0 && !w->failed) w->failed = true, w->error = errno;
    w->f = nullptr;
    if (!w->failed && rename(w->temp.c_str(), w->path.c_str()) != 0)
        w->failed = true, w->error = errno;
    if (w->failed) {
        unlink(w->temp.c_str());
        return fail(error, size, "Unable to write `%s': %s.", w->path.c_str(),
                    strerror(w->error ? w->error : EIO));
    }
    // Tells part_writer_abandon that there is no temporary file left to remove.
    w->temp.clear();
    return true;
}

// Drops an unfinished part. After a successful part_writer_finish it does nothing, as the stream
// is null and the temporary name empty.
void part_writer_abandon(part_writer *w) {
    if (w->f) fclose(w->f);
    w->f = nullptr;
    if (!w->temp.empty()) unlink(w->temp.c_str());
    w->temp.clear();
}

namespace {

// Reads a whole part once: its header must be part k of n of this plan, its packets complete and
// its checksum right. Returns null, or the reason.
const char *check_part(const char *path, const split_plan &plan, int k, int n, char *why,
                       size_t why_size) {
    // The reason returned is either a fixed string or `why` itself, so the caller's buffer must
    // outlive its use.
    FILE *f = fopen(path, "rb");
    if (!f) {
        snprintf(why, why_size, "%s", strerror(errno));
        return why;
    }
    uint32_t crc = 0;
    part_header h;
    const char *reason = nullptr;
    if (!read_part_header(f, &h, &crc, &reason)) {
        fclose(f);
        return reason;
    }
    int64_t first, end;
    plan_part_range(plan, k, n, &first, &end);
    // The header is compared before the packets are read, so a part that belongs elsewhere gets a
    // precise message without a pass through the whole file.
    if (h.program != OGVMILL_ENCODER) {
        snprintf(why, why_size, "made by %s, not %s", h.program.c_str(), OGVMILL_ENCODER);
        reason = why;
    } else if (h.plan_id != plan.id) {
        reason = "a part of another plan";
    } else if (h.k != static_cast<uint32_t>(k) || h.n != static_cast<uint32_t>(n)) {
        snprintf(why, why_size, "holds part %u of %u, not part %d of %d", h.k, h.n, k, n);
        reason = why;
    } else if (h.first != first || h.end != end) {
        reason = "covers other segments than the plan gives its part";
    }
    // Packet data is only summed here, not kept, so one 64 KiB buffer serves packets of any
    // length.
    std::vector<unsigned char> buf(1 << 16);
    int64_t packets = 0;
    while (!reason) {
        unsigned char head[kRecordHead];
        if (!read_exact(f, head, 1, &crc)) {
            reason = "truncated";
            break;
        }
        if (head[0] == kEndTag) {
            unsigned char tail[12];
            // Plain fread, because the last four of these twelve bytes are the checksum and must
            // not be folded into it; the eight bytes of packet count are added by hand below.
            if (fread(tail, 1, sizeof tail, f) != sizeof tail) {
                reason = "truncated";
            } else {
                crc = crc32(crc, tail, 8);
                if (static_cast<int64_t>(le(tail, 8)) != packets ||
                    static_cast<uint32_t>(le(tail + 8, 4)) != crc)
                    reason = "corrupted (its checksum does not match)";
                else if (fgetc(f) != EOF)
                    reason = "corrupted (bytes after its end)";
            }
            break;
        }
        if (head[0] != kPacketTag || !read_exact(f, head + 1, kRecordHead - 1, &crc)) {
            reason =
                head[0] != kPacketTag ? "corrupted (its checksum does not match)" : "truncated";
            break;
        }
        // A packet of 150000 bytes is read as 65536, 65536 and 18928.
        uint64_t left = le(head + 1, 4);
        while (left > 0 && !reason) {
            const size_t n_read = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
            if (!read_exact(f, buf.data(), n_read, &crc)) reason = "truncated";
            left -= n_read;
        }
        ++packets;
    }
    fclose(f);
    return reason;
}

}  // namespace

// Finds the parts beside the plan, requires a complete set from one split, and checks each file to
// its end before part_reader_next hands out a packet, so a bad last part is found before any
// output is made from the first.
bool part_reader_open(part_reader *r, const split_plan *plan, const char *plan_path, char *error,
                      size_t size) {
    r->plan = plan;
    const std::string path = plan_path;
    const size_t slash = path.rfind('/');
    // Keeps the trailing slash, so that dir + name can be compared directly with what
    // part_file_name builds from plan_path.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    DIR *d = opendir(dir.c_str());
    if (!d)
        return fail(error, size, "Unable to look for the parts of `%s': %s.", plan_path,
                    strerror(errno));
    // Every "PLAN.K-of-N" there; parts of one split only.
    int n = 0;
    std::string first_of_n, other;
    std::vector<int> found;
    while (const dirent *e = readdir(d)) {
        const char *name = e->d_name;
        if (strncmp(name, base.c_str(), base.size()) != 0 || name[base.size()] != '.') continue;
        int k = 0, of = 0, used = 0;
        // %n gives the length parsed, and anything after it rules the name out, which skips
        // temporary files such as `a.plan.1-of-4.XXXXXX`. Rebuilding the name also rejects other
        // spellings of the same numbers, such as `01-of-4`.
        if (sscanf(name + base.size() + 1, "%d-of-%d%n", &k, &of, &used) != 2 ||
            name[base.size() + 1 + used] != '\0' || k < 1 || of < 1 || k > of ||
            part_file_name(plan_path, k, of) != (slash == std::string::npos ? "" : dir) + name)
            continue;
        if (n == 0) {
            n = of;
            first_of_n = name;
        } else if (of != n) {
            // The first part found sets N. A different N is remembered, not reported at once, so
            // that the directory is closed first.
            other = name;
        }
        if (of == n) found.push_back(k);
    }
    closedir(d);
    if (!other.empty()) {
        snprintf(error, size,
                 "`%s%s': a part of another split than `%s%s' (remove the parts of the other one).",
                 slash == std::string::npos ? "" : dir.c_str(), other.c_str(),
                 slash == std::string::npos ? "" : dir.c_str(), first_of_n.c_str());
        return false;
    }
    if (n == 0)
        return fail(error, size, "`%s': no part files (%s.K-of-N) beside the plan.", plan_path,
                    base.c_str());
    // Sorted because binary_search below requires it; readdir gives names in no particular order.
    std::sort(found.begin(), found.end());
    for (int k = 1; k <= n; ++k)
        if (!std::binary_search(found.begin(), found.end(), k)) {
            const std::string missing = part_file_name(plan_path, k, n);
            return fail(error, size, "`%s': %s.", missing.c_str(), "missing");
        }
    // Beyond this limit plan_part_range would give some parts no segments at all.
    if (n > plan->segments()) {
        snprintf(error, size, "`%s': the plan has %" PRId64 " segments, fewer than %d parts.",
                 part_file_name(plan_path, 1, n).c_str(), plan->segments(), n);
        return false;
    }
    char why[256];
    for (int k = 1; k <= n; ++k) {
        r->files.push_back(part_file_name(plan_path, k, n));
        if (const char *reason = check_part(r->files.back().c_str(), *plan, k, n, why, sizeof why))
            return fail(error, size, "`%s': %s.", r->files.back().c_str(), reason);
    }
    return true;
}

// Goes through the parts in order as one run of packets, leaving the data in r->data until the
// next call. False means either the end, with `error` untouched, or a failure described in
// `error`.
bool part_reader_next(part_reader *r, long *bytes, int64_t *granulepos, bool *e_o_s, char *error,
                      size_t size) {
    for (;;) {
        if (!r->f) {
            if (r->at >= r->files.size()) return false;
            const char *path = r->files[r->at].c_str();
            r->f = fopen(path, "rb");
            uint32_t crc = 0;
            part_header h;
            // Stands when fopen fails; read_part_header replaces it when the header is at fault.
            const char *reason = "unreadable";
            if (!r->f || !read_part_header(r->f, &h, &crc, &reason))
                return fail(error, size, "`%s': %s.", path, reason);
        }
        unsigned char head[kRecordHead];
        const char *path = r->files[r->at].c_str();
        if (fread(head, 1, 1, r->f) != 1) return fail(error, size, "`%s': %s.", path, "truncated");
        // The packet count and checksum after this tag were compared in check_part, so the reader
        // goes straight on to the next file.
        if (head[0] == kEndTag) {
            fclose(r->f);
            r->f = nullptr;
            ++r->at;
            continue;
        }
        if (fread(head + 1, 1, kRecordHead - 1, r->f) != kRecordHead - 1)
            return fail(error, size, "`%s': %s.", path, "truncated");
        *bytes = static_cast<long>(le(head + 1, 4));
        *granulepos = static_cast<int64_t>(le(head + 5, 8));
        *e_o_s = head[13] != 0;
        // Reuses the vector's storage between packets, so a pointer into the previous packet's
        // data is no longer valid from here on.
        r->data.resize(static_cast<size_t>(*bytes));
        if (*bytes > 0 && fread(r->data.data(), 1, r->data.size(), r->f) != r->data.size())
            return fail(error, size, "`%s': %s.", path, "truncated");
        return true;
    }
}

// Needed when reading stops before the last end tag or fails midway, which can leave a file open.
// A second call does nothing.
void part_reader_close(part_reader *r) {
    if (r->f) fclose(r->f);
    r->f = nullptr;
}
