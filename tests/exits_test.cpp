// SPDX-License-Identifier: GPL-2.0-or-later
// Failed and refused runs through the built program: the status, the message and what is left on
// disk (the input untouched, no output that holds nothing), the lock on the output, frontend
// lines, and serial numbers that differ between runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "e2e.h"
#include "ogg_reader.h"

using e2e::q;

namespace {

class Exits : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new e2e::scratch;
        ok = e2e::make_media(
                 "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
                 "sine=sample_rate=22050 -t 1 -c:v mpeg4 -c:a mp2 -shortest",
                 *dir / "in.mkv") &&
             e2e::make_media("-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -c:v mpeg4",
                             *dir / "video.mkv") &&
             // An index at the end cannot be reached through a pipe.
             e2e::make_media(
                 "-f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -f lavfi -i "
                 "sine=duration=4 -c:v libx264 -c:a aac",
                 *dir / "late-index.mp4");
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(ok) << "could not make the test inputs"; }

    static std::string path(const std::string &name) { return *dir / name; }
    // Runs the program in the scratch folder, so command lines can name files there.
    static e2e::result ogvmill(const std::string &args) {
        return e2e::run("cd " + q(dir->dir()) + "; " + q(e2e::ogvmill()) + " " + args);
    }

    static e2e::scratch *dir;
    static bool ok;
};

e2e::scratch *Exits::dir = nullptr;
bool Exits::ok = false;

std::string last_line(const std::string &text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    const size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// A case of the table: the command line (run in the scratch folder), what is there before it,
// the status and last line of standard error, and whether out.ogv is left afterwards.
struct failing_case {
    const char *name;
    std::string args;
    const char *before;  // "": out.ogv does not exist; else out.ogv holds this text
    std::string message;
    bool out_left;
};

TEST_F(Exits, FailuresLeaveTheInputAndNoEmptyOutput) {
    const std::string input = e2e::slurp(path("in.mkv"));
    ASSERT_EQ(symlink("in.mkv", path("link.mkv").c_str()), 0);
    ASSERT_EQ(link(path("in.mkv").c_str(), path("hard.mkv").c_str()), 0);
    const std::string same = "Output file is the same as the input file ";
    const failing_case cases[] = {
        {"output is the input", "in.mkv -o in.mkv", "", same + "`in.mkv'.", false},
        {"through a symbolic link", "in.mkv -o link.mkv", "", same + "`link.mkv'.", false},
        {"through a hard link", "hard.mkv -o in.mkv", "", same + "`in.mkv'.", false},
        {"standard input is the output", "- -o in.mkv < in.mkv", "", same + "`in.mkv'.", false},
        {"standard output appends to the input", "in.mkv -o - >> in.mkv", "",
         same + "`/dev/stdout'.", false},
        {"info report over its input", "--info in.mkv -o link.mkv", "", same + "`link.mkv'.",
         false},
        {"no stream", "--noaudio --novideo in.mkv -o out.ogv", "",
         "No video or audio stream found.", false},
        {"no stream over an old file", "--noaudio --novideo in.mkv -o out.ogv", "old",
         "No video or audio stream found.", false},
        {"start beyond the end", "video.mkv --starttime 10 -o out.ogv", "old",
         "No picture or sound of `video.mkv' could be converted.", false},
        {"start beyond the end, audio only", "--novideo in.mkv --starttime 10 -o out.ogv", "",
         "No picture or sound of `in.mkv' could be converted.", false},
        {"MP4 through a pipe, its index at the end", "- -o out.ogv < late-index.mp4", "old",
         "No picture or sound of `pipe:' could be converted.", false},
        {"end time within the first frame", "in.mkv -e 0.01 -o out.ogv", "old",
         "End time has to be bigger than start time.", false},
        {"channels the resampler cannot make", "in.mkv -c 9 -o out.ogv", "old",
         "Cannot convert the sound of `in.mkv' from 1 to 9 channels.", false},
        {"index reserve beyond memory",
         "in.mkv --seek-index --theora-index-reserve 2147483647 -o out.ogv", "",
         "ERROR: Can't allocate 2147483647 bytes for keyframe index.", false},
        // Files the options write must not be the input either.
        {"first-pass data over the input", "--first-pass link.mkv in.mkv -o out.ogv", "",
         "Two-pass data file is the same as the input file `in.mkv'.", false},
        {"pid file over the input", "-P hard.mkv in.mkv -o out.ogv", "",
         "Pid file `hard.mkv' is the same as the input file.", false},
        // Refused at parse time (more in the option tests): an old output is not even opened.
        {"more channels than Vorbis carries", "in.mkv -c 300 -o out.ogv", "old",
         "You can not have more than 255 audio channels.", true},
    };
    for (const failing_case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path("out.ogv").c_str());
        if (*c.before) std::ofstream(path("out.ogv")) << c.before;
        const e2e::result r = ogvmill(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(last_line(r.err), c.message) << r.err;
        EXPECT_EQ(e2e::slurp(path("in.mkv")), input);
        EXPECT_EQ(exists(path("out.ogv")), c.out_left);
        if (c.out_left) {
            EXPECT_EQ(e2e::slurp(path("out.ogv")), c.before);
        }
    }
    EXPECT_TRUE(exists(path("link.mkv")));
    EXPECT_TRUE(exists(path("hard.mkv")));
}

TEST_F(Exits, StandardOutputAndDevicesAreNeverRemoved) {
    // Converting nothing fails; the file standard output goes to, and a device, stay.
    e2e::result r = ogvmill("--noaudio --novideo in.mkv -o - > stdout.ogv");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(exists(path("stdout.ogv")));
    r = ogvmill("--noaudio --novideo in.mkv -o /dev/null");
    EXPECT_EQ(r.status, 1);
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_TRUE(exists("/dev/stdout"));

    // A FIFO is written, not locked or truncated, and left in place.
    const std::string fifo = path("fifo.ogv");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    r = ogvmill("in.mkv -o fifo.ogv & cat fifo.ogv > from-fifo.ogv; wait $!");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::validate(path("from-fifo.ogv")), "");
    EXPECT_TRUE(exists(fifo));
}

// Starts the program reading its input from a pipe the test holds; returns the pid and the
// pipe's write end.
pid_t start_held(const std::vector<std::string> &args, int *input) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv{const_cast<char *>(OGVMILL_BIN)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(OGVMILL_BIN, argv.data());
        _exit(127);
    }
    close(fds[0]);
    *input = fds[1];
    return child;
}

TEST_F(Exits, OneRunWritesAnOutputAtATime) {
    const std::string out = path("locked.ogv");
    const std::string input = e2e::slurp(path("in.mkv"));
    int feed = -1;
    // The first run gets all of its input but not the end of it, so it holds the file open.
    const pid_t first = start_held({"-", "-o", out}, &feed);
    ASSERT_GT(first, 0);
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(write(feed, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    for (int i = 0; i < 400 && (!exists(out) || std::filesystem::file_size(out) == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(exists(out));
    const auto written = std::filesystem::file_size(out);
    ASSERT_GT(written, 0u);

    const e2e::result second = ogvmill("in.mkv -o locked.ogv");
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "Output file `locked.ogv' is being written by another run.\n");
    EXPECT_GE(std::filesystem::file_size(out), written);  // not truncated

    close(feed);
    int status = 0;
    waitpid(first, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(e2e::validate(out), "");
    EXPECT_EQ(e2e::decode_errors(out), "");
    EXPECT_EQ(e2e::probe(out, "v:0", "stream=nb_read_frames", true), "25");

    // Once the first run is done, the file is free again.
    EXPECT_EQ(ogvmill("in.mkv -o locked.ogv").status, 0);
}

// Python's JSON parser reads every line of the file as one document; `check` asserts on the
// list `ls`.
std::string json_lines_verdict(const std::string &file, const std::string &check) {
    const std::string script =
        "import json,sys\n"
        "ls=[json.loads(l) for l in open(sys.argv[1],encoding='utf-8')]\n" +
        check + "\nprint('ok')\n";
    const e2e::result r = e2e::run("python3 -c " + q(script) + " " + q(file));
    return r.status == 0 ? "ok" : r.err;
}

TEST_F(Exits, FrontendLinesOfFailedRuns) {
    const struct {
        const char *name;
        std::string args;
        std::string check;
    } cases[] = {
        {"unopenable input", "nothere.mkv -o out.ogv",
         "assert len(ls)==1 and ls[0]['code']=='badfile' and ls[0]['path']=='nothere.mkv', ls"},
        {"no stream", "--noaudio --novideo in.mkv -o out.ogv", ""},
        {"nothing converted", "video.mkv --starttime 10 -o out.ogv", ""},
        {"output is the input", "in.mkv -o in.mkv", ""},
        {"channel refusal", "in.mkv -c 9 -o out.ogv", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path("out.ogv").c_str());
        const e2e::result r = ogvmill("--frontend " + c.args + " > front.txt");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(json_lines_verdict(path("front.txt"),
                                     "assert {'result':'ok'} not in ls, ls\n" + c.check),
                  "ok");
        EXPECT_FALSE(exists(path("out.ogv")));
    }

    // The info report, when it goes to the frontend stream, is one line too.
    const e2e::result r = ogvmill("--frontend --info in.mkv > front.txt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json_lines_verdict(path("front.txt"),
                                 "assert len(ls)==1 and ls[0]['audio'][0]['channels']==1, ls"),
              "ok");
}

TEST_F(Exits, RunsInTheSameSecondGetTheirOwnSerialNumbers) {
    // Started together: in the same second, as far as the clock's seconds go.
    const e2e::result a = ogvmill("in.mkv -o a.ogv & " + q(e2e::ogvmill()) +
                                  " in.mkv -o b.ogv & wait; cat a.ogv b.ogv > chained.ogv");
    ASSERT_EQ(a.status, 0) << a.err;
    std::set<int> serials_a, serials_b;
    for (const oggr::page &p : oggr::read_pages(path("a.ogv"))) serials_a.insert(p.serial);
    for (const oggr::page &p : oggr::read_pages(path("b.ogv"))) serials_b.insert(p.serial);
    EXPECT_EQ(serials_a.size(), 3u);  // Skeleton, Theora, Vorbis
    EXPECT_EQ(serials_b.size(), 3u);
    for (int s : serials_a) EXPECT_EQ(serials_b.count(s), 0u) << s;
    // A chain of the two is a valid Ogg file.
    EXPECT_EQ(e2e::validate(path("chained.ogv")), "");
}

}  // namespace
