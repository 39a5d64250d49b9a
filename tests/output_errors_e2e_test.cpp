// SPDX-License-Identifier: GPL-2.0-or-later
// Write errors on the output: a full file system, a full or closed standard output. The run ends
// with one line naming the output and the system's reason, and a file left behind is whole.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "e2e.h"
#include "skeleton_reader.h"

namespace {

using e2e::q;

// A tmpfs of the given size (mount's size= syntax), unmounted and removed when the object goes.
class small_fs {
  public:
    explicit small_fs(const std::string &size) {
        char name[] = "/tmp/ogvmill-fs-XXXXXX";
        if (!mkdtemp(name)) return;
        dir_ = name;
        mounted_ = e2e::run("mount -t tmpfs -o size=" + size + " tmpfs " + q(dir_)).status == 0;
    }
    ~small_fs() {
        if (mounted_) e2e::run("umount " + q(dir_));
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    small_fs(const small_fs &) = delete;
    small_fs &operator=(const small_fs &) = delete;
    bool mounted() const { return mounted_; }
    std::string operator/(const std::string &name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
    bool mounted_ = false;
};

// Lines of `text` (progress lines end in carriage returns) that contain `what`.
int lines_with(const std::string &text, const std::string &what) {
    std::string flat = text;
    std::replace(flat.begin(), flat.end(), '\r', '\n');
    std::istringstream lines(flat);
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line.find(what) != std::string::npos;
    return n;
}

class OutputErrors : public ::testing::Test {
  protected:
    static e2e::scratch *tmp;
    static std::string input, noise;

    // 12 s that make some 3.5 MB at -v 10, and 2 s of noise whose pictures take several pages
    // each (about 330 kB).
    static void SetUpTestSuite() {
        tmp = new e2e::scratch;
        input = *tmp / "in.mkv";
        noise = *tmp / "noise.mkv";
        ASSERT_TRUE(
            e2e::make_media("-f lavfi -i testsrc2=size=640x360:rate=25:duration=12 -f lavfi -i "
                            "sine=frequency=440:duration=12 -c:v mpeg4 -q:v 2 -c:a pcm_s16le",
                            input));
        ASSERT_TRUE(e2e::make_media(
            "-f lavfi -i testsrc2=size=640x360:rate=25:duration=2,noise=alls=100:allf=t -f lavfi "
            "-i sine=frequency=440:duration=2 -c:v mpeg4 -q:v 2 -c:a pcm_s16le",
            noise));
    }
    static void TearDownTestSuite() { delete tmp; }
};
e2e::scratch *OutputErrors::tmp;
std::string OutputErrors::input, OutputErrors::noise;

// The file is cut back to its last whole page and each stream ends there; with the index, the
// Skeleton gives the cut file's length and every keypoint a page of its stream in it.
TEST_F(OutputErrors, FullFileSystemLeavesAWholeFile) {
    struct fs_case {
        bool noise;
        const char *size;
        bool index;
        bool file_left;  // false: the run failed before any of the input reached the file
    };
    const fs_case cases[] = {
        {false, "8k", false, false},
        {false, "8k", true, false},
        {false, "200k", false, true},
        {false, "200k", true, true},
        {false, "1m", false, true},
        {false, "1m", true, true},
        {false, "3m", false, true},
        {false, "3m", true, true},
        // A cut inside a picture's pages goes back to a page where each stream completes a
        // packet; when that leaves only headers the file goes.
        {true, "200k", false, false},
        {true, "1m", false, true},
        {true, "1m", true, true},
    };
    for (const fs_case &c : cases) {
        SCOPED_TRACE(std::string(c.noise ? "noise, " : "") + c.size +
                     (c.index ? " with the index" : " without the index"));
        small_fs fs(c.size);
        if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
        const std::string out = fs / "out.ogv";
        const auto r = e2e::run(q(e2e::ogvmill()) + (c.index ? " --seek-index" : "") + " -v 10 " +
                                q(c.noise ? noise : input) + " -o " + q(out));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(lines_with(r.err, "(`" + out + "': No space left on device)"), 1) << r.err;
        EXPECT_EQ(lines_with(r.err, "error"), lines_with(r.err, "No space")) << r.err;
        EXPECT_EQ(r.err.find("Assertion"), std::string::npos) << r.err;
        struct stat st;
        const bool left = stat(out.c_str(), &st) == 0;
        ASSERT_EQ(left, c.file_left);
        if (!left) continue;
        EXPECT_GT(st.st_size, 0);
        EXPECT_EQ(e2e::validate(out), "");
        EXPECT_EQ(e2e::decode_errors(out), "");
        if (!c.index) continue;
        const skel::skeleton s = skel::read_skeleton(out);
        EXPECT_EQ(s.length, st.st_size) << "the fishead gives the length of the cut file";
        size_t keypoints = 0;
        for (const auto &[serial, keys] : s.index) {
            EXPECT_EQ(s.declared.at(serial), static_cast<int64_t>(keys.size()));
            for (const skel::keypoint &k : keys) {
                const bool page_of_stream =
                    std::any_of(s.pages.begin(), s.pages.end(), [&](const skel::page_info &p) {
                        return p.offset == k.offset && p.serial == static_cast<int>(serial);
                    });
                EXPECT_TRUE(page_of_stream) << "keypoint at " << k.offset;
            }
            keypoints += keys.size();
        }
        EXPECT_GT(keypoints, 0u);
    }
}

// Standard output cannot be cut back: the run ends at the first refused page, with the reason.
TEST_F(OutputErrors, StandardOutputRefusingPagesEndsTheRun) {
    struct stdout_case {
        const char *name;
        std::string shell;  // the conversion to standard output, in its surroundings
        const char *reason;
    };
    const std::string convert = q(e2e::ogvmill()) + " -v 10 " + q(input) + " -o -";
    const stdout_case cases[] = {
        {"a full device", "[ -w /dev/full ] || exit 77; " + convert + " >/dev/full",
         "No space left on device"},
        {"a reader that stops", "(" + convert + "; echo \"status $?\" >&2) | head -c 100000",
         "Broken pipe"},
    };
    for (const stdout_case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = e2e::run(c.shell);
        if (r.status == 77) GTEST_SKIP() << "no /dev/full";
        if (r.err.find("status ") != std::string::npos)
            EXPECT_NE(r.err.find("status 1\n"), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(lines_with(r.err, std::string("(standard output: ") + c.reason + ")"), 1)
            << r.err;
        EXPECT_EQ(r.err.find("Assertion"), std::string::npos) << r.err;
    }
}

// A part that does not fit leaves no file that a join would take, nor a temporary one.
TEST_F(OutputErrors, APartOnAFullDiskIsNotWritten) {
    small_fs fs("96k");
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
    const std::string &in = input;
    const std::string plan = fs / "p";
    ASSERT_EQ(e2e::run(e2e::ogvmill() + " -q " + q(in) + " --plan " + q(plan)).status, 0);
    const e2e::result r =
        e2e::run(e2e::ogvmill() + " -q " + q(in) + " --plan " + q(plan) + " --part 1/1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unable to write `" + plan + ".1-of-1': No space left on device."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(e2e::run("ls " + q(fs / "")).out, "p\n");
}

}  // namespace
