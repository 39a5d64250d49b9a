// SPDX-License-Identifier: GPL-2.0-or-later
// Run modes through the built program: two-pass runs and their data file, the --info report's
// routing, frontend JSON lines, the pid file and the process priority.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "e2e.h"

using e2e::q;

namespace {

class RunModes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new e2e::scratch;
        // 2 s and 1 s of moving picture with sound; the title shows whether tags are doubled.
        const std::string av =
            "-f lavfi -i testsrc2=size=320x240:rate=25 "
            "-f lavfi -i sine=frequency=440:sample_rate=44100 ";
        ok = e2e::make_media(av + "-t 2 -c:v mpeg4 -q:v 3 -c:a mp2 -metadata title=Twice "
                                  "-shortest",
                             *dir / "clip.mkv") &&
             e2e::make_media(av + "-t 1 -c:v mpeg4 -q:v 3 -c:a mp2 -shortest", *dir / "short.mkv");
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(ok) << "could not make the test inputs"; }

    static std::string path(const std::string &name) { return *dir / name; }
    static e2e::result ogvmill(const std::string &args) {
        return e2e::run(q(e2e::ogvmill()) + " " + args);
    }

    static e2e::scratch *dir;
    static bool ok;
};

e2e::scratch *RunModes::dir = nullptr;
bool RunModes::ok = false;

size_t count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

// Kilobits per second of the Theora stream, from the packet sizes ffprobe reads.
double video_kbps(const std::string &file, double seconds) {
    const std::string sizes =
        e2e::run("ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 " +
                 q(file))
            .out;
    std::istringstream in(sizes);
    double total = 0;
    for (double n; in >> n;) total += n;
    return total * 8 / seconds / 1000;
}

// A complete, clean Ogg file with 50 Theora frames (the 2 s input at 25 fps).
void expect_whole_clip(const std::string &file) {
    EXPECT_EQ(e2e::validate(file), "");
    EXPECT_EQ(e2e::decode_errors(file), "");
    EXPECT_EQ(e2e::probe(file, "v:0", "stream=codec_name"), "theora");
    EXPECT_EQ(e2e::probe(file, "a:0", "stream=codec_name"), "vorbis");
    EXPECT_EQ(e2e::probe(file, "v:0", "stream=nb_read_frames", true), "50");
}

TEST_F(RunModes, CombinedTwoPassWritesOneStreamAndNoTemporaryFile) {
    // The data file goes to the system's temporary folder; give the run an empty one of its own
    // (a private mount) to see that nothing is left there. Without the rights to do so the
    // run still happens, only that check is left out.
    const std::string tmpview = path("tmpview");
    mkdir(tmpview.c_str(), 0700);
    // The program is started through a descriptor opened before the mount: its build folder may
    // itself lie under /tmp.
    const std::string cmd = "/proc/self/fd/3 --two-pass -V 500 clip.mkv -o two.ogv";
    const bool private_tmp =
        e2e::run("unshare -m true").status == 0 &&
        e2e::run("unshare -m sh -c " + q("mount --bind " + q(tmpview) + " /tmp")).status == 0;
    const e2e::result r =
        private_tmp
            ? e2e::run("cd " + q(dir->dir()) + " && exec 3<" + q(e2e::ogvmill()) +
                       " && unshare -m sh -c " +
                       q("mount --bind " + q(tmpview) + " /tmp && " + cmd))
            : e2e::run("cd " + q(dir->dir()) + " && exec 3<" + q(e2e::ogvmill()) + " && " + cmd);
    ASSERT_EQ(r.status, 0) << r.err;
    // Both passes read the whole input; only the first describes it.
    EXPECT_EQ(count(r.err, "Input #0"), 1u) << r.err;
    // Reports come at most every half second of media, at positions that depend on how the
    // decoder threads hand out pictures: the last one lies within the final half second.
    const size_t scan = r.err.rfind("Scanning first pass pos: 0:00:");
    ASSERT_NE(scan, std::string::npos) << r.err;
    EXPECT_GE(std::stod(r.err.substr(scan + 30, 5)), 1.5) << r.err;
    EXPECT_NE(r.err.find(" audio:", r.err.rfind("Scanning")), std::string::npos) << r.err;
    expect_whole_clip(path("two.ogv"));
    // Tags are added once although the metadata is copied in both passes.
    const std::string bytes = e2e::slurp(path("two.ogv"));
    EXPECT_EQ(count(bytes, "TITLE=Twice"), 2u);
    EXPECT_EQ(count(bytes, "ENCODER="), 2u);
    const double kbps = video_kbps(path("two.ogv"), 2.0);
    EXPECT_GT(kbps, 350);
    EXPECT_LT(kbps, 650);
    if (private_tmp) {
        EXPECT_TRUE(std::filesystem::is_empty(tmpview));
    }
}

TEST_F(RunModes, SeparatePassesShareTheDataFile) {
    const std::string log = path("pass.log"), out = path("sep.ogv");
    e2e::result r =
        ogvmill("--first-pass " + q(log) + " -V 500 " + q(path("clip.mkv")) + " -o " + q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
    const auto first_size = std::filesystem::file_size(log);
    EXPECT_GT(first_size, 50u);  // a summary and one chunk per picture

    r = ogvmill("--second-pass " + q(log) + " -V 500 " + q(path("clip.mkv")) + " -o " + q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_whole_clip(out);
    EXPECT_EQ(std::filesystem::file_size(log), first_size);  // read, never written
}

TEST_F(RunModes, SecondPassFailures) {
    // A data file that does not exist is refused before the input is even looked at.
    const std::string missing = path("no-such.log");
    e2e::result r = ogvmill("--second-pass " + q(missing) + " -V 500 " + q(path("nothere.mkv")) +
                            " -o " + q(path("x.ogv")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unable to open '" + missing + "' for twopass data\n");

    // Data of a shorter input runs out before the pictures do (the encoder then refuses
    // pictures; they must not be dropped silently).
    const std::string log = path("short.log");
    r = ogvmill("--first-pass " + q(log) + " -V 500 " + q(path("short.mkv")) + " -o " +
                q(path("x.ogv")));
    ASSERT_EQ(r.status, 0) << r.err;
    r = ogvmill("--second-pass " + q(log) + " -V 500 " + q(path("clip.mkv")) + " -o " +
                q(path("x.ogv")));
    EXPECT_EQ(r.status, 1);
    const std::string msg = "Could not read frame data from two-pass data file!\n";
    ASSERT_GE(r.err.size(), msg.size());
    EXPECT_EQ(r.err.substr(r.err.size() - msg.size()), msg) << r.err;

    // A first pass needs a bitrate to plan for.
    r = ogvmill("--first-pass " + q(path("q.log")) + " " + q(path("short.mkv")) + " -o " +
                q(path("x.ogv")));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Could not set up the first pass of two-pass mode.\n"
                         "Did you remember to specify an estimated bitrate?\n"),
              std::string::npos)
        << r.err;
}

TEST_F(RunModes, TwoPassRefusesInputsThatCannotServeBothPasses) {
    // Each refusal comes before a byte is read: a pipe that never ends and a FIFO nobody writes
    // to would otherwise hold the run until the timeout ends it with 124.
    const std::string fifo = path("never.fifo"), out = path("refused.ogv");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string twice = "Two-pass encoding needs an input that can be read twice (a file): `";
    const std::string same = "Two-pass encoding needs the same input in both passes: `";
    const struct {
        const char *name;
        std::string cmd;
        std::string err;
    } cases[] = {
        {"open pipe",
         "(cat " + q(path("clip.mkv")) + "; cat /dev/zero) | timeout 10 %s - --two-pass",
         twice + "pipe:' can be read only once.\n"},
        {"fifo", "timeout 10 %s " + q(fifo) + " --two-pass",
         twice + fifo + "' can be read only once.\n"},
        {"device, first pass", "timeout 10 %s /dev/zero --first-pass " + q(path("zero.log")),
         same + "/dev/zero' is a live source.\n"},
        {"device, second pass", "timeout 10 %s /dev/zero --second-pass " + q(path("zero.log")),
         same + "/dev/zero' is a live source.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string cmd = c.cmd;
        cmd.replace(cmd.find("%s"), 2, q(e2e::ogvmill()) + " -V 500 -o " + q(out));
        const auto t0 = std::chrono::steady_clock::now();
        const e2e::result r = e2e::run(cmd);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_LT(seconds, 5.0);
        EXPECT_FALSE(std::filesystem::exists(out));
    }

    // Standard input that is a file is read twice from where it stands; a pipe carries one
    // pass of separate runs.
    e2e::result r = ogvmill("- --two-pass -V 500 -o " + q(out) + " < " + q(path("clip.mkv")));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_whole_clip(out);
    const std::string log = path("piped.log");
    r = e2e::run("cat " + q(path("clip.mkv")) + " | " + q(e2e::ogvmill()) + " - --first-pass " +
                 q(log) + " -V 500 -o " + q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    r = e2e::run("cat " + q(path("clip.mkv")) + " | " + q(e2e::ogvmill()) + " - --second-pass " +
                 q(log) + " -V 500 -o " + q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_whole_clip(out);
}

// Python's JSON parser judges the file: one document `d`, or with `lines` one document per
// line in the list `ls`; `check` asserts on them.
std::string json_verdict(const std::string &file, const std::string &check, bool lines = false) {
    const std::string script =
        std::string("import json,sys\n") +
        (lines ? "ls=[json.loads(l) for l in open(sys.argv[1],encoding='utf-8')]\n"
               : "d=json.load(open(sys.argv[1],encoding='utf-8'))\n") +
        check + "\nprint('ok')\n";
    const e2e::result r = e2e::run("python3 -c " + q(script) + " " + q(file));
    return r.status == 0 ? "ok" : r.err;
}

TEST_F(RunModes, InfoReportGoesWhereAsked) {
    const std::string doc = path("info.json");
    const std::string clip = path("clip.mkv");
    const std::string full =
        "v=d['video'][0]; a=d['audio'][0]\n"
        "assert abs(d['duration']-2.0)<0.1 and d['bitrate']>0, d\n"
        "assert v['codec']=='mpeg4' and v['width']==320 and v['height']==240, v\n"
        "assert v['framerate']=='25:1' and v['id']==0, v\n"
        "assert a['codec']=='mp2' and a['samplerate']==44100 and a['channels']==1, a\n"
        "assert d['metadata']['title']=='Twice', d\n"
        "assert len(d['oshash'])==16 and d['size']>0, d\n";

    // On standard output by default.
    e2e::result r = ogvmill("--info " + q(clip));
    ASSERT_EQ(r.status, 0) << r.err;
    { std::ofstream(doc) << r.out; }
    EXPECT_EQ(json_verdict(doc, full + "assert d['path']==" + "'" + clip + "'"), "ok");

    // With -o into that file and nothing on standard output.
    r = ogvmill("--info " + q(clip) + " -o " + q(doc));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(json_verdict(doc, full), "ok");

    // A missing input: the error document, status 1, whatever -o says.
    const std::string missing = path("nothere.mkv");
    r = ogvmill("--info " + q(missing) + " -o " + q(path("unused.json")));
    EXPECT_EQ(r.status, 1);
    { std::ofstream(doc) << r.out; }
    EXPECT_EQ(json_verdict(doc,
                           "assert d=={'code':'badfile','error':'file does not exist or has "
                           "unknown format.','path':'" +
                               missing + "','size':0}, d"),
              "ok");

    // A first pass writes no output, but the report still has one.
    r = ogvmill("--info --first-pass " + q(path("info.log")) + " " + q(clip));
    ASSERT_EQ(r.status, 0) << r.err;
    { std::ofstream(doc) << r.out; }
    EXPECT_EQ(json_verdict(doc, full), "ok");

    // Standard input cannot be measured.
    r = ogvmill("--info - < " + q(clip));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("can not analize input, not seekable\n"), std::string::npos) << r.err;

    // An output that cannot be opened is an error, not a silent success.
    r = ogvmill("--info " + q(clip) + " -o /nonexistent-dir/info.json");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("\nUnable to open output file `/nonexistent-dir/info.json'.\n"),
              std::string::npos)
        << r.err;
}

TEST_F(RunModes, FrontendLinesAreJson) {
    // Both progress forms (first pass and conversion) appear in a two-pass run.
    const std::string lines = path("front.txt");
    e2e::result r = ogvmill("--frontend --two-pass -V 300 " + q(path("short.mkv")) + " -o " +
                            q(path("front.ogv")) + " > " + q(lines));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty() || r.err.back() != '\n') << r.err;
    EXPECT_EQ(json_verdict(lines,
                           "assert ls[-1]=={'result':'ok'}, ls[-1]\n"
                           "assert any('video_kbps' in l for l in ls), ls\n"
                           "assert any('video_kbps' not in l and 'position' in l for l in ls), ls",
                           true),
              "ok");
    EXPECT_EQ(e2e::validate(path("front.ogv")), "");

    // The keyframe index messages stay off the JSON stream.
    r = ogvmill("--frontend --seek-index " + q(path("short.mkv")) + " -o " + q(path("index.ogv")) +
                " > " + q(lines));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("keyframe index"), std::string::npos) << r.err;
    EXPECT_EQ(json_verdict(lines, "assert ls[-1]=={'result':'ok'}, ls[-1]", true), "ok");

    r = ogvmill("--frontend " + q(path("short.mkv")) + " -o /nonexistent-dir/x.ogv");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"code\": \"badfile\", \"error\":\"Unable to open output file.\"}\n");

    // The input's error document goes to the frontend as well.
    r = ogvmill("--frontend " + q(path("nothere.mkv")) + " -o " + q(path("x.ogv")));
    EXPECT_EQ(r.status, 1);
    { std::ofstream(lines) << r.out; }
    EXPECT_EQ(json_verdict(lines, "assert d['code']=='badfile', d"), "ok");

    // A frontend file that cannot be created leaves the run on the console.
    r = ogvmill("--frontendfile /nonexistent-dir/front.txt " + q(path("short.mkv")) + " -o " +
                q(path("console.ogv")));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("audio:"), std::string::npos) << r.err;
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
}

int nice_of(pid_t pid) {
    const std::string stat = e2e::slurp("/proc/" + std::to_string(pid) + "/stat");
    // Fields after the command name (which may hold blanks) start with the state, field 3;
    // the nice value is field 19.
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19; ++i) in >> field;
    return std::stoi(field);
}

TEST_F(RunModes, PidFileAndNicenessDuringRun) {
    const std::string pidfile = path("run.pid"), out = path("piped.ogv");
    const int own_nice = getpriority(PRIO_PROCESS, 0);
    if (own_nice > 14) GTEST_SKIP() << "already at nice value " << own_nice;

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(OGVMILL_BIN, OGVMILL_BIN, "-P", pidfile.c_str(), "--nice", "5", "-", "-o",
              out.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    // The run now waits for its input, which we hold back.
    std::string held;
    for (int i = 0; i < 200 && held.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        held = e2e::slurp(pidfile);
    }
    EXPECT_EQ(held, std::to_string(child));
    EXPECT_EQ(nice_of(child), own_nice + 5);

    const std::string input = e2e::slurp(path("short.mkv"));
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(pidfile));
    EXPECT_EQ(e2e::validate(out), "");

    // A refused input ends the run early; the pid file stays behind.
    const e2e::result r = ogvmill("-P " + q(pidfile) + " " + q(path("nothere.mkv")));
    EXPECT_EQ(r.status, 1);
    const std::string left = e2e::slurp(pidfile);
    EXPECT_FALSE(left.empty());
    EXPECT_EQ(left.find_first_not_of("0123456789"), std::string::npos) << left;
}

}  // namespace
