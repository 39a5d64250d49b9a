// SPDX-License-Identifier: GPL-2.0-or-later
// Progress report on the console or as JSON lines for a frontend.
#include "ogg/progress.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

// Last reported media position; kept over both passes so that a second pass, starting again at
// 0, reports at once.
double last_printed = -2.0;

// Hours, minutes, seconds (and hundredths) of a time, as the report shows it.
struct clock_parts {
    int h, m, s, hundredths;
};

clock_parts split(double t) {
    // Beyond this the parts would overflow; such times never come from real media.
    if (!(std::fabs(t) < 1e9)) t = 0.0;
    const int64_t whole = static_cast<int64_t>(t);
    return {static_cast<int>(whole / 3600), static_cast<int>(whole / 60 % 60),
            static_cast<int>(whole % 60), static_cast<int>(t * 100 - whole * 100)};
}

double time_left_at(const mux_info *info, double p, time_t now) {
    // A part of a plan starts at its range's start: the time so far went on what lies after it.
    const double done = p - info->progress_origin;
    if (info->duration == -1.0 || !(done > 0)) return 0.0;
    const double elapsed = static_cast<double>(now - info->time_started);
    const double left = info->duration - p;
    return left > 0 ? elapsed / done * left : 0.0;
}

// The JSON lines must stay JSON: a value that is not a number is reported as 0.
double json_number(double v) {
    return std::isfinite(v) ? v : 0.0;
}

}  // namespace

double estimated_time_left(const mux_info *info, double position) {
    return time_left_at(info, position, time(nullptr));
}

double estimated_size(const mux_info *info, double position) {
    const double done = position - info->progress_origin;
    if (info->duration == -1.0 || !(done > 0)) return 0.0;
    return static_cast<double>(info->audio_bytesout + info->video_bytesout) / done *
           (info->duration - info->progress_origin) / 1024 / 1024;
}

int format_progress(char *buf, size_t size, const mux_info *info, double p, time_t now) {
    const double remaining = time_left_at(info, p, now);
    const clock_parts pos = split(p);
    const clock_parts rem = split(remaining);
    if (info->passno == 1) {
        if (info->frontend)
            return snprintf(buf, size,
                            "{\"duration\": %lf, \"position\": %.02lf, \"remaining\": %.02lf}\n",
                            json_number(info->duration), json_number(p), json_number(remaining));
        return snprintf(buf, size, "\r%s pos: %d:%02d:%02d.%02d ET: %02d:%02d:%02d             ",
                        info->split == SPLIT_PLAN ? "Planning" : "Scanning first pass", pos.h,
                        pos.m, pos.s, pos.hundredths, rem.h, rem.m, rem.s);
    }
    if (info->frontend)
        return snprintf(buf, size,
                        "{\"duration\": %lf, \"position\": %.02lf, \"audio_kbps\":  %d, "
                        "\"video_kbps\": %d, \"remaining\": %.02lf}\n",
                        json_number(info->duration), json_number(p), info->akbps, info->vkbps,
                        json_number(remaining));
    if (!(p > 0)) {
        if (size > 0) buf[0] = '\0';
        return 0;
    }
    if (remaining == 0.0) {
        const clock_parts el = split(static_cast<double>(now - info->time_started));
        return snprintf(buf, size,
                        "\r  %d:%02d:%02d.%02d audio: %dkbps video: %dkbps, time elapsed: "
                        "%02d:%02d:%02d           ",
                        pos.h, pos.m, pos.s, pos.hundredths, info->akbps, info->vkbps, el.h, el.m,
                        el.s);
    }
    return snprintf(buf, size,
                    "\r  %d:%02d:%02d.%02d audio: %dkbps video: %dkbps, ET: %02d:%02d:%02d, "
                    "est. size: %.01lf MB   ",
                    pos.h, pos.m, pos.s, pos.hundredths, info->akbps, info->vkbps, rem.h, rem.m,
                    rem.s, estimated_size(info, p));
}

void print_stats(mux_info *info, double position) {
    if (info->quiet && !info->frontend) return;
    const time_t now = time(nullptr);
    const bool due = position - last_printed > 0.5 || position < last_printed;
    if (!due && (info->passno == 1 || time_left_at(info, position, now) != 0.0)) return;
    last_printed = position;

    char line[256];
    const int n = format_progress(line, sizeof line, info, position, now);
    if (n <= 0) return;
    if (info->frontend) {
        fputs(line, info->frontend);
        fflush(info->frontend);
    } else {
        fputs(line, stderr);
    }
}
