#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The speed and memory table against the ffmpeg CLI, in one run, as a Markdown table.

usage: bench/table.py [--quick | --full | --seconds S720,S1080,S4K] [--runs N]
                      [--sizes 720p,1080p,4k] [--no-2core] [--no-live] [--live-seconds T]
                      [--live-variant="OGVMILL ARGS"]
                      [--sweep SIZE [--sweep-threads 1,4]] [--ogvmill PATH] [--ogvmill-args=".."]

Rows: 720p, 1080p and 4K A+V clips (testsrc2 30 fps with a 48 kHz stereo sine, H.264
libx264 -preset fast -crf 18 yuv420p and AAC, made once with the ffmpeg CLI and cached in /tmp),
the 720p clip with both programs pinned to two cores (taskset -c 0,1), and the time until the
first video page of a live source on a pipe leaves the program.

Same settings on both sides: ogvmill's defaults are libtheora quality 38 of 63 (its -v 6:
rint(6 * 6.3)), a keyframe at least every 64 pictures (-K 64) and Vorbis quality 1 (-a 1, 0.1 to
libvorbis). The ffmpeg CLI's libtheora takes int(q * 6.3) after a round trip through lambda
units, so -q:v 6 would give 37 and -q:v 6.04 gives 38; -g 64 sets the same keyframe interval;
libvorbis -q:a 1 is the same 0.1. Both keep the input's size, rate and channels.

Each round runs every program once, ogvmill and the ffmpeg CLI alternating; a row shows the
median wall time, the median of the per-round ratios ogvmill/ffmpeg, the largest peak resident
memory of the process (wait4's ru_maxrss) and ogvmill's median CPU time. A clip of P pictures
holds about P / 64 segments, so on short clips the ratio cannot fall far below 64 / P (the
table says so below it).
Clips: 20, 10 and 4 s by default, three rounds; --quick, one round (about 5 minutes all told);
--full, the 60, 60 and 30 s clips; --seconds 26,26,20 are the shortest that allow every goal.

Live: `ffmpeg -re` sends testsrc2 + sine (FFmpeg's mpeg4 video, a keyframe every 2 s, and PCM)
as NUT on a pipe to `ogvmill - -o -`; the time is from starting the source to the moment the
first Theora page after the three header packets is read from ogvmill's standard output (and the
same for Vorbis). The ffmpeg CLI row reads the same pipe and writes Ogg to its standard output.
"""
import argparse
import os
import select
import shlex
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = {"720p": (1280, 720), "1080p": (1920, 1080), "4k": (3840, 2160)}
NAMES = {"720p": "720p", "1080p": "1080p", "4k": "4K", "2core": "720p"}
SHORT, FULL = (20, 10, 4), (60, 60, 30)  # clip seconds for 720p, 1080p, 4K
SEGMENT = 64  # pictures in a segment at -K 64
FFMPEG_THEORA = ["-c:v", "libtheora", "-q:v", "6.04", "-g", "64", "-c:a", "libvorbis", "-q:a", "1"]
# (largest ratio, largest ogvmill peak in MiB) to meet; None where no goal is set
GOALS = {"720p": (0.085, 600), "1080p": (0.09, 1024), "4k": (0.12, 2560), "2core": (0.55, None)}
LIVE = [("640x360", 25, 3.0), ("1280x720", 30, 8.0)]  # size, rate, first video page goal (s)


def clip(size, seconds):
    """The cached reference clip for size ("720p"...) and seconds; made on first use."""
    w, h = SIZES[size]
    path = f"/tmp/ogvmill-bench-av-{w}x{h}-30fps-{seconds:g}s.mkv"
    if not os.path.exists(path):
        print(f"making {path}", file=sys.stderr)
        unfinished = path + ".tmp"
        subprocess.run(["ffmpeg", "-v", "error", "-y",
                        "-f", "lavfi", "-i", f"testsrc2=size={w}x{h}:rate=30:duration={seconds}",
                        "-f", "lavfi", "-i",
                        f"sine=frequency=440:sample_rate=48000:duration={seconds}",
                        "-ac", "2", "-c:v", "libx264", "-preset", "fast", "-crf", "18",
                        "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-f", "matroska",
                        unfinished], check=True)
        os.rename(unfinished, path)  # a run cut short leaves no half clip behind
    return path


def timed(cmd, out):
    """Wall seconds, peak resident KiB, output bytes and CPU seconds of one run of cmd."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}): {shlex.join(cmd)}\n{err.decode(errors='replace')}")
    return wall, usage.ru_maxrss, os.path.getsize(out), usage.ru_utime + usage.ru_stime


class FirstPages:
    """Reads an Ogg stream as it arrives; notes when the first data page of the Theora and of the
    Vorbis stream is complete (both have three header packets, which end on their own page)."""

    def __init__(self, start):
        self.start, self.buf, self.kind, self.packets, self.first = start, bytearray(), {}, {}, {}

    def feed(self, data):
        self.buf += data
        while len(self.buf) >= 27:
            if self.buf[:4] != b"OggS":
                raise ValueError("not an Ogg stream")
            nseg = self.buf[26]
            if len(self.buf) < 27 + nseg:
                return
            lacing = self.buf[27:27 + nseg]
            size = 27 + nseg + sum(lacing)
            if len(self.buf) < size:
                return
            self.page(self.buf[5], int.from_bytes(self.buf[14:18], "little"), lacing,
                      bytes(self.buf[27 + nseg:size]))
            del self.buf[:size]

    def page(self, flags, serial, lacing, body):
        if flags & 2:  # first page of a stream
            self.kind[serial] = ("video" if body.startswith(b"\x80theora") else
                                 "audio" if body.startswith(b"\x01vorbis") else None)
            self.packets[serial] = 0
        kind = self.kind.get(serial)
        if kind is None or kind in self.first:
            return
        headers = self.packets[serial] >= 3
        self.packets[serial] += sum(1 for n in lacing if n < 255)
        if headers or self.packets[serial] > 3 or (self.packets[serial] == 3 and lacing[-1] == 255):
            self.first[kind] = time.perf_counter() - self.start


def live(ogvmill_or_none, size, rate, limit, extra):
    """Seconds to the first video and to the first audio data page (None if not within limit),
    peak KiB of the encoder and whether its output ended early, for a live source piped to
    ogvmill (to the ffmpeg CLI if ogvmill_or_none is None)."""
    lavfi = lambda graph: ["-re", "-f", "lavfi", "-i", graph]
    source = ["ffmpeg", "-v", "error", *lavfi(f"testsrc2=size={size}:rate={rate}"),
              *lavfi("sine=frequency=440:sample_rate=48000"), "-ac", "2", "-c:v", "mpeg4",
              "-q:v", "3", "-g", str(2 * rate), "-c:a", "pcm_s16le", "-f", "nut", "-"]
    if ogvmill_or_none:
        encoder = [ogvmill_or_none, "-", *extra, "-o", "-"]
    else:
        encoder = ["ffmpeg", "-v", "error", "-i", "-", *FFMPEG_THEORA, "-f", "ogg", "-"]
    start = time.perf_counter()
    src = subprocess.Popen(source, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    enc = subprocess.Popen(encoder, stdin=src.stdout, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
    src.stdout.close()
    pages, ended = FirstPages(start), False
    try:
        fd = enc.stdout.fileno()
        while "video" not in pages.first or "audio" not in pages.first:
            left = start + limit - time.perf_counter()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                break
            data = os.read(fd, 1 << 16)
            if not data:
                ended = True
                break
            pages.feed(data)
    finally:
        src.kill()
        os.kill(enc.pid, signal.SIGKILL)  # not enc.kill(): that reaps it, losing its rusage
        src.wait()
        _, _, usage = os.wait4(enc.pid, 0)
        enc.returncode = 0
        enc.stdout.close()
    video, audio = pages.first.get("video"), pages.first.get("audio")
    seconds = lambda t: "none" if t is None else f"{t:.2f} s"
    label = shlex.join([os.path.basename(encoder[0]), *(extra if ogvmill_or_none else [])])
    print(f"  {label:30s} first video page {seconds(video)}, audio {seconds(audio)}"
          f"{', the output ended' if ended else ''}", file=sys.stderr)
    return video, audio, usage.ru_maxrss, ended


def run(label, cmd, out):
    result = timed(cmd, out)
    wall, kib, _, cpu = result
    print(f"  {label:18s} {wall:7.2f} s {mem(kib):>9s} CPU {cpu:7.1f} s", file=sys.stderr)
    return result


def mem(kib):
    return f"{kib / 1024:.0f} MiB" if kib < 1024 * 1024 else f"{kib / 1024 / 1024:.2f} GiB"


def verdict(goal, ratio, peak_kib):
    if not goal:
        return ""
    ratio_max, mem_max = goal
    text = f"≤ {ratio_max}×" + (f", ≤ {mem(mem_max * 1024)}" if mem_max else "")
    ok = ratio <= ratio_max and (mem_max is None or peak_kib <= mem_max * 1024)
    return f"{text}: {'met' if ok else 'missed'}"


def main():
    ap = argparse.ArgumentParser(description="ogvmill against the ffmpeg CLI: the table")
    ap.add_argument("--quick", action="store_true", help="one round (a few minutes)")
    ap.add_argument("--full", action="store_true", help="60/60/30 s clips (long)")
    ap.add_argument("--seconds", help="clip seconds for 720p,1080p,4k (default 20,10,4)")
    ap.add_argument("--runs", type=int, help="rounds (default 3, 1 with --quick)")
    ap.add_argument("--sizes", default="720p,1080p,4k")
    ap.add_argument("--no-2core", action="store_true", help="leave out the 2-core 720p row")
    ap.add_argument("--no-live", action="store_true", help="leave out the live rows")
    ap.add_argument("--live-seconds", type=float, default=60, help="give up on a live run after")
    ap.add_argument("--live-variant", action="append", default=[], metavar="ARGS",
                    help='more live rows with these ogvmill arguments, given as '
                    '--live-variant="--soft-target -V 1000"')
    ap.add_argument("--sweep", choices=SIZES, help="add --threads rows at this size")
    ap.add_argument("--sweep-threads", default="1,4")
    ap.add_argument("--ogvmill", default=os.path.join(HERE, "..", "build", "ogvmill"))
    ap.add_argument("--ogvmill-args", default="",
                    help='more arguments for every ogvmill run, as --ogvmill-args="..."')
    args = ap.parse_args()
    seconds = FULL if args.full else SHORT
    if args.seconds:
        seconds = tuple(float(s) for s in args.seconds.split(","))
        seconds = seconds * 3 if len(seconds) == 1 else seconds  # one for all
    runs = args.runs or (1 if args.quick else 3)
    ogvmill = os.path.abspath(args.ogvmill)
    extra = shlex.split(args.ogvmill_args)
    sizes = [s for s in args.sizes.split(",") if s]
    for s in sizes:
        if s not in SIZES:
            sys.exit(f"unknown size {s}: one of {', '.join(SIZES)}")
    secs = dict(zip(SIZES, seconds))

    # A group: one clip with the ffmpeg CLI and one or more ogvmill variants, run in turn.
    groups = []
    for size in sizes:
        variants = [("default", [])]
        if args.sweep == size:
            variants += [(f"--threads {t}", ["--threads", t])
                         for t in args.sweep_threads.split(",")]
        groups.append((size, f"{NAMES[size]} 30 fps {secs[size]:g} s, A+V", [], variants))
    if not args.no_2core:
        groups.append(("2core", f"720p {secs['720p']:g} s on 2 cores (`taskset -c 0,1`)",
                       ["taskset", "-c", "0,1"], [("default", [])]))
    load = os.getloadavg()[0]
    began = time.perf_counter()
    results = {}  # (group index, variant label or "ffmpeg") -> list of (wall, kib, bytes, cpu)
    with tempfile.TemporaryDirectory() as tmp:
        ours_out, theirs_out = os.path.join(tmp, "a.ogv"), os.path.join(tmp, "b.ogv")
        for r in range(runs):
            for g, (size, _, pin, variants) in enumerate(groups):
                src = clip("720p" if size == "2core" else size, secs.get(size, secs["720p"]))
                print(f"round {r + 1}/{runs}: {size}", file=sys.stderr)
                for label, targs in variants:
                    cmd = [*pin, ogvmill, src, *targs, *extra, "-o", ours_out]
                    results.setdefault((g, label), []).append(
                        run(f"ogvmill {label}", cmd, ours_out))
                cmd = [*pin, "ffmpeg", "-v", "error", "-y", "-i", src, *FFMPEG_THEORA, theirs_out]
                results.setdefault((g, "ffmpeg"), []).append(run("ffmpeg", cmd, theirs_out))
        live_rows = []
        if not args.no_live:
            for size, rate, goal in LIVE:
                print(f"live {size}", file=sys.stderr)
                ours = [(variant, live(ogvmill, size, rate, args.live_seconds,
                                       [*extra, *shlex.split(variant)]))
                        for variant in ["", *args.live_variant]]
                theirs = live(None, size, rate, args.live_seconds, extra)
                live_rows.append((size, rate, goal, ours, theirs))

    print(f"\n{runs} alternating round(s), {os.cpu_count()} processors, load average "
          f"{load:.1f} at the start and {os.getloadavg()[0]:.1f} at the end, "
          f"{time.perf_counter() - began:.0f} s in all.\n")
    print("| clip | ogvmill | ffmpeg CLI | ratio | ogvmill peak memory | ffmpeg peak | "
          "size ogvmill/ffmpeg | ogvmill CPU | goal |")
    print("|---|---|---|---|---|---|---|---|---|")
    for g, (size, name, _, variants) in enumerate(groups):
        theirs = results[(g, "ffmpeg")]
        their_wall = statistics.median(r[0] for r in theirs)
        their_peak = max(r[1] for r in theirs)
        for label, _ in variants:
            ours = results[(g, label)]
            wall = statistics.median(r[0] for r in ours)
            cpu = statistics.median(r[3] for r in ours)
            ratio = statistics.median(a[0] / b[0] for a, b in zip(ours, theirs))
            peak = max(r[1] for r in ours)
            if label == "default":
                default_wall = wall
                goal = verdict(GOALS.get(size), ratio, peak)
            else:
                # 5 % for the noise of a shared machine
                goal = f"default not slower: {'met' if default_wall <= 1.05 * wall else 'missed'}"
            if label == "--threads 1":
                met = "met" if peak <= 1.2 * their_peak else "missed"
                goal += f"; peak ≤ 1.2× ffmpeg's: {met}"
            print(f"| {name}{'' if label == 'default' else ', ' + label} | {wall:.1f} s | "
                  f"{their_wall:.1f} s | {ratio:.3f} | {mem(peak)} | {mem(their_peak)} | "
                  f"{ours[-1][2] / theirs[-1][2]:.3f} | {cpu:.1f} s | {goal} |")
    for size, rate, goal, ours, theirs in live_rows:
        def when(t, ended):
            return (f"{t:.1f} s" if t is not None else "none, the output ended" if ended
                    else f"> {args.live_seconds:g} s")
        for variant, (video, audio, peak, ended) in ours:
            met = "met" if video is not None and video <= goal else "missed"
            print(f"| live {size} {rate} fps on a pipe{', ' + variant if variant else ''} | "
                  f"first video page: {when(video, ended)} (audio {when(audio, ended)}) | "
                  f"{when(theirs[0], theirs[3])} (audio {when(theirs[1], theirs[3])}) | | "
                  f"{mem(peak)} | {mem(theirs[2])} | | | "
                  f"{'' if variant else f'≤ {goal:g} s: {met}'} |")
    for size in sizes:  # a segment is encoded serially: about 1 / segments is the least ratio
        pictures = round(secs[size] * 30)
        segments = -(-pictures // SEGMENT)
        needed = -(-1 // GOALS[size][0])  # segments for the goal ratio
        if segments < needed:
            print(f"\n{NAMES[size]}: {pictures} pictures make {segments} segment(s) of {SEGMENT}: "
                  f"the ratio stays above about {1 / segments:.2f}; the goal needs at least "
                  f"{-(-needed * SEGMENT // 30):.0f} s (--seconds).", end="")
    print()


if __name__ == "__main__":
    main()
