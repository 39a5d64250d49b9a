// SPDX-License-Identifier: GPL-2.0-or-later
// Helpers for end-to-end tests: run commands, make inputs with the ffmpeg CLI in a scratch
// folder, and ask readers we did not write (ffprobe, oggz-validate, ffmpeg) about outputs.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

struct result {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A scratch folder removed when the object goes.
class scratch {
  public:
    scratch() {
        char name[] = "/tmp/ogvmill-test-XXXXXX";
        dir_ = mkdtemp(name);
    }
    ~scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string operator/(const std::string &name) const { return dir_ + "/" + name; }
    const std::string &dir() const { return dir_; }

  private:
    std::string dir_;
};

// Runs a shell command with standard output and standard error captured.
inline result run(const std::string &cmd) {
    scratch tmp;
    const std::string out = tmp / "out", err = tmp / "err";
    const std::string full = "(" + cmd + ") </dev/null >" + out + " 2>" + err;
    const int raw = std::system(full.c_str());
    result r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// Single-quotes a word for the shell.
inline std::string q(const std::string &s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

// Shell text that starts `cmd` in the background, sends it `signal` (SIGINT unless told) after
// `seconds`, waits for it, runs `cleanup` and exits with the command's status; it prints the
// milliseconds from the signal to the command's end.
inline std::string interrupt_after(const std::string &cmd, double seconds,
                                   const std::string &cleanup = "",
                                   const std::string &signal = "INT") {
    char delay[32];
    snprintf(delay, sizeof delay, "%g", seconds);
    return cmd + " & pid=$!; sleep " + delay + "; start=$(date +%s%N); kill -" + signal +
           " $pid; wait $pid; st=$?;"
           " echo $(( ($(date +%s%N) - start) / 1000000 )); " +
           cleanup + (cleanup.empty() ? "" : "; ") + "exit $st";
}

// What a printing function writes to its stream, as a string.
template <typename Print>
std::string printed(Print print) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    print(f);
    fclose(f);
    std::string text(buf, len);
    free(buf);
    return text;
}

inline std::string ogvmill() {
    return OGVMILL_BIN;
}

// Makes a file with the ffmpeg CLI; `args` go between the binary and the output name.
inline bool make_media(const std::string &args, const std::string &path) {
    return run("ffmpeg -v error -y " + args + " " + q(path)).status == 0;
}

// One value ffprobe reports, e.g. probe(f, "v:0", "stream=width").
inline std::string probe(const std::string &file, const std::string &stream,
                         const std::string &entries, bool count_frames = false) {
    std::string cmd = "ffprobe -v error " + std::string(count_frames ? "-count_frames " : "") +
                      (stream.empty() ? "" : "-select_streams " + stream + " ") + "-show_entries " +
                      entries + " -of default=nw=1:nk=1 " + q(file);
    std::string out = run(cmd).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Writes a display matrix into the track header of an MP4 file, as phones record it.
inline bool set_display_matrix(const std::string &path, const int32_t m[9]) {
    std::string bytes = slurp(path);
    const size_t at = bytes.find("tkhd");
    if (at == std::string::npos || at < 4) return false;
    // After the type: version and flags, then times, track id and duration (wider in version 1),
    // then 16 bytes of reserved words, layer, group and volume.
    const size_t matrix = at + 4 + 4 + (bytes[at + 4] == 1 ? 32 : 20) + 16;
    for (int i = 0; i < 9; ++i) {
        const uint32_t v = static_cast<uint32_t>(m[i]);
        for (int b = 0; b < 4; ++b)
            bytes[matrix + 4 * i + b] = static_cast<char>(v >> (24 - 8 * b));
    }
    std::ofstream(path, std::ios::binary) << bytes;
    return true;
}

// oggz-validate's verdict; empty when the file is valid.
inline std::string validate(const std::string &file) {
    result r = run("oggz-validate " + q(file));
    return r.status == 0 ? "" : r.out + r.err + " (status " + std::to_string(r.status) + ")";
}

// Messages of a full decode with ffmpeg, warnings included (a keyframe its page does not mark,
// a timestamp out of order); empty when it decodes cleanly.
inline std::string decode_errors(const std::string &file) {
    result r = run("ffmpeg -v warning -i " + q(file) + " -f null -");
    // ffmpeg has no Kate decoder: what it says about a stream it cannot open is no fault of ours.
    std::istringstream lines(r.err);
    std::string err, line;
    bool skipped = false;
    while (std::getline(lines, line)) {
        const bool repeat = line.find("Last message repeated") != std::string::npos;
        if ((repeat && skipped) || line.find("Codec not found") != std::string::npos ||
            line.find("unknown codec") != std::string::npos ||
            line.find("Consider increasing the value for the 'analyzeduration'") !=
                std::string::npos) {
            skipped = true;
            continue;
        }
        skipped = false;
        err += line + "\n";
    }
    return r.status == 0 ? err : err + " (status " + std::to_string(r.status) + ")";
}

// Grey pictures of `width` x `height` bytes of a decode of the first video stream with ffmpeg,
// one per decoded picture; `filter` comes before the conversion to grey ("select=...,").
inline std::vector<std::string> grey_pictures(const std::string &file, int width, int height,
                                              const std::string &filter = "", int max_frames = 0) {
    scratch tmp;
    const std::string raw = tmp / "pictures.raw";
    run("ffmpeg -v error -y -i " + q(file) + " -map 0:v:0 -vf \"" + filter + "format=gray\" " +
        (max_frames > 0 ? "-frames:v " + std::to_string(max_frames) + " " : "") +
        "-vsync passthrough -f rawvideo " + q(raw));
    const std::string all = slurp(raw);
    const size_t size = static_cast<size_t>(width) * height;
    std::vector<std::string> out;
    for (size_t at = 0; at + size <= all.size(); at += size) out.push_back(all.substr(at, size));
    return out;
}

// Peak signal-to-noise ratio in dB of two grey pictures of one size.
inline double psnr(const std::string &a, const std::string &b) {
    double sum = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const double d = static_cast<unsigned char>(a[i]) -
                         static_cast<double>(static_cast<unsigned char>(b[i]));
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.size());
    return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0;
}

// Mono 16-bit samples at `rate` of a decode of the first audio stream with ffmpeg, through the
// audio filter `filter` when one is given.
inline std::vector<int16_t> mono_sound(const std::string &file, int rate,
                                       const std::string &filter = "") {
    scratch tmp;
    const std::string raw = tmp / "sound.raw";
    run("ffmpeg -v error -y -i " + q(file) + " -map 0:a:0 " +
        (filter.empty() ? "" : "-af " + filter + " ") + "-ac 1 -ar " + std::to_string(rate) +
        " -f s16le " + q(raw));
    const std::string bytes = slurp(raw);
    std::vector<int16_t> s(bytes.size() / 2);
    memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

}  // namespace e2e
