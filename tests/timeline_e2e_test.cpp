// SPDX-License-Identifier: GPL-2.0-or-later
// End-to-end checks of the output timeline: streams that start apart, cuts, timestamp offsets and
// jumps. A click-and-flash clip (a white picture and a 40 ms tone once a second) is decoded with
// ffmpeg before and after the conversion; the flashes and clicks must keep their places.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"

namespace {

using e2e::q;

const double FPS = 25.0;
const int RATE = 8000;  // the sound is measured at this rate

// 64x48 pictures that change every frame (so none is coded as a repeat), white once a second;
// a 1 kHz tone of 40 ms once a second.
std::string flash_source(double seconds) {
    return "-f lavfi -i \"testsrc2=size=64x48:rate=25:duration=" + std::to_string(seconds) +
           ",geq=lum='if(lt(mod(N\\,25)\\,1)\\,235\\,16+mod(X+Y+N\\,48))':cb=128:cr=128\" ";
}
std::string click_source(double seconds) {
    return "-f lavfi -i "
           "\"aevalsrc='if(lt(mod(t\\,1)\\,0.04)\\,0.8*sin(2*PI*1000*t)\\,0)':s=48000:d=" +
           std::to_string(seconds) + "\" ";
}

// Times of the flashes (the end of each white stretch, since a late first picture is shown from
// time 0) and of the clicks (the first loud sample after silence).
struct marks {
    std::vector<double> flashes, clicks;
    double video_seconds = 0, audio_seconds = 0;
};

// Decodes a file with ffmpeg to tiny grey pictures at a constant rate and to 8 kHz mono sound.
// `reference` fills a late start of the sound with silence, as a player would.
marks measure(const e2e::scratch &dir, const std::string &file, bool reference) {
    const std::string v = dir / "v.raw", a = dir / "a.raw";
    const std::string af = reference ? "-af aresample=async=1:first_pts=0 " : "";
    const auto r = e2e::run("ffmpeg -v error -y -i " + q(file) +
                            " -map 0:v:0 -vf scale=8:8,format=gray -vsync cfr -r 25 -f rawvideo " +
                            q(v) + " -map 0:a:0 " + af + "-ac 1 -ar 8000 -f s16le " + q(a));
    EXPECT_EQ(r.status, 0) << r.err;
    marks m;
    const std::string pic = e2e::slurp(v), snd = e2e::slurp(a);
    const size_t frames = pic.size() / 64;
    bool bright_before = false;
    for (size_t i = 0; i <= frames; ++i) {
        int sum = 0;
        for (size_t k = 0; i < frames && k < 64; ++k)
            sum += static_cast<unsigned char>(pic[i * 64 + k]);
        const bool bright = i < frames && sum > 128 * 64;
        if (bright_before && !bright) m.flashes.push_back(i / FPS);
        bright_before = bright;
    }
    std::vector<int16_t> s(snd.size() / 2);
    memcpy(s.data(), snd.data(), s.size() * 2);
    int quiet = RATE;
    for (size_t i = 0; i < s.size(); ++i) {
        if (std::abs(s[i]) > 3000) {
            if (quiet >= RATE / 10) m.clicks.push_back(static_cast<double>(i) / RATE);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    m.video_seconds = frames / FPS;
    m.audio_seconds = static_cast<double>(s.size()) / RATE;
    return m;
}

// The marks of `want` that lie in [from, to), moved by -from.
std::vector<double> window(const std::vector<double> &want, double from, double to) {
    std::vector<double> out;
    for (double t : want)
        if (t >= from + 0.1 && t < to - 0.1) out.push_back(t - from);
    return out;
}

// Every expected mark has one within `tol` in `got`, and no other mark lies in the window.
void expect_marks(const std::vector<double> &want, const std::vector<double> &got, double length,
                  double tol, const char *what) {
    std::vector<double> inside;
    for (double t : got)
        if (t >= 0.1 - tol && t < length - 0.1 + tol) inside.push_back(t);
    std::string w, g;
    for (double t : want) w += std::to_string(t) + " ";
    for (double t : inside) g += std::to_string(t) + " ";
    ASSERT_EQ(want.size(), inside.size()) << what << ": want " << w << "got " << g;
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(inside[i], want[i], tol) << what << ": want " << w << "got " << g;
}

double stream_seconds(const std::string &file, const std::string &stream) {
    return atof(e2e::probe(file, stream, "stream=duration").c_str());
}

class Timeline : public ::testing::Test {
  protected:
    e2e::scratch dir;
    e2e::result convert(const std::string &args, const std::string &out) {
        return e2e::run(e2e::ogvmill() + " " + args + " -o " + q(out));
    }
};

struct timeline_case {
    const char *name;
    std::string make;  // ffmpeg arguments before the output name
    const char *container;
    double start, end;  // of the conversion; 0 = none
    double length;      // of the output
};

// Inputs whose streams start apart or away from zero, and cuts on the common containers: the
// output keeps the relation ffmpeg itself sees in the input, within a frame and a Vorbis block,
// and readers we did not write accept it.
TEST_F(Timeline, StreamsKeepTheirRelation) {
    const std::string a4 = click_source(4), v4 = flash_source(4);
    const std::string a6 = click_source(6), v6 = flash_source(6);
    const std::string gop = " -g 50 ";
    const timeline_case cases[] = {
        {"late audio", v4 + "-itsoffset 0.5 " + a4 + "-t 4 -c:v mpeg4 -c:a pcm_s16le", "mkv", 0, 0,
         4},
        {"late video", "-itsoffset 0.5 " + v4 + a4 + "-t 4 -c:v mpeg4 -c:a pcm_s16le", "mkv", 0, 0,
         4},
        {"trimmed audio",
         v4 + a4 + "-af atrim=start=0.5,asetpts=PTS-STARTPTS+0.5/TB " + "-c:v mpeg4 -c:a aac",
         "mp4", 0, 0, 4},
        {"video of variable rate 0.12 s in",
         v4 + a4 +
             "-vf \"select='not(eq(mod(n\\,25)\\,12))',setpts=PTS+0.12/TB\" -vsync vfr -t 4 " +
             "-c:v mpeg4 -c:a pcm_s16le",
         "mkv", 0, 0, 4},
        {"timestamps from 1.4 s", v4 + a4 + "-c:v mpeg2video -c:a mp2 -output_ts_offset 1.4", "ts",
         0, 0, 4},
        {"cut of an MP4", v6 + a6 + gop + "-c:v libx264 -c:a aac", "mp4", 1.5, 4.5, 3},
        {"cut of an MKV", v6 + a6 + gop + "-bf 2 -c:v mpeg4 -c:a pcm_s16le", "mkv", 1.5, 4.5, 3},
        {"cut of a TS from 1.4 s", v6 + a6 + gop + "-c:v mpeg2video -c:a mp2 -output_ts_offset 1.4",
         "ts", 1.5, 4.5, 3},
        {"end of an MPEG-PS", v6 + a6 + gop + "-c:v mpeg2video -c:a mp2 -f vob", "vob", 0, 3.3,
         3.3},
        {"cut of an MPEG-PS", v6 + a6 + gop + "-c:v mpeg2video -c:a mp2 -f vob", "vob", 1.2, 0,
         4.8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir / (std::string("in.") + c.container), out = dir / "out.ogv";
        ASSERT_TRUE(e2e::make_media(c.make, in));
        std::string args;
        if (c.start > 0) args += "-s " + std::to_string(c.start) + " ";
        if (c.end > 0) args += "-e " + std::to_string(c.end) + " ";
        const auto r = convert(args + q(in), out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(e2e::validate(out), "");
        EXPECT_EQ(e2e::decode_errors(out), "");

        const double video = stream_seconds(out, "v:0"), audio = stream_seconds(out, "a:0");
        const double frame = 1 / FPS, block = 2048.0 / 48000;
        EXPECT_NEAR(video, c.length, frame + 0.001);
        EXPECT_NEAR(audio, c.length, block + 0.021);  // AAC's first frame may start 21 ms early
        EXPECT_NEAR(video, audio, frame + block);

        const marks want = measure(dir, in, true), got = measure(dir, out, false);
        const double from = c.start, to = c.start + c.length;
        expect_marks(window(want.flashes, from, to), got.flashes, c.length, frame + 0.001,
                     "flashes");
        expect_marks(window(want.clicks, from, to), got.clicks, c.length, 0.025, "clicks");
    }
}

// Concatenated MPEG-TS and MPEG-PS captures whose timestamps jump 120 s forward, or back: the
// timeline goes on where it was, with nothing filled in.
TEST_F(Timeline, TimestampJumpsContinueTheTimeline) {
    for (const std::string format : {"mpegts", "vob"}) {
        const std::string a = dir / "a", b = dir / "b", out = dir / "out.ogv";
        const std::string src = flash_source(4) + click_source(4) + "-c:v mpeg2video -c:a mp2 -f " +
                                format + " -output_ts_offset ";
        ASSERT_TRUE(e2e::make_media(src + "1.4", a));
        ASSERT_TRUE(e2e::make_media(src + "121.4", b));
        for (const auto &order : {std::make_pair(a, b), std::make_pair(b, a)}) {
            SCOPED_TRACE(format + (order.first == a ? " forward" : " backward"));
            const std::string in = dir / "cat";
            ASSERT_EQ(
                e2e::run("cat " + q(order.first) + " " + q(order.second) + " > " + q(in)).status,
                0);
            const auto r = convert(q(in), out);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(e2e::validate(out), "");
            EXPECT_EQ(e2e::decode_errors(out), "");
            const double video = stream_seconds(out, "v:0"), audio = stream_seconds(out, "a:0");
            EXPECT_NEAR(video, 8.0, 0.041);
            EXPECT_NEAR(audio, 8.0, 0.05);
            const marks got = measure(dir, out, false);
            std::vector<double> each_second;
            for (int k = 1; k < 8; ++k) each_second.push_back(k);
            expect_marks(each_second, got.clicks, 8.0, 0.025, "clicks");
            for (double &t : each_second) t += 1 / FPS;  // a flash ends a frame after it begins
            expect_marks(each_second, got.flashes, 8.0, 1 / FPS + 0.001, "flashes");
        }
    }
}

// Replaces the 8-byte duration of a Matroska segment with `seconds`: a container that knows its
// length although its timestamps say otherwise.
bool set_matroska_duration(const std::string &path, double seconds) {
    std::string data = e2e::slurp(path);
    const size_t at = data.find(std::string("\x44\x89\x88", 3));
    if (at == std::string::npos) return false;
    const size_t info_scale = data.find(std::string("\x2a\xd7\xb1", 3));
    double ms = seconds * 1000;  // the default timestamp scale counts milliseconds
    if (info_scale == std::string::npos) return false;
    uint64_t bits;
    memcpy(&bits, &ms, 8);
    for (int i = 0; i < 8; ++i) data[at + 3 + i] = static_cast<char>(bits >> (56 - 8 * i));
    std::ofstream(path, std::ios::binary) << data;
    return true;
}

// A gap of a day in the video timestamps would ask for millions of repeats: it gets no more than
// the input's own length, and the pictures after it follow on.
TEST_F(Timeline, GapGetsNoMoreThanTheInputsLength) {
    const std::string in = dir / "gap.mkv", out = dir / "out.ogv";
    ASSERT_TRUE(e2e::make_media(flash_source(4) + click_source(4) +
                                    "-vf \"setpts=PTS+gte(N\\,50)*86400/TB\" -c:v mpeg4 "
                                    "-c:a pcm_s16le",
                                in));
    ASSERT_TRUE(set_matroska_duration(in, 4.0));
    const auto started = std::chrono::steady_clock::now();
    const auto r = convert(q(in), out);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(took, 20.0);
    EXPECT_EQ(e2e::validate(out), "");
    EXPECT_EQ(e2e::decode_errors(out), "");
    EXPECT_LE(stream_seconds(out, "v:0"), 4.0 + 5.0 + 0.05);  // the input's length plus 1 s
}

// An interruption ends even a long run of repeats at once, with a complete file: Ctrl-C, a
// termination request and the terminal closing alike.
TEST_F(Timeline, SignalEndsARunOfRepeatsAtOnce) {
    const std::string in = dir / "gap.mkv";
    ASSERT_TRUE(e2e::make_media(flash_source(4) + click_source(4) +
                                    "-vf \"setpts=PTS+gte(N\\,50)*86400/TB\" -c:v mpeg4 "
                                    "-c:a pcm_s16le",
                                in));
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string out = dir / "out.ogv";
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            freopen("/dev/null", "w", stderr);
            execl(e2e::ogvmill().c_str(), "ogvmill", in.c_str(), "-o", out.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "ended before the signal";
        kill(pid, sig);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        EXPECT_LT(took, 1.0);
        EXPECT_TRUE(WIFEXITED(status)) << "killed by the signal";
        EXPECT_EQ(e2e::validate(out), "");
        EXPECT_EQ(e2e::decode_errors(out), "");
    }
}

}  // namespace
