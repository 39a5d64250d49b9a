#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""One file in parts against the one-machine run, in alternating rounds.

usage: bench/split.py INPUT... [--rounds N] [--parts N] [--options "..."]
                      [--ffmpeg encode|decode|none] [--ffmpeg-seconds S] [--machines 1,4,16]
(bench/split.sh makes the reference clips and calls this.)

Each round runs, on each input,
  (a) the default one-machine run: ogvmill INPUT OPTIONS -o a.ogv (one worker per usable
      processor), then
  (b) the plan (ogvmill INPUT OPTIONS --plan P), the N parts as separate processes under GNU
      parallel -j N, each --threads 1 (N = the usable processors, as many as (a) has workers, but
      at most the plan's segments), and the join (--join -o b.ogv).
It reports each step's wall time (median and min over the rounds), the processor time (user +
sys) summed over the step's ogvmill processes (that of parallel and of the wrappers that time
each part apart), the peak resident memory of (a), the plan, a part and the join, each part's
wall time from parallel's --joblog, and the ratios against (a): the split's total wall, the
parts' wall alone, the summed processor time, and plan + join, each the median of the rounds'
ratios. Once per input it also gives the ffmpeg CLI's peak memory on the
same clip: encoding (-c:v libtheora -q:v 7 -g 64 -an, by default the first 10 s, where its
memory has long levelled off) or decoding only (-f null), as --ffmpeg says. The first round also
checks that b.ogv is a.ogv's bytes but for the serial numbers (tests/cluster/ogg_same.py).

The model for M machines of C cores (M from --machines; C = 1 and C = this machine's usable
processors) estimates the wall time of plan + longest part + join with M parts, one a machine:
  - the plan and the join take what they took here (they do not depend on the parts);
  - a segment takes s = (the longest part's wall) / (its segments, ceil(S / N)) on one core, S
    the plan's segments: the measured parts ran at once on one core each, as a machine's C
    threads do;
  - a part of ceil(S / M) segments on C cores takes s * ceil(ceil(S / M) / C).
With C = 1 that is the measured part time scaled by N / M (rounded to whole segments); with C
the processors of this machine and M = 1 it is the measured parts' wall again. What it leaves
out: sending the input to the machines and the parts back, queueing, a part's own fixed costs
(opening and seeking the input, decoding from the keyframe before its range, the warm-up of
bitrate mode), which it scales with the part as if they were segment work, and machines that are
faster or slower than this one.
"""
import argparse
import json
import math
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OGVMILL = os.environ.get("OGVMILL", os.path.join(HERE, "..", "build", "ogvmill"))
OGG_SAME = os.path.join(HERE, "..", "tests", "cluster", "ogg_same.py")


def run(cmd):
    """Wall seconds, user + sys seconds and peak resident KiB of cmd and what it waited for."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"failed with status {code}: {shlex.join(cmd)}\n{err.decode(errors='replace')[-2000:]}")
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "rss": usage.ru_maxrss}


def timed(out, cmd):
    """The --timed mode, one part under parallel: runs cmd, writes its figures to out as JSON."""
    json.dump(run(cmd), open(out, "w"))


def pictures(path):
    """The video packets of path, as ffprobe counts them."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
                          "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True).stdout
    return int(out.split()[0])


def segment_pictures(options):
    """Pictures per segment in quality mode: the least multiple of -K of at least 64."""
    k = 64
    for i, o in enumerate(options):
        if o in ("-K", "--keyint") and i + 1 < len(options):
            k = int(options[i + 1])
        elif o.startswith("--keyint="):
            k = int(o.split("=", 1)[1])
    k = max(k, 1)
    return (64 + k - 1) // k * k


def joblog(path):
    """Each job's wall time from parallel's --joblog, by sequence number."""
    runtimes = {}
    with open(path) as f:
        next(f)
        for line in f:
            fields = line.rstrip("\n").split("\t")
            runtimes[int(fields[0])] = float(fields[3])
    return [runtimes[k] for k in sorted(runtimes)]


def one_machine(clip, options, tmp):
    out = os.path.join(tmp, "a.ogv")
    return run([OGVMILL, "-q", clip, *options, "-o", out]), out


def split(clip, options, parts, tmp):
    plan = os.path.join(tmp, "job.plan")
    out = os.path.join(tmp, "b.ogv")
    log = os.path.join(tmp, "parts.log")
    for name in os.listdir(tmp):
        if name.startswith("job.plan") or name.startswith("part") or name == "parts.log":
            os.remove(os.path.join(tmp, name))
    r = {"plan": run([OGVMILL, "-q", clip, *options, "--plan", plan])}
    r["plan_bytes"] = os.path.getsize(plan)
    part = [sys.executable, os.path.abspath(__file__), "--timed", os.path.join(tmp, "part{}.json"),
            "--", OGVMILL, "-q", clip, *options, "--threads", "1", "--plan", plan,
            "--part", f"{{}}/{parts}"]
    # parallel hands its command to a shell: each word quoted, {} still replaced inside.
    r["parallel"] = run(["parallel", "--will-cite", "-j", str(parts), "--joblog", log,
                         " ".join(shlex.quote(w) for w in part), ":::",
                         *map(str, range(1, parts + 1))])
    each = [json.load(open(os.path.join(tmp, f"part{k}.json"))) for k in range(1, parts + 1)]
    r["part_walls"] = joblog(log)
    r["parts_cpu"] = sum(p["cpu"] for p in each)
    r["part_rss"] = max(p["rss"] for p in each)
    r["parts_bytes"] = sum(os.path.getsize(f"{plan}.{k}-of-{parts}") for k in range(1, parts + 1))
    r["join"] = run([OGVMILL, "-q", clip, *options, "--plan", plan, "--join", "-o", out])
    r["wall"] = r["plan"]["wall"] + r["parallel"]["wall"] + r["join"]["wall"]
    # ogvmill's own processes; parallel's figures (it waits for its jobs) also hold itself and
    # the timing wrappers, reported apart.
    r["cpu"] = r["plan"]["cpu"] + r["parts_cpu"] + r["join"]["cpu"]
    return r, out


def ffmpeg_rss(clip, mode, seconds, tmp):
    if mode == "none":
        return None, ""
    if mode == "decode":
        cmd = ["ffmpeg", "-nostdin", "-v", "error", "-i", clip, "-f", "null", "-"]
        what = "decoding only (-f null)"
    else:
        limit = ["-t", str(seconds)] if seconds > 0 else []
        cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clip, *limit, "-c:v", "libtheora",
               "-q:v", "7", "-g", "64", "-an", os.path.join(tmp, "ffmpeg.ogv")]
        what = ("encoding -c:v libtheora -q:v 7 -g 64 -an"
                + (f", the first {seconds:g} s" if seconds > 0 else ", the whole clip"))
    return run(cmd)["rss"], what


def mib(kib):
    return f"{kib / 1024:7.1f} MiB"


def report(clip, pics, segments, parts, args, a_runs, b_runs, ffmpeg):
    med = statistics.median
    print(f"\n{clip}: {pics} pictures, {segments} segments, {parts} parts of --threads 1 "
          f"({len(os.sched_getaffinity(0))} usable processors), rounds: {len(a_runs)}, "
          f"options: {args.options or '(none)'}")
    print(f"plan {b_runs[0]['plan_bytes'] / 1024:.1f} KiB, parts {b_runs[0]['parts_bytes'] / 2**20:.1f} MiB "
          f"in all")
    print(f"{'':24s} {'median wall':>12s} {'min wall':>10s} {'CPU user+sys':>13s} {'peak RSS':>12s}")

    def row(name, walls, cpus, rss):
        print(f"{name:24s} {med(walls):10.3f} s {min(walls):8.3f} s {med(cpus):11.2f} s "
              f"{mib(rss) if rss is not None else '':>12s}")

    row("(a) one machine", [r["wall"] for r in a_runs], [r["cpu"] for r in a_runs],
        max(r["rss"] for r in a_runs))
    row("(b) plan", [r["plan"]["wall"] for r in b_runs], [r["plan"]["cpu"] for r in b_runs],
        max(r["plan"]["rss"] for r in b_runs))
    row("    parts (parallel)", [r["parallel"]["wall"] for r in b_runs],
        [r["parts_cpu"] for r in b_runs], max(r["part_rss"] for r in b_runs))
    overhead = [r["parallel"]["cpu"] - r["parts_cpu"] for r in b_runs]
    print(f"{'':24s} CPU: the parts' own; parallel and the timing wrappers add {med(overhead):.2f} s."
          " RSS: the largest part")
    row("    join", [r["join"]["wall"] for r in b_runs], [r["join"]["cpu"] for r in b_runs],
        max(r["join"]["rss"] for r in b_runs))
    row("    total", [r["wall"] for r in b_runs], [r["cpu"] for r in b_runs], None)
    for i, r in enumerate(b_runs, 1):
        w = r["part_walls"]
        print(f"part walls, round {i} (joblog): min {min(w):.2f} s, median {med(w):.2f} s, "
              f"max {max(w):.2f} s: {' '.join(f'{x:.2f}' for x in w)}")
    if ffmpeg[0] is not None:
        print(f"ffmpeg CLI peak RSS, {ffmpeg[1]}: {mib(ffmpeg[0]).strip()}")

    def ratio(f):
        return med([f(a, b) for a, b in zip(a_runs, b_runs)])

    print("ratios against (a), median of the rounds:"
          f" total wall {ratio(lambda a, b: b['wall'] / a['wall']):.3f},"
          f" parts wall {ratio(lambda a, b: b['parallel']['wall'] / a['wall']):.3f},"
          f" summed CPU {ratio(lambda a, b: b['cpu'] / a['cpu']):.3f},"
          f" plan + join wall {ratio(lambda a, b: (b['plan']['wall'] + b['join']['wall']) / a['wall']):.3f}")

    plan_wall = med([r["plan"]["wall"] for r in b_runs])
    join_wall = med([r["join"]["wall"] for r in b_runs])
    longest = med([max(r["part_walls"]) for r in b_runs])
    per_segment = longest / math.ceil(segments / parts)
    cores = [1, len(os.sched_getaffinity(0))]
    print(f"model, plan + longest part + join (one segment {per_segment:.3f} s on one core; "
          f"plan {plan_wall:.2f} s, join {join_wall:.2f} s; see the header):")
    print(f"{'M machines':>12s}" + "".join(f"{f'C={c}':>12s}" for c in cores) + f"{'(a) here':>12s}")
    a_wall = med([r["wall"] for r in a_runs])
    for m in args.machines:
        cells = []
        for c in cores:
            part = per_segment * math.ceil(math.ceil(segments / m) / c)
            cells.append(plan_wall + part + join_wall)
        print(f"{m:12d}" + "".join(f"{x:10.2f} s" for x in cells) + f"{a_wall:10.2f} s")


def measure(clip, args, options):
    """The rounds on one input, then its report."""
    pics = pictures(clip)
    segments = math.ceil(pics / segment_pictures(options))
    parts = args.parts or min(len(os.sched_getaffinity(0)), segments)
    a_runs, b_runs = [], []
    with tempfile.TemporaryDirectory(prefix="ogvmill-split.") as tmp:
        ffmpeg = ffmpeg_rss(clip, args.ffmpeg, args.ffmpeg_seconds, tmp)
        for i in range(args.rounds):
            a, a_out = one_machine(clip, options, tmp)
            b, b_out = split(clip, options, parts, tmp)
            if i == 0:
                same = subprocess.run([sys.executable, OGG_SAME, a_out, b_out],
                                      capture_output=True, text=True)
                if same.returncode != 0:
                    sys.exit(f"{clip}: the join is not the one-machine bytes: {same.stdout.strip()}")
            a_runs.append(a)
            b_runs.append(b)
            print(f"{os.path.basename(clip)} round {i + 1}: (a) {a['wall']:.2f} s, "
                  f"(b) {b['wall']:.2f} s", file=sys.stderr)
    report(clip, pics, segments, parts, args, a_runs, b_runs, ffmpeg)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--timed":
        out, sep, *cmd = sys.argv[2:]
        if sep != "--" or not cmd:
            sys.exit("usage: split.py --timed OUT -- COMMAND...")
        timed(out, cmd)
        return
    ap = argparse.ArgumentParser(description="One file in parts against the one-machine run.")
    ap.add_argument("inputs", nargs="+")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--parts", type=int, help="parts (default: usable processors, at most the segments)")
    ap.add_argument("--options", default="", help="ogvmill options for every run, e.g. \"-V 2000\"")
    ap.add_argument("--ffmpeg", choices=["encode", "decode", "none"], default="encode")
    ap.add_argument("--ffmpeg-seconds", type=float, default=10,
                    help="seconds the ffmpeg CLI encodes for its memory (0: all)")
    ap.add_argument("--machines", default="1,4,16", help="M of the model, comma-separated")
    args = ap.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    args.machines = [int(m) for m in args.machines.split(",")]
    options = shlex.split(args.options)
    # parallel asks once whether it will be cited; a home of its own says it will.
    with tempfile.TemporaryDirectory(prefix="ogvmill-split-home.") as home:
        os.makedirs(os.path.join(home, ".parallel"))
        open(os.path.join(home, ".parallel", "will-cite"), "w").close()
        os.environ["HOME"] = home
        for clip in args.inputs:
            measure(clip, args, options)


if __name__ == "__main__":
    main()
