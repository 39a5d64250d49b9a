// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/run.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>

#include "report/content_hash.h"
#include "input/convert.h"
#include "report/info_report.h"
#include "common/json.h"
#include "input/metadata.h"
#include "cli/options.h"
#include "split/plan_file.h"
#include "subtitles/subtitles.h"

int input_is_pipe = 0;

namespace {

pthread_t main_thread;

void on_stop_signal(int signo) {
    convert_interrupted = 1;
    // A decoder or encoder thread may take the signal: pass it on, so that a read the main
    // thread waits in returns.
    if (!pthread_equal(pthread_self(), main_thread)) pthread_kill(main_thread, signo);
}

// Lets FFmpeg give up a read that waits on a pipe or a device once the run is interrupted.
int input_interrupted(void *) {
    return convert_interrupted;
}

// Without SA_RESTART a read blocked on a quiet pipe returns, so the interrupt is seen at once.
void catch_stop_signal(int signo) {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(signo, &sa, nullptr);
}

// The single multiplexer state of the run.
oggmux_info info;

void copy_name(char *dst, size_t size, const char *src, size_t max_len) {
    snprintf(dst, size, "%.*s", static_cast<int>(max_len), src);
}

// The numbers present of a numbered picture sequence ("frame%04d.png"): FFmpeg's reader looks
// for the first one among 0 to 4 only, and stops at the first one missing after it.
struct picture_sequence {
    int64_t first = -1;  // -1: no picture of the pattern, or no pattern
    int64_t gap = -1;    // the first number missing before the last present; -1: none
    int64_t last = -1;
};

picture_sequence find_sequence(const char *pattern) {
    picture_sequence seq;
    const char *slash = strrchr(pattern, '/');
    const std::string dir = slash ? std::string(pattern, slash - pattern + 1) : std::string();
    const char *base = slash ? slash + 1 : pattern;
    const char *percent = strchr(base, '%');
    // One number in the name part, as FFmpeg's reader takes it; "%%" and the like are left to it.
    if (!percent || strchr(percent + 1, '%') || strchr(dir.c_str(), '%')) return seq;
    DIR *d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return seq;
    const size_t prefix = static_cast<size_t>(percent - base);
    std::vector<int64_t> numbers;
    char name[1024];
    while (const dirent *entry = readdir(d)) {
        const char *n = entry->d_name;
        if (strncmp(n, base, prefix) != 0) continue;
        const char *digits = n + prefix;
        if (*digits < '0' || *digits > '9') continue;
        char *end;
        errno = 0;
        const long long number = strtoll(digits, &end, 10);
        if (errno || number > INT_MAX) continue;
        // The name the pattern gives for the number must be this one (width, padding, suffix).
        if (av_get_frame_filename2(name, sizeof name, base, static_cast<int>(number), 0) < 0 ||
            strcmp(name, n) != 0)
            continue;
        numbers.push_back(number);
    }
    closedir(d);
    if (numbers.empty()) return seq;
    std::sort(numbers.begin(), numbers.end());
    seq.first = numbers.front();
    seq.last = numbers.back();
    for (size_t i = 1; i < numbers.size() && seq.gap < 0; ++i)
        if (numbers[i] > numbers[i - 1] + 1) seq.gap = numbers[i - 1] + 1;
    return seq;
}

// The picture sequence of the run's input, when it is one.
picture_sequence input_sequence;

// Demuxer options for image files and capture devices; null when neither applies.
AVDictionary *format_parameters(const convert_settings *s, const entry_state *e) {
    const AVOutputFormat *img2 = av_guess_format("image2", nullptr, nullptr);
    const bool image = img2 && av_match_ext(e->input_name, img2->extensions);
    const bool capture = e->input_format && strncmp(e->input_format->name, "video4linux", 11) == 0;
    input_sequence = picture_sequence{};
    if (!image && !capture) return nullptr;

    AVDictionary *params = nullptr;
    char text[64];
    if (image && (!e->input_format || strcmp(e->input_format->name, "image2") == 0)) {
        input_sequence = find_sequence(e->input_name);
        if (input_sequence.first > 0)
            av_dict_set_int(&params, "start_number", input_sequence.first, 0);
    }
    AVRational rate{0, 0};
    if (capture) {
        av_dict_set(&params, "channel", "0", 0);
        snprintf(text, sizeof text, "%dx%d", s->picture_width ? s->picture_width : 384,
                 s->picture_height ? s->picture_height : 288);
        av_dict_set(&params, "video_size", text, 0);
        rate = {25, 2};
    }
    if (s->force_input_fps.num > 0)
        rate = s->force_input_fps;
    else if (s->framerate.num > 0)
        rate = s->framerate;
    if (rate.num > 0 && rate.den > 0) {
        snprintf(text, sizeof text, "%d/%d", rate.num, rate.den);
        av_dict_set(&params, "framerate", text, 0);
    }
    return params;
}

// The output file this run truncated: removed again when the run fails before any of the input
// reached it. The lock lives on a descriptor of its own, so it outlasts the closing of the output
// at the end of a pass and is held until the run ends.
struct output_guard {
    bool armed;   // a regular file opened by its name, truncated by this run
    int lock_fd;  // -1: no lock held
    dev_t dev;
    ino_t ino;
    char name[1024];
};
output_guard guard{false, -1, 0, 0, {}};
bool nothing_converted = false;
bool remove_unfinished = false;  // a join's output is whole or not at all

bool holds_input_data() {
    return info.video_bytesout + info.audio_bytesout + info.kate_bytesout > 0;
}

// Removes the guarded output unless it holds data of the input (or the run converted nothing),
// then releases the lock. Only the file itself goes: not what a symbolic link points to, not a
// file that has replaced it under the same name.
void release_output(bool failed) {
    if (failed && guard.armed && (nothing_converted || remove_unfinished || !holds_input_data())) {
        struct stat st;
        if (lstat(guard.name, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == guard.dev &&
            st.st_ino == guard.ino)
            unlink(guard.name);
    }
    guard.armed = false;
    if (guard.lock_fd >= 0) close(guard.lock_fd);
    guard.lock_fd = -1;
}

// Fatal errors deep in the converter end the process with exit(1) while the output is open.
void release_output_at_exit() {
    release_output(true);
}

bool same_regular_file(const struct stat &a, const struct stat &b) {
    return S_ISREG(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool input_stat(const entry_state *e, struct stat *in) {
    const bool from_stdin = strcmp(e->input_name, "pipe:") == 0;
    return (from_stdin ? fstat(STDIN_FILENO, in) : stat(e->input_name, in)) == 0;
}

// Whether writing the output would truncate the input: compared by device and inode, so links
// and names of standard input and output are seen through. Only regular files can be destroyed.
bool output_is_input(const entry_state *e) {
    struct stat in, out;
    return input_stat(e, &in) && stat(e->output_name, &out) == 0 && same_regular_file(in, out);
}

// The files options name for writing, once the input is known: the first-pass data file (opened
// by the option without truncating) and the pid file must not be the input. Returns 0, or 1
// after the message.
int check_files_against_input(const entry_state *e) {
    struct stat in, other;
    const bool known = input_stat(e, &in);
    if (info.twopass == 1) {
        if (known && fstat(fileno(info.twopass_file), &other) == 0 &&
            same_regular_file(in, other)) {
            fprintf(stderr, "Two-pass data file is the same as the input file `%s'.\n",
                    e->input_name);
            return 1;
        }
        if (ftruncate(fileno(info.twopass_file), 0) != 0) {
            fprintf(stderr, "Unable to truncate the two-pass data file: %s\n", strerror(errno));
            return 1;
        }
    }
    if (known && e->pidfile_name[0] && stat(e->pidfile_name, &other) == 0 &&
        same_regular_file(in, other)) {
        fprintf(stderr, "Pid file `%s' is the same as the input file.\n", e->pidfile_name);
        return 1;
    }
    return 0;
}

// How often a pass can read the input again.
enum class input_reread {
    again,  // a file, by name or on standard input, or a source FFmpeg makes afresh when opened
    once,   // a pipe, FIFO, socket or unseekable network stream: only its sender can repeat it
    live,   // a capture device: no picture of it comes twice
};

// Classifies the input without reading from it. Standard input that is a file is read from where
// it stands, so *rewind_fd and *rewind_at say where each pass must start it (-1: not needed).
input_reread classify_input(const entry_state *e, int *rewind_fd, off_t *rewind_at) {
    *rewind_fd = -1;
    *rewind_at = -1;
    const AVInputFormat *format = e->input_format;
    // A filter graph is a device by FFmpeg's classes but is generated anew on each opening.
    if (format && format->priv_class && AV_IS_INPUT_DEVICE(format->priv_class->category) &&
        strcmp(format->name, "lavfi") != 0)
        return input_reread::live;
    const char *name = e->input_name;
    struct stat st;
    bool known;
    if (strncmp(name, "pipe:", 5) == 0) {
        char *end;
        long fd = strtol(name + 5, &end, 10);
        if (end == name + 5 || *end || fd < 0 || fd > INT_MAX) fd = STDIN_FILENO;
        known = fstat(static_cast<int>(fd), &st) == 0;
        if (known && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
            *rewind_at = lseek(static_cast<int>(fd), 0, SEEK_CUR);
            if (*rewind_at < 0) return input_reread::once;
            *rewind_fd = static_cast<int>(fd);
            return input_reread::again;
        }
    } else {
        known = stat(strncmp(name, "file:", 5) == 0 ? name + 5 : name, &st) == 0;
    }
    if (known) {
        if (S_ISCHR(st.st_mode)) return input_reread::live;
        if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return input_reread::once;
        return input_reread::again;
    }
    // A network address: opening it reads no media, and tells whether it can seek.
    const char *protocol = avio_find_protocol_name(name);
    if (protocol && strcmp(protocol, "file") != 0) {
        AVIOContext *pb = nullptr;
        const AVIOInterruptCB interrupt{input_interrupted, nullptr};
        if (avio_open2(&pb, name, AVIO_FLAG_READ, &interrupt, nullptr) >= 0) {
            const bool seekable = pb->seekable & AVIO_SEEKABLE_NORMAL;
            avio_closep(&pb);
            return seekable ? input_reread::again : input_reread::once;
        }
    }
    return input_reread::again;
}

// Refuses a two-pass mode the input cannot serve: both passes of one run read it twice, and the
// passes of separate runs need the same pictures. Returns 0, or 1 after the message.
int check_input_for_passes(const entry_state *e, int *rewind_fd, off_t *rewind_at) {
    const input_reread reread = classify_input(e, rewind_fd, rewind_at);
    if (info.twopass == 3 && reread != input_reread::again) {
        fprintf(stderr,
                "Two-pass encoding needs an input that can be read twice (a file): `%s' can be "
                "read only once.\n",
                e->input_name);
        return 1;
    }
    if (reread == input_reread::live) {
        fprintf(stderr,
                "Two-pass encoding needs the same input in both passes: `%s' is a live source.\n",
                e->input_name);
        return 1;
    }
    return 0;
}

// Opens the output for writing. A regular file is locked before it is truncated, so that a second
// run refuses without touching the first run's file. Returns the stream, or null with *refused
// set when another run holds the file (message printed), or null alone when it cannot be opened.
FILE *open_output(const entry_state *e, bool *refused) {
    *refused = false;
    const char *name = e->output_name;
    int fd;
    if (guard.lock_fd >= 0) {
        // The second pass writes the file the first pass locked.
        fd = dup(guard.lock_fd);
        if (fd >= 0 && (lseek(fd, 0, SEEK_SET) != 0 || ftruncate(fd, 0) != 0)) {
            close(fd);
            fd = -1;
        }
        if (fd < 0) return nullptr;
    } else {
        fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return nullptr;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                close(fd);
                fprintf(stderr, "Output file `%s' is being written by another run.\n", name);
                *refused = true;
                return nullptr;
            }
            guard.lock_fd = dup(fd);
            if (guard.lock_fd < 0 || ftruncate(fd, 0) != 0) {
                close(fd);
                release_output(false);
                return nullptr;
            }
            // Standard output is not ours to remove, whatever it was redirected to.
            guard.armed = strcmp(name, "/dev/stdout") != 0;
            guard.dev = st.st_dev;
            guard.ino = st.st_ino;
            snprintf(guard.name, sizeof guard.name, "%s", name);
            static bool hooked = false;
            if (!hooked) atexit(release_output_at_exit);
            hooked = true;
        }
    }
    FILE *f = fdopen(fd, "wb");
    if (!f) close(fd);
    return f;
}

// A JSON document as one line: a frontend reads one object per line.
void frontend_report(FILE *out, AVFormatContext *ctx, const char *path) {
    char *doc = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&doc, &len);
    if (!mem) return;
    info_report(mem, ctx, path);
    fclose(mem);
    json_single_line(out, doc, len);
    fflush(out);
    free(doc);
}

// Whether two streams write to one file, as a report to -o - does with --frontend.
bool same_stream(FILE *a, FILE *b) {
    struct stat sa, sb;
    return fstat(fileno(a), &sa) == 0 && fstat(fileno(b), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

void report_bad_input(const entry_state *e, const char *console_message) {
    if (info.frontend)
        frontend_report(info.frontend, nullptr, e->input_name);
    else if (e->info_mode)
        info_report(stdout, nullptr, e->input_name);
    else
        fprintf(stderr, console_message, e->input_name);
}

// FFmpeg's reader ends a picture sequence at its first missing number, with only its own line
// naming the file: the output is complete up to there, and says so.
void report_sequence_gap(const convert_settings *s, const entry_state *e, int converted) {
    const picture_sequence &seq = input_sequence;
    if (seq.gap < 0 || info.passno == 1 || converted == 1 || convert_interrupted) return;
    const double rate = s->force_input_fps.num > 0 ? av_q2d(s->force_input_fps)
                        : s->framerate.num > 0     ? av_q2d(s->framerate)
                                                   : 25.0;
    if (s->end_time > 0 && (seq.gap - seq.first) / rate >= s->end_time) return;
    char name[1024];
    if (av_get_frame_filename2(name, sizeof name, e->input_name, static_cast<int>(seq.gap), 0) < 0)
        return;
    fprintf(stderr,
            "\nWarning: the picture sequence `%s' stops at `%s', which is missing: the output "
            "ends there, pictures %lld to %lld are left out.\n",
            e->input_name, name, static_cast<long long>(seq.gap + 1),
            static_cast<long long>(seq.last));
}

// Whether the demuxer, having read the index of an MP4 at the end of an input that cannot seek,
// stands past every picture and sound it names: reading them would take a seek back.
bool index_past_reach(AVFormatContext *ctx) {
    if (!input_server_cannot_seek(ctx) || strncmp(ctx->iformat->name, "mov", 3) != 0) return false;
    const int64_t at = avio_tell(ctx->pb);
    bool indexed = false;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        AVStream *st = ctx->streams[i];
        const int n = avformat_index_get_entries_count(st);
        if (n <= 0) continue;
        if (avformat_index_get_entry(st, n - 1)->pos >= at) return false;
        indexed = true;
    }
    return indexed;
}

// The plan, its parts and its join are made with the same program, input and options.
split_plan plan;
part_reader parts;

// Reads the plan of a part or a join and checks it against this run; for a join also every part.
// Returns 0, or 1 after the message.
int check_plan(const entry_state *e) {
    char error[1400];
    if (!plan_read(e->plan_name, &plan, error, sizeof error)) {
        fprintf(stderr, "\n%s\n", error);
        return 1;
    }
    const char *why = nullptr;
    char detail[1200] = "";
    if (plan.program != OGVMILL_ENCODER) {
        snprintf(detail, sizeof detail, "made by %s, this is %s", plan.program.c_str(),
                 OGVMILL_ENCODER);
        why = detail;
    } else if (plan.input_size != file_size(e->input_name) ||
               plan.input_hash != content_hash(e->input_name)) {
        why = "made for another input (its size or content hash differ)";
    } else if (plan.options != output_options_text()) {
        // The first option that differs, as the plan and this run give it.
        std::istringstream planned(plan.options), here(output_options_text());
        std::string was, is;
        for (;;) {
            const bool more_was = static_cast<bool>(std::getline(planned, was));
            const bool more_is = static_cast<bool>(std::getline(here, is));
            if (!more_was) was.clear();
            if (!more_is) is.clear();
            if (was != is || (!more_was && !more_is)) break;
        }
        auto shown = [](const std::string &o) {
            return o.empty() ? std::string("none more") : "--" + o;
        };
        snprintf(detail, sizeof detail, "made with other options (the plan has %s, this run %s)",
                 shown(was).c_str(), shown(is).c_str());
        why = detail;
    }
    if (why) {
        fprintf(stderr, "\nThe plan `%s' was %s.\n", e->plan_name, why);
        return 1;
    }
    info.plan = &plan;
    info.plan_name = e->plan_name;
    if (info.split == SPLIT_JOIN) {
        if (!part_reader_open(&parts, &plan, e->plan_name, error, sizeof error)) {
            fprintf(stderr, "\n%s\n", error);
            return 1;
        }
        info.parts = &parts;
    }
    return 0;
}

// Completes the plan's run: the segments' starts, and the file. Returns 0, or 1 after the
// message.
int write_plan(const entry_state *e) {
    const char *reason = nullptr;
    char error[1400];
    if (!plan_find_starts(&plan, &reason)) {
        fprintf(stderr, "\nCannot plan `%s': %s.\n", e->input_name, reason);
        return 1;
    }
    if (!plan_write(&plan, e->plan_name, error, sizeof error)) {
        fprintf(stderr, "\n%s\n", error);
        return 1;
    }
    if (!info.quiet && !info.frontend)
        fprintf(stderr,
                "\nPlan `%s': %lld pictures in %lld segments of %d; parts K/N for N from 1 to "
                "%lld.",
                e->plan_name, static_cast<long long>(plan.pictures_total),
                static_cast<long long>(plan.segments()), plan.segment_length,
                static_cast<long long>(plan.segments()));
    return 0;
}

// One pass; returns -1 when it ran, else the exit status of a failure.
int run_pass(convert_settings *s, entry_state *e) {
    AVDictionary *params = format_parameters(s, e);
    s->context = avformat_alloc_context();
    if (!s->context) fatal("Out of memory.\n");
    s->context->interrupt_callback = {input_interrupted, nullptr};
    int r = avformat_open_input(&s->context, e->input_name, e->input_format, &params);
    av_dict_free(&params);
    if (r < 0) {
        report_bad_input(e, "\nFile `%s' does not exist or has an unknown format.\n");
        return 1;
    }
    if (avformat_find_stream_info(s->context, nullptr) < 0) {
        report_bad_input(e, "\nUnable to decode input.\n");
        avformat_close_input(&s->context);
        return 1;
    }
    if (index_past_reach(s->context)) {
        report_bad_input(e,
                         "\nThe input `%s' must be seekable (its index lies after its pictures and "
                         "sound), and its server does not allow seeking (byte ranges).\n");
        avformat_close_input(&s->context);
        return 1;
    }
    if (!s->disable_oshash) content_hash_text(content_hash(e->input_name), info.oshash);
    if (strcmp(e->output_name, "-") == 0) strcpy(e->output_name, "/dev/stdout");
    if ((info.split == SPLIT_PART || info.split == SPLIT_JOIN) && check_plan(e) != 0) {
        avformat_close_input(&s->context);
        return 1;
    }
    if (info.split == SPLIT_PLAN) {
        plan.program = OGVMILL_ENCODER;
        plan.options = output_options_text();
        plan.input_hash = content_hash(e->input_name);
        plan.input_size = file_size(e->input_name);
        info.plan = &plan;
        info.plan_name = e->plan_name;
    }
    // Neither a plan nor a part writes the output.
    const bool writes_output = info.split != SPLIT_PLAN && info.split != SPLIT_PART;
    // The report needs its output even when the options also ask for a first pass only.
    if ((info.twopass != 1 && writes_output) || e->info_mode) {
        if (output_is_input(e)) {
            fprintf(stderr, "Output file is the same as the input file `%s'.\n", e->output_name);
            avformat_close_input(&s->context);
            return 1;
        }
        bool refused;
        info.outfile = open_output(e, &refused);
        info.outname = e->output_name;
        if (refused) {
            avformat_close_input(&s->context);
            return 1;
        }
    }

    if (e->info_mode) {
        if (input_is_pipe) {
            fprintf(stderr, "can not analize input, not seekable\n");
        } else if (!info.outfile) {
            fprintf(stderr, "\nUnable to open output file `%s'.\n", e->output_name);
            avformat_close_input(&s->context);
            return 1;
        } else if (info.frontend && same_stream(info.frontend, info.outfile)) {
            frontend_report(info.outfile, s->context, e->input_name);
        } else {
            info_report(info.outfile, s->context, e->input_name);
        }
        if (info.outfile && info.outfile != stdout) fclose(info.outfile);
        info.outfile = nullptr;
        avformat_close_input(&s->context);
        return 0;
    }

    if (!info.frontend && !info.quiet && (info.twopass != 3 || info.passno == 1)) {
        const int level = av_log_get_level();
        av_log_set_level(AV_LOG_INFO);
        av_dump_format(s->context, 0, e->input_name, 0);
        av_log_set_level(level);
    }
    // Status lines repeat what the options asked for; -q leaves them out with the description.
    const bool status_lines = !info.quiet;
    if (status_lines && s->disable_audio) fprintf(stderr, "  [audio disabled].\n");
    if (status_lines && s->disable_video) fprintf(stderr, "  [video disabled].\n");
    if (status_lines && s->disable_subtitles) fprintf(stderr, "  [subtitles disabled].\n");
    if (s->disable_metadata) {
        if (status_lines) fprintf(stderr, "  [metadata disabled].\n");
    } else {
        copy_input_metadata(&info, s->context);
        copy_input_covers(&info, s->context, s->videostream);
    }
    if (status_lines && !s->sync) fprintf(stderr, "  Ignore A/V Sync from input container.\n");
    s->sync_origin_dts = AV_NOPTS_VALUE;

    if (info.twopass != 1 && writes_output && !info.outfile) {
        if (info.frontend)
            fprintf(info.frontend,
                    "{\"code\": \"badfile\", \"error\":\"Unable to open output file.\"}\n");
        else
            fprintf(stderr, "\nUnable to open output file `%s'.\n", e->output_name);
        avformat_close_input(&s->context);
        return 1;
    }

    if (s->context->duration != AV_NOPTS_VALUE) {
        info.duration = s->context->duration / 1000000.0 - s->start_time;
        if (s->end_time != 0) info.duration = s->end_time - s->start_time;
    }
    const int converted = convert_run(s, &info);
    report_sequence_gap(s, e, converted);
    if (converted != 0) {
        // 2: the output is complete up to a part of the input that could not be converted.
        nothing_converted = converted == 1;
        avformat_close_input(&s->context);
        return 1;
    }
    avformat_close_input(&s->context);
    if (info.split == SPLIT_PLAN && (convert_interrupted || write_plan(e) != 0)) return 1;
    // Pass 1 of a combined run only creates the output; pass 2 opens it again.
    if (info.passno == 1 && info.outfile) {
        fclose(info.outfile);
        info.outfile = nullptr;
    }
    return -1;
}

}  // namespace

void derive_output_name(const char *arg, const char *input_name, char *out) {
    char copy[1024];
    copy_name(copy, sizeof copy, arg, 1019);
    char *dot = strrchr(copy, '.');
    if (dot) {
        strcpy(dot, ".ogv");
        if (strcmp(copy, input_name) == 0) snprintf(copy, sizeof copy, "%.1019s.ogv", input_name);
    } else {
        strcat(copy, ".ogv");
    }
    strcpy(out, copy);
}

namespace {

int run_program(convert_settings *s, int argc, char **argv);

}  // namespace

int ogvmill_main(int argc, char **argv) {
    convert_settings *s = convert_settings_new();
    if (!s) {
        fprintf(stderr, "Out of memory.\n");
        return 1;
    }
    const int status = run_program(s, argc, argv);
    if (info.outfile && info.outfile != stdout) fclose(info.outfile);  // left open by a failure
    info.outfile = nullptr;
    release_output(status != 0);
    free_subtitle_streams(s);
    free(s);
    return status;
}

namespace {

int run_program(convert_settings *s, int argc, char **argv) {
    avdevice_register_all();
    // FFmpeg's own chatter would interleave with our report lines; errors still come through.
    av_log_set_level(AV_LOG_ERROR);

    entry_state e{};
    init_info(&info);
    plan = split_plan{};  // from an earlier run in this process
    th_comment_init(&info.tc);
    vorbis_comment_init(&info.vc);
    strcpy(info.oshash, "0000000000000000");

    int first_arg = argc;
    const int status = parse_options(argc, argv, s, &info, &e, &first_arg);
    if (status >= 0) return status;

    if ((e.part_k || e.join_mode) && !e.plan_name[0]) {
        fprintf(stderr, "--part and --join need the plan: --plan FILE.\n");
        return 1;
    }
    if (e.part_k && e.join_mode) {
        fprintf(stderr, "--part and --join are separate runs: the join takes every part.\n");
        return 1;
    }
    if (e.plan_name[0]) {
        info.split = e.join_mode ? SPLIT_JOIN : e.part_k ? SPLIT_PART : SPLIT_PLAN;
        info.part_k = e.part_k;
        info.part_n = e.part_n;
        remove_unfinished = info.split == SPLIT_JOIN;
        if (info.twopass || s->soft_target) {
            fprintf(stderr,
                    "--two-pass, --first-pass, --second-pass and --soft-target keep one rate "
                    "control over the whole video, on one machine: they cannot be split into "
                    "parts.\n");
            return 1;
        }
        if (e.info_mode) {
            fprintf(stderr, "--info describes the input; it makes no plan, part or join.\n");
            return 1;
        }
    }
    if (info.with_seek_index && !info.with_skeleton) {
        fprintf(stderr, "ERROR: Cannot use --no-skeleton and --seek-index options together!\n");
        return 1;
    }
    if (e.info_mode && !e.output_given) {
        strcpy(e.output_name, "-");
        e.output_given = 1;
    }
    for (int i = first_arg; i < argc; ++i) {
        copy_name(e.input_name, sizeof e.input_name, argv[i], 1023);
        if (strcmp(e.input_name, "-") == 0) strcpy(e.input_name, "pipe:");
        if (!e.output_given) {
            derive_output_name(argv[i], e.input_name, e.output_name);
            e.output_given = 1;
        }
    }
    input_is_pipe = strcmp(e.input_name, "pipe:") == 0 || strcmp(e.input_name, "/dev/stdin") == 0;
    if (!e.output_given) {
        fprintf(stderr, "You have to specify an output file with -o output.ogv.\n");
        return 1;
    }
    if (s->end_time > 0 && s->start_time >= s->end_time) {
        fprintf(stderr, "End time has to be bigger than start time.\n");
        return 1;
    }
    if (s->keyint == 0) s->keyint = info.twopass ? 256 : 64;
    if (s->soft_target) {
        if (s->video_bitrate <= 0) {
            fprintf(stderr, "Soft rate target (--soft-tagret) requested without a bitrate (-V).\n");
            return 1;
        }
        if (s->video_quality == -1) s->video_quality = 0;
    } else if (s->video_quality == -1) {
        s->video_quality = s->video_bitrate > 0 ? 0 : 38;
    }
    if (s->buf_delay > 0 && s->video_bitrate == 0) {
        fprintf(stderr, "Buffer delay can only be used with target bitrate (-V).\n");
        return 1;
    }
    int rewind_fd = -1;
    off_t rewind_at = -1;
    if (info.twopass && !e.info_mode && check_input_for_passes(&e, &rewind_fd, &rewind_at) != 0)
        return 1;
    if (check_files_against_input(&e) != 0) return 1;
    if (e.pidfile_name[0]) {
        if (FILE *pid = fopen(e.pidfile_name, "w")) {
            fprintf(pid, "%i", static_cast<int>(getpid()));
            fclose(pid);
        }
    }

    const int first_pass = info.twopass == 3 ? 1 : info.twopass;
    const int last_pass = info.twopass == 3 ? 2 : info.twopass;
    // Ctrl-C, a termination request or the terminal closing ends the input early; the file is
    // still completed.
    main_thread = pthread_self();
    catch_stop_signal(SIGINT);
    catch_stop_signal(SIGTERM);
    catch_stop_signal(SIGHUP);
    // A reader that goes away is a write error with a reason to report, not a silent death.
    signal(SIGPIPE, SIG_IGN);
    for (int pass = first_pass; pass <= last_pass; ++pass) {
        // The plan's run reads the video as a first pass does: no sound, no output.
        info.passno = info.split == SPLIT_PLAN ? 1 : pass;
        if (pass > first_pass && rewind_fd >= 0 && lseek(rewind_fd, rewind_at, SEEK_SET) < 0) {
            fprintf(stderr, "Unable to read `%s' again: %s\n", e.input_name, strerror(errno));
            return 1;
        }
        const int r = run_pass(s, &e);
        if (r >= 0) return r;
        // Pass 2 uses the subtitle streams pass 1 read.
        if (info.passno != 1) free_subtitle_streams(s);
        if (convert_interrupted) {
            if (info.split == SPLIT_JOIN)
                fprintf(stderr, "\nInterrupted: the join was not completed, `%s' is removed.\n",
                        e.output_name);
            else if (info.passno == 1 || info.split == SPLIT_PART)  // no picture written
                fprintf(stderr, "\nInterrupted.\n");
            else
                fprintf(stderr, "\nInterrupted: `%s' holds what was converted until then.\n",
                        e.output_name);
            return 1;
        }
    }

    // The newline ends the console progress line, which -q does not write.
    if (!info.frontend && !info.quiet) fputc('\n', stderr);
    if (e.pidfile_name[0]) unlink(e.pidfile_name);
    if (info.twopass_file) fclose(info.twopass_file);
    if (info.frontend) {
        fprintf(info.frontend, "{\"result\": \"ok\"}\n");
        if (info.frontend != stdout) fclose(info.frontend);
    }
    return 0;
}

}  // namespace
