// SPDX-License-Identifier: GPL-2.0-or-later
#include "report/content_hash.h"

#include <cinttypes>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json.h"

namespace {

constexpr size_t BLOCK = 65536;

// Opens path for reading only when it is a regular file. Pipes and devices are refused before
// they are opened: opening a FIFO blocks until a writer appears, and reading one steals data.
FILE *open_regular(const char *path) {
    if (!path || strncmp(path, "pipe:", 5) == 0) return nullptr;  // FFmpeg's standard input
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    // O_NONBLOCK keeps us from hanging if the path became a FIFO after the stat.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "rb");
    if (!f) close(fd);
    return f;
}

// Sum of the little-endian 64-bit words in n bytes (n a multiple of 8).
uint64_t word_sum(const unsigned char *p, size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t w = 0;
        for (int b = 7; b >= 0; b--) w = (w << 8) | p[i + b];
        sum += w;
    }
    return sum;
}

// Reads up to n bytes at offset into buf; bytes that do not arrive are zero.
void read_block(FILE *f, int64_t offset, unsigned char *buf, size_t n) {
    memset(buf, 0, n);
    if (fseeko(f, offset, SEEK_SET) == 0) {
        size_t got = fread(buf, 1, n, f);
        (void)got;  // a file shrinking under us just leaves zeros
    }
}

}  // namespace

uint64_t content_hash(const char *path) {
    FILE *f = open_regular(path);
    if (!f) return 0;
    int64_t end = -1;
    if (fseeko(f, 0, SEEK_END) == 0) end = ftello(f);
    if (end < 0) {
        fclose(f);
        return 0;
    }
    uint64_t size = static_cast<uint64_t>(end);
    uint64_t hash = size;
    std::vector<unsigned char> buf(BLOCK);
    if (size >= BLOCK) {
        // A file of 64 KiB to 128 KiB has overlapping head and tail; both count in full.
        read_block(f, 0, buf.data(), BLOCK);
        hash += word_sum(buf.data(), BLOCK);
        read_block(f, static_cast<int64_t>(size - BLOCK), buf.data(), BLOCK);
        hash += word_sum(buf.data(), BLOCK);
    } else {
        size_t n = static_cast<size_t>(size) / 8 * 8;  // a trailing partial word is ignored
        read_block(f, 0, buf.data(), n);
        hash += word_sum(buf.data(), n);
    }
    fclose(f);
    return hash;
}

void content_hash_text(uint64_t hash, char text[17]) {
    snprintf(text, 17, "%016" PRIx64, hash);
}

void json_oshash(FILE *out, const char *path, int level) {
    uint64_t hash = content_hash(path);
    if (hash == 0) return;
    char text[17];
    content_hash_text(hash, text);
    json_add_string(out, "oshash", text, 0, level);
}

int64_t file_size(const char *path) {
    FILE *f = open_regular(path);
    if (!f) return 0;
    int64_t size = 0;
    if (fseeko(f, 0, SEEK_END) == 0) size = ftello(f);
    fclose(f);
    return size < 0 ? 0 : size;
}
