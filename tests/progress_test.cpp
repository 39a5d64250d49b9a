// SPDX-License-Identifier: GPL-2.0-or-later
#include "ogg/progress.h"
#include "encode/encoders.h"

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
    // Past the length the input claimed, that length was wrong: nothing is estimated from it.
    info.duration = 5.0;
    info.video_bytesout = 1 << 20;
    EXPECT_EQ(line(7.5),
              "\r  0:00:07.50 audio: 0kbps video: 0kbps, time elapsed: 01:02:05           ");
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

// Two 4 s captures joined, the second's timestamps `jump` seconds after the first's (a recorder
// restarted, or a broadcast's clock reset): the input claims the length the jump gives.
bool jumping_input(const e2e::scratch &dir, double jump, const std::string &in) {
    const std::string src =
        "-f lavfi -i testsrc2=size=64x48:rate=25:duration=4 -f lavfi -i sine=duration=4 "
        "-c:v mpeg2video -c:a mp2 -f mpegts -output_ts_offset ";
    const std::string first = dir / "first.ts", second = dir / "second.ts";
    const double base = jump < 0 ? 1.4 - jump : 1.4;
    return e2e::make_media(src + std::to_string(base), first) &&
           e2e::make_media(src + std::to_string(base + jump + 4), second) &&
           e2e::run("cat " + e2e::q(first) + " " + e2e::q(second) + " > " + e2e::q(in)).status == 0;
}

// A capture whose timestamps jump back claims to last a day: the progress shows where the result
// stands, in every kind of pass, never the input's timestamps.
TEST(ProgressRun, ShowsTheTimeOfTheResult) {
    e2e::scratch dir;
    const std::string in = dir / "in.ts";
    ASSERT_TRUE(jumping_input(dir, -124, in));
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

// Once the timestamps jump, the length the input claims is known to be wrong: no time left or
// size is estimated from it any more, as for an input of unknown length.
TEST(ProgressRun, NoEstimateFromALengthTheTimestampsBelie) {
    for (const double jump : {-124.0, 10000.0}) {
        SCOPED_TRACE(jump);
        e2e::scratch dir;
        const std::string in = dir / "in.ts", json = dir / "progress.json";
        ASSERT_TRUE(jumping_input(dir, jump, in));
        const e2e::result r = e2e::run(e2e::ogvmill() + " " + e2e::q(in) + " --frontendfile " +
                                       e2e::q(json) + " -o " + e2e::q(dir / "out.ogv"));
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream lines(e2e::slurp(json));
        int before = 0, after = 0;
        for (std::string line; std::getline(lines, line);) {
            double duration, position, remaining = -2;
            if (sscanf(line.c_str(), "{\"duration\": %lf, \"position\": %lf", &duration,
                       &position) != 2)
                continue;
            const size_t at = line.find("\"remaining\": ");
            if (at != std::string::npos) remaining = atof(line.c_str() + at + 13);
            // What is written trails what is read by a page or two; the final report, at 8 s,
            // has the result's own length.
            if (position > 0 && position < 1.5) {
                ++before;
                EXPECT_GT(duration, 100) << line;  // what the input claims
            } else if (position > 6 && position < 7.9) {
                ++after;
                EXPECT_EQ(duration, -1.0) << line;
                EXPECT_EQ(remaining, 0.0) << line;
            }
        }
        EXPECT_GT(before, 0);
        EXPECT_GT(after, 0);
    }
}

}  // namespace
