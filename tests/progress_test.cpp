// SPDX-License-Identifier: GPL-2.0-or-later
#include "progress.h"
#include "theorautils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

struct Progress : ::testing::Test {
    oggmux_info info{};
    time_t now = 1700000000;
    void SetUp() override {
        init_info(&info);
        info.time_started = now - 10;
    }
    std::string line(double p) {
        char buf[256];
        format_progress(buf, sizeof buf, &info, p, now);
        return buf;
    }
    // Sets the duration so that the remaining time at p is `remaining` (10 s elapsed so far).
    void remaining_at(double p, double remaining) { info.duration = p + remaining * p / 10; }
};

TEST_F(Progress, ConsoleLineWithEstimate) {
    remaining_at(83.456, 3725.9);
    info.akbps = 12;
    info.vkbps = 345;
    info.video_bytesout = 3 * 1024 * 1024;
    const std::string s = line(83.456);
    const std::string head =
        "\r  0:01:23.45 audio: 12kbps video: 345kbps, ET: 01:02:05, est. size: ";
    ASSERT_EQ(s.compare(0, head.size(), head), 0) << s;
    EXPECT_NEAR(atof(s.c_str() + head.size()), 3 / 83.456 * info.duration, 0.051);
    EXPECT_EQ(s.substr(s.size() - 6), " MB   ");
}

TEST_F(Progress, ElapsedFormWhenNothingIsLeft) {
    info.duration = -1.0;
    info.time_started = now - 3725;
    EXPECT_EQ(line(0.5),
              "\r  0:00:00.50 audio: 0kbps video: 0kbps, time elapsed: 01:02:05           ");
    EXPECT_EQ(estimated_size(&info, 0.5), 0.0);
    EXPECT_EQ(line(0.0), "") << "no console line before the first picture";
}

TEST_F(Progress, FirstPassLine) {
    info.passno = 1;
    remaining_at(7263.5, 3725.9);
    EXPECT_EQ(line(7263.5), "\rScanning first pass pos: 2:01:03.50 ET: 01:02:05             ");
}

// Lines of the frontend file, each checked by python's JSON parser.
std::vector<std::string> json_keys(FILE *f) {
    fflush(f);
    e2e::scratch tmp;
    const std::string path = tmp / "lines";
    FILE *out = fopen(path.c_str(), "w");
    rewind(f);
    int ch;
    while ((ch = fgetc(f)) != EOF) fputc(ch, out);
    fclose(out);
    const e2e::result r = e2e::run(
        "python3 -c 'import json,sys\nfor l in open(sys.argv[1]):\n"
        "  o=json.loads(l); assert all(type(v) in (int,float) for v in o.values())\n"
        "  print(\",\".join(o))' " +
        e2e::q(path));
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::string cur;
    for (char c : r.out) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return lines;
}

TEST_F(Progress, FrontendLinesAreJsonAndHalfSecondApart) {
    if (e2e::run("python3 -c 1").status != 0) GTEST_SKIP() << "python3 is not installed";
    info.frontend = tmpfile();
    info.time_started = time(nullptr) - 10;
    info.duration = 100.0;
    info.akbps = 64;
    print_stats(&info, -50.0);  // backwards from wherever an earlier test left it: reported
    print_stats(&info, 1.0);    // reported
    print_stats(&info, 1.3);    // too soon
    print_stats(&info, 1.6);    // reported
    print_stats(&info, 1.2);    // backwards: reported
    info.passno = 1;
    print_stats(&info, 0.0);  // reported
    print_stats(&info, 0.2);  // too soon, and a first pass ignores the finished estimate
    info.passno = 0;
    info.duration = -1.0;
    print_stats(&info, 0.3);   // too soon, but nothing is left to estimate: reported
    print_stats(&info, -1.0);  // the final report of a pass of unknown length

    const std::string every = "duration,position,audio_kbps,video_kbps,remaining";
    EXPECT_EQ(json_keys(info.frontend),
              (std::vector<std::string>{every, every, every, every, "duration,position,remaining",
                                        every, every}));
    fflush(info.frontend);
    rewind(info.frontend);
    std::string all;
    for (int ch; (ch = fgetc(info.frontend)) != EOF;) all += static_cast<char>(ch);
    EXPECT_NE(all.find("{\"duration\": 100.000000, \"position\": 1.00, \"audio_kbps\":  64, "
                       "\"video_kbps\": 0, \"remaining\": "),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("{\"duration\": -1.000000, \"position\": -1.00, \"audio_kbps\":  64, "
                       "\"video_kbps\": 0, \"remaining\": 0.00}\n"),
              std::string::npos)
        << all;
    fclose(info.frontend);
}

// Positions (seconds) of the progress lines of a run's console text; -1 for one shown negative.
std::vector<double> reported_positions(const std::string &err) {
    std::vector<double> out;
    std::istringstream lines(err);
    std::string line;
    const std::string scan = "Scanning first pass pos: ";
    while (std::getline(lines, line, '\r')) {
        size_t at = line.find(scan);
        if (at != std::string::npos)
            at += scan.size();
        else if (line.compare(0, 2, "  ") == 0 && line.find(" audio: ") != std::string::npos)
            at = 2;
        else
            continue;
        const std::string shown = line.substr(at, line.find(' ', at) - at);
        int h, m, sec, hundredths;
        if (shown.find('-') != std::string::npos ||
            sscanf(shown.c_str(), "%d:%d:%d.%d", &h, &m, &sec, &hundredths) != 4)
            out.push_back(-1);
        else
            out.push_back(h * 3600 + m * 60 + sec + hundredths / 100.0);
    }
    return out;
}

// A capture whose timestamps jump back (a recorder restarted) claims to last a day: the progress
// shows where the result stands, in every kind of pass, never the input's timestamps.
TEST(ProgressRun, ShowsTheTimeOfTheResult) {
    e2e::scratch dir;
    const std::string src =
        "-f lavfi -i testsrc2=size=64x48:rate=25:duration=4 -f lavfi -i sine=duration=4 "
        "-c:v mpeg2video -c:a mp2 -f mpegts -output_ts_offset ";
    const std::string early = dir / "early.ts", late = dir / "late.ts", in = dir / "in.ts";
    ASSERT_TRUE(e2e::make_media(src + "1.4", early));
    ASSERT_TRUE(e2e::make_media(src + "121.4", late));
    ASSERT_EQ(e2e::run("cat " + e2e::q(late) + " " + e2e::q(early) + " > " + e2e::q(in)).status, 0);
    const std::string out = e2e::q(dir / "out.ogv"), bin = e2e::ogvmill();
    const std::string runs[] = {
        bin + " " + e2e::q(in) + " -o " + out,
        bin + " " + e2e::q(in) + " --two-pass -V 300 -o " + out,
        // Unknown length: the first pass from a pipe.
        "cat " + e2e::q(in) + " | " + bin + " - --first-pass " + e2e::q(dir / "log") +
            " -V 300 -o " + out,
    };
    for (const std::string &cmd : runs) {
        SCOPED_TRACE(cmd);
        const e2e::result r = e2e::run(cmd);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<double> at = reported_positions(r.err);
        ASSERT_FALSE(at.empty()) << r.err;
        for (double t : at) {
            EXPECT_GE(t, 0.0) << r.err;
            EXPECT_LE(t, 8.1) << r.err;
        }
        EXPECT_NEAR(at.back(), 8.0, 0.25) << r.err;
    }
}

}  // namespace
