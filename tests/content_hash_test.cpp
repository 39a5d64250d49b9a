// SPDX-License-Identifier: GPL-2.0-or-later
#include "report/content_hash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Checks a file fingerprint made of the file's size plus the sum of 8-byte little-endian words
// from its first and last 65536 bytes, along with its hexadecimal text. Files of known bytes from
// pattern are written into a temp_dir, and sum_words works out the expected sum on its own from
// the same bytes in memory. Missing files, directories, devices, FIFOs and FFmpeg's pipe names
// must give 0. The FIFO test runs in a child process, so that a call that blocks fails the test
// instead of hanging it.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "reference sums read host words");

// A directory for one test's files, removed with its contents when the object goes out of scope.
// Do not copy it: each copy would remove the same path.
struct temp_dir {
    std::string path;
    temp_dir() {
        // mkdtemp writes the unique name over the six X's, so this has to be a writable array.
        char tmpl[] = "/tmp/content_hash_test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

std::vector<unsigned char> pattern(size_t n) {
    std::vector<unsigned char> v(n);
    // A fixed seed and wrapping 32-bit arithmetic give the same bytes on every run, and a shorter
    // pattern is the beginning of a longer one.
    uint32_t x = 12345;
    for (auto &b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    return v;
}

// Reference: words copied straight out of memory on this little-endian host.
uint64_t sum_words(const std::vector<unsigned char> &data, size_t from, size_t to) {
    uint64_t sum = 0;
    // A tail shorter than 8 bytes is left out: of 65535 bytes the last whole word ends at 65528
    // and 7 bytes are dropped. The sum wraps modulo 2^64.
    for (size_t i = from; i + 8 <= to; i += 8) {
        uint64_t w;
        memcpy(&w, &data[i], 8);
        sum += w;
    }
    return sum;
}

TEST(ContentHash, FileSizesFromHeadAndTail) {
    temp_dir dir;
    struct hash_case {
        size_t size;
        uint64_t (*expected)(const std::vector<unsigned char> &);
    };
    // Files below 65536 bytes are summed once, from the head only; the tail joins in when the file
    // holds a full block.
    const hash_case cases[] = {
        {0, [](const std::vector<unsigned char> &) -> uint64_t { return 0; }},
        // The last two bytes are not a whole word and do not count.
        {10, [](const std::vector<unsigned char> &d) { return 10 + sum_words(d, 0, 8); }},
        {65535, [](const std::vector<unsigned char> &d) { return 65535 + sum_words(d, 0, 65528); }},
        // Exactly one block: read as head and as tail.
        {65536,
         [](const std::vector<unsigned char> &d) { return 65536 + 2 * sum_words(d, 0, 65536); }},
        {200000,
         [](const std::vector<unsigned char> &d) {
             // The tail starts at 200000 - 65536 = 134464, so the bytes between the two blocks do
             // not affect the hash.
             return 200000 + sum_words(d, 0, 65536) + sum_words(d, 134464, 200000);
         }},
    };
    for (const hash_case &c : cases) {
        std::string path = dir.path + "/f" + std::to_string(c.size);
        std::vector<unsigned char> data = pattern(c.size);
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!data.empty()) fwrite(data.data(), 1, data.size(), f);
        // Closing flushes the buffered bytes, which must be in the file before it is hashed.
        fclose(f);
        EXPECT_EQ(content_hash(path.c_str()), c.expected(data)) << "size " << c.size;
        EXPECT_EQ(file_size(path.c_str()), static_cast<int64_t>(c.size));
    }
    // A missing file gives the same 0 as an empty one, so the hash alone cannot tell them apart.
    EXPECT_EQ(content_hash((dir.path + "/missing").c_str()), 0u);
    EXPECT_EQ(file_size((dir.path + "/missing").c_str()), 0);
    EXPECT_EQ(content_hash(dir.path.c_str()), 0u);  // a directory
}

TEST(ContentHash, Text) {
    // Sixteen digits, padded with zeros on the left, and the terminating NUL.
    char text[17];
    content_hash_text(255, text);
    EXPECT_STREQ(text, "00000000000000ff");
    content_hash_text(UINT64_MAX, text);
    EXPECT_STREQ(text, "ffffffffffffffff");
    content_hash_text(0x0123456789abcdefULL, text);
    EXPECT_STREQ(text, "0123456789abcdef");
}

// A FIFO must give 0 at once, whether nobody has it open (opening it would block) or data is
// waiting (reading it would take the data from the real reader).
TEST(ContentHash, FifoIsNeitherOpenedNorRead) {
    temp_dir dir;
    std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status, since a googletest failure recorded here would
    // not reach the parent. Each path ends in _exit, so the child never returns from the test and
    // does not remove the directory the parent still uses.
    if (pid == 0) {
        std::string idle = dir.path + "/idle";
        if (mkfifo(idle.c_str(), 0600) != 0 || content_hash(idle.c_str()) != 0 ||
            file_size(idle.c_str()) != 0)
            _exit(3);
        int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // reader and writer: never blocks
        char data[16] = "fifo contents!!";
        if (fd < 0 || write(fd, data, sizeof data) != sizeof data) _exit(2);
        uint64_t hash = content_hash(fifo.c_str());
        int64_t size = file_size(fifo.c_str());
        char back[32];
        ssize_t n = read(fd, back, sizeof back);
        // All 16 bytes, 15 characters and the NUL, must still be there to read, which shows that
        // hashing took none of them.
        _exit(hash == 0 && size == 0 && n == 16 ? 0 : 1);
    }
    int status = 0;
    pid_t done = 0;
    // Polls for about 5 seconds, 500 times 10 ms, before the child counts as blocked.
    for (int i = 0; i < 500 && done == 0; i++) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "content hash blocked on a FIFO";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ContentHash, FfmpegStdinIsNotAFile) {
    EXPECT_EQ(content_hash("pipe:"), 0u);
    EXPECT_EQ(content_hash("pipe:0"), 0u);
    EXPECT_EQ(content_hash("/dev/null"), 0u);
    EXPECT_EQ(file_size("pipe:"), 0);
}

}  // namespace
