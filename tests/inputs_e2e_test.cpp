// SPDX-License-Identifier: GPL-2.0-or-later
// Inputs that end or change early, or that are read in ways a plain file is not: what the
// program reads of them and what it says.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "in_process.h"

namespace {

using e2e::q;

// Bytes this process has read so far, from any file.
long long bytes_read_so_far() {
    FILE *f = fopen("/proc/self/io", "r");
    if (!f) return -1;
    long long n = -1;
    char line[128];
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "rchar: %lld", &n) == 1) break;
    fclose(f);
    return n;
}

TEST(Inputs, CutOfAnMp4ReadsEachByteAboutOnce) {
    // 10 s GOPs with B-pictures: the demuxer's index lands on the keyframe before the start, and
    // that is where reading begins, not at the file's start again and again.
    e2e::scratch dir;
    const std::string in = dir / "in.mp4", out = dir / "out.ogv";
    ASSERT_TRUE(
        e2e::make_media("-f lavfi -i testsrc2=size=640x360:rate=25:duration=30 -f lavfi "
                        "-i sine=d=30 -c:v libx264 -preset ultrafast -g 250 "
                        "-keyint_min 250 -bf 3 -c:a aac",
                        in));
    const double size = static_cast<double>(e2e::slurp(in).size());
    const struct {
        const char *start, *end;
        double most;  // bytes read, in file sizes: from the keyframe at 20 s or at 10 s
    } cases[] = {{"20", "25", 0.4}, {"23", "26", 0.4}, {"12.5", "15", 0.4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("-s ") + c.start);
        const long long before = bytes_read_so_far();
        ASSERT_GE(before, 0);
        ASSERT_EQ(in_process::ogvmill({"-q", "-s", c.start, "-e", c.end, in, "-o", out}), 0);
        const double ratio = static_cast<double>(bytes_read_so_far() - before) / size;
        printf("-s %s: read %.2f times the file's size\n", c.start, ratio);
        EXPECT_LT(ratio, c.most);
        EXPECT_EQ(e2e::validate(out), "");
    }
}

TEST(Inputs, SurroundSoundLeavesNoLeakReport) {
    // libvorbisenc's own leak for six channels is left out of sanitizer builds even without a
    // suppression file; without a sanitizer this is one more 5.1 conversion.
    e2e::scratch dir;
    const std::string in = dir / "in.flac", out = dir / "out.ogv";
    ASSERT_TRUE(
        e2e::make_media("-f lavfi -i sine=d=1 -af \"pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|"
                        "c5=c0\" -c:a flac",
                        in));
    const auto r = e2e::run("env -u LSAN_OPTIONS ASAN_OPTIONS=detect_leaks=1 " + e2e::ogvmill() +
                            " -q " + q(in) + " -o " + q(out));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("LeakSanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(e2e::probe(out, "a:0", "stream=channels"), "6");
}

}  // namespace

TEST(Inputs, PictureSequencesStartAtTheirFirstNumberAndSayWhereTheyStop) {
    const struct {
        const char *name;
        int first, count, missing;  // missing: a number left out, 0 for none
        int pictures;               // converted
        const char *warning;        // part of the warning, empty for none
    } cases[] = {
        {"from 7", 7, 36, 0, 36, ""},
        {"from 1000", 1000, 12, 0, 12, ""},
        {"from 1 with a gap", 1, 36, 21, 20, "stops at `DIR/p%03d.png'"},
        {"from 7 with a gap", 7, 20, 10, 3, "pictures 11 to 26 are left out"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        e2e::scratch dir;
        ASSERT_TRUE(e2e::make_media("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v " +
                                        std::to_string(c.count) + " -start_number " +
                                        std::to_string(c.first),
                                    dir / "p%03d.png"));
        char missing[32];
        snprintf(missing, sizeof missing, "p%03d.png", c.missing);
        if (c.missing) {
            ASSERT_EQ(remove((dir / missing).c_str()), 0);
        }
        const std::string out = dir / "out.ogv";
        const auto r = e2e::run(e2e::ogvmill() + " " + q(dir / "p%03d.png") + " -o " + q(out));
        EXPECT_EQ(r.status, 0) << r.err;
        // By the length: pictures that repeat the one before them are no packets of their own.
        EXPECT_NEAR(atof(e2e::probe(out, "v:0", "stream=duration").c_str()), c.pictures / 25.0,
                    0.001);
        std::string warning = c.warning;
        if (const size_t at = warning.find("DIR/p%03d.png"); at != std::string::npos)
            warning.replace(at, 13, dir / missing);
        if (warning.empty()) {
            EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
        }
    }
}

TEST(Inputs, FileCutShortSaysItEndsInsideAPacket) {
    e2e::scratch dir;
    const std::string make =
        "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i "
        "sine=d=2 -c:v libx264 -preset ultrafast ";
    const struct {
        const char *name, *args;
    } cases[] = {
        {"rec.mkv", "-c:a libvorbis"},
        {"rec.webm", "-c:v libvpx -b:v 200k -c:a libvorbis"},
        {"rec.ts", "-c:a mp2"},
        {"rec.mp4", "-c:a aac -movflags +faststart"},  // the index names samples past the end
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir / c.name, cut = dir / (std::string("cut-") + c.name);
        const std::string out = dir / "out.ogv";
        ASSERT_TRUE(e2e::make_media(make + c.args, in));
        const size_t size = e2e::slurp(in).size();
        for (double part : {0.4, 0.75}) {
            std::ofstream(cut, std::ios::binary)
                << e2e::slurp(in).substr(0, static_cast<size_t>(size * part) + 7);
            const auto r = e2e::run(e2e::ogvmill() + " -q " + q(cut) + " -o " + q(out));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("Warning: `" + cut + "' ends inside a packet"), std::string::npos)
                << r.err;
            EXPECT_EQ(e2e::validate(out), "");
        }
        const auto whole = e2e::run(e2e::ogvmill() + " -q " + q(in) + " -o " + q(out));
        EXPECT_EQ(whole.status, 0) << whole.err;
        EXPECT_EQ(whole.err.find("Warning"), std::string::npos) << whole.err;
    }
}

// A web server on 127.0.0.1 that serves a folder without byte ranges: every request gets the whole
// file, as Python's own simple server does. Stopped when the object goes, and after two minutes
// in any case.
class plain_server {
  public:
    explicit plain_server(const std::string &dir) : tmp_() {
        const std::string script = tmp_ / "serve.py", port = tmp_ / "port";
        std::ofstream(script) << "import functools, http.server, sys\n"
                                 "class H(http.server.SimpleHTTPRequestHandler):\n"
                                 "    def send_head(self):\n"
                                 "        del self.headers['Range']\n"
                                 "        return super().send_head()\n"
                                 "    def log_message(self, *a): pass\n"
                                 "h = functools.partial(H, directory=sys.argv[1])\n"
                                 "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), h)\n"
                                 "open(sys.argv[2] + '.tmp', 'w').write(str(s.server_address[1]))\n"
                                 "import os; os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
                                 "s.serve_forever()\n";
        e2e::run("timeout 120 python3 " + q(script) + " " + q(dir) + " " + q(port) +
                 " >/dev/null 2>&1 & echo $! > " + q(tmp_ / "pid"));
        for (int i = 0; i < 100 && port_.empty(); ++i) {
            port_ = e2e::slurp(port);
            if (port_.empty()) usleep(50000);
        }
    }
    ~plain_server() {
        const std::string pid = e2e::slurp(tmp_ / "pid");
        if (atoi(pid.c_str()) > 0) kill(atoi(pid.c_str()), SIGTERM);
    }
    std::string url(const std::string &name) const {
        return "http://127.0.0.1:" + port_ + "/" + name;
    }
    bool running() const { return !port_.empty(); }

  private:
    e2e::scratch tmp_;
    std::string port_;
};

TEST(Inputs, WebServerWithoutByteRanges) {
    e2e::scratch dir;
    const std::string make =
        "-f lavfi -i testsrc2=size=160x120:rate=25:duration=3 -f lavfi -i "
        "sine=d=3 -c:v libx264 -preset ultrafast -g 20 ";
    ASSERT_TRUE(e2e::make_media(make + "-c:a libvorbis", dir / "in.mkv"));
    ASSERT_TRUE(e2e::make_media(make + "-c:a aac -movflags +faststart", dir / "front.mp4"));
    ASSERT_TRUE(e2e::make_media(make + "-c:a aac", dir / "end.mp4"));  // the index at the end
    plain_server server(dir.dir());
    ASSERT_TRUE(server.running());
    const std::string out = dir / "out.ogv", local = dir / "local.ogv";

    // A cut is read from the start, as from a pipe, and gives what the file gives.
    for (const char *name : {"in.mkv", "front.mp4"}) {
        SCOPED_TRACE(name);
        const std::string cut = " -q -s 1.3 -e 2.5 ";
        const auto r = e2e::run(e2e::ogvmill() + cut + q(server.url(name)) + " -o " + q(out));
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(e2e::run(e2e::ogvmill() + cut + q(dir / name) + " -o " + q(local)).status, 0);
        EXPECT_EQ(e2e::validate(out), "");
        const auto got = e2e::grey_pictures(out, 160, 120);
        EXPECT_EQ(got.size(), 30u);
        EXPECT_TRUE(got == e2e::grey_pictures(local, 160, 120));
    }

    // An index behind the pictures and sound cannot be followed back to them.
    const auto r = e2e::run(e2e::ogvmill() + " -q " + q(server.url("end.mp4")) + " -o " + q(out));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\nThe input `" + server.url("end.mp4") +
                         "' must be seekable (its index lies after its pictures and sound), and "
                         "its server does not allow seeking (byte ranges).\n"),
              std::string::npos)
        << r.err;
}

// Energy of `freq` Hz in samples [from, to) of `s` at `rate` Hz.
double tone_energy(const std::vector<int16_t> &s, int rate, double freq, size_t from, size_t to) {
    double re = 0, im = 0;
    for (size_t i = from; i < to && i < s.size(); ++i) {
        re += s[i] * std::cos(2 * M_PI * freq * i / rate);
        im += s[i] * std::sin(2 * M_PI * freq * i / rate);
    }
    return re * re + im * im;
}

TEST(Inputs, TransportStreamWhoseProgrammeChangesItsStreams) {
    // Two recordings joined as a broadcast joins programmes: the second has other PIDs, so its
    // PMT names new streams. Other pictures and another tone tell the two apart.
    e2e::scratch dir;
    const std::string a = dir / "a.ts", b = dir / "b.ts", in = dir / "ab.ts";
    const std::string out = dir / "out.ogv";
    const std::string codecs = " -c:v libx264 -preset ultrafast -g 25 -c:a mp2 -f mpegts";
    ASSERT_TRUE(
        e2e::make_media("-f lavfi -i testsrc2=size=160x120:rate=25:duration=3 -f lavfi "
                        "-i sine=f=440:d=3" +
                            codecs,
                        a));
    ASSERT_TRUE(
        e2e::make_media("-f lavfi -i testsrc2=size=160x120:rate=25:duration=3,negate -f lavfi -i "
                        "sine=f=880:d=3 -mpegts_start_pid 0x200" +
                            codecs,
                        b));
    ASSERT_EQ(e2e::run("cat " + q(a) + " " + q(b) + " > " + q(in)).status, 0);
    const auto r = e2e::run(e2e::ogvmill() + " " + q(in) + " -o " + q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("The programme changes its streams: going on with stream #0.2 and #0.3."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(e2e::validate(out), "");
    EXPECT_EQ(e2e::decode_errors(out), "");
    EXPECT_NEAR(atof(e2e::probe(out, "v:0", "stream=duration").c_str()), 6.0, 0.05);
    EXPECT_NEAR(atof(e2e::probe(out, "a:0", "stream=duration").c_str()), 6.0, 0.05);

    // The second programme's pictures follow the first's: the picture at 3.4 s is its picture
    // 10 (0.4 s).
    const auto got = e2e::grey_pictures(out, 160, 120, "select='gte(t\\,3.39)',", 1);
    const auto second = e2e::grey_pictures(b, 160, 120);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_GE(second.size(), 12u);
    const double shown = e2e::psnr(got[0], second[10]);
    EXPECT_GT(shown, e2e::psnr(got[0], second[9]) + 3);
    EXPECT_GT(shown, e2e::psnr(got[0], second[11]) + 3);
    // And its sound follows the first's, in time with them.
    const int rate = 8000;
    const auto sound = e2e::mono_sound(out, rate);
    EXPECT_GT(tone_energy(sound, rate, 440, 4000, 20000),
              100 * tone_energy(sound, rate, 880, 4000, 20000));
    EXPECT_GT(tone_energy(sound, rate, 880, 28000, 44000),
              100 * tone_energy(sound, rate, 440, 28000, 44000));
}
