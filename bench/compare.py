#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Times ogvmill against the ffmpeg CLI with the same libtheora settings, alternating runs.

usage: bench/compare.py INPUT [--runs N] [--ogvmill-args "..."] [--ffmpeg-args "..."]
                         [--threads N] [--taskset CPUS]
Prints the median wall time and peak memory of each and the median ratio ogvmill/ffmpeg.
"""
import argparse
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OGVMILL = os.path.join(HERE, "..", "build", "ogvmill")


def timed(cmd):
    """Wall seconds and peak resident kilobytes of one run of cmd."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: " + " ".join(map(shlex.quote, cmd)))
    return wall, usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("input")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--ogvmill-args", default="")
    ap.add_argument("--ffmpeg-args", default="-c:v libtheora -q:v 6 -g 64 -an")
    ap.add_argument("--threads", type=int, help="ogvmill's --threads")
    ap.add_argument("--taskset", help="pin both programs to these CPUs (taskset -c)")
    args = ap.parse_args()
    pin = ["taskset", "-c", args.taskset] if args.taskset else []
    threads = ["--threads", str(args.threads)] if args.threads is not None else []

    with tempfile.TemporaryDirectory() as tmp:
        ours = [*pin, OGVMILL, args.input, *threads, *shlex.split(args.ogvmill_args), "-o",
                os.path.join(tmp, "a.ogv")]
        theirs = [*pin, "ffmpeg", "-v", "error", "-y", "-i", args.input,
                  *shlex.split(args.ffmpeg_args), os.path.join(tmp, "b.ogv")]
        results = {"ogvmill": [], "ffmpeg": []}
        for _ in range(args.runs):
            results["ogvmill"].append(timed(ours))
            results["ffmpeg"].append(timed(theirs))
        for name, runs in results.items():
            walls = [w for w, _ in runs]
            print(f"{name:8s} median {statistics.median(walls):7.3f} s  "
                  f"min {min(walls):7.3f} s  peak memory {max(m for _, m in runs) / 1024:7.1f} MiB")
        ratios = [a[0] / b[0] for a, b in zip(results["ogvmill"], results["ffmpeg"])]
        mem = max(m for _, m in results["ogvmill"]) / max(m for _, m in results["ffmpeg"])
        print(f"wall-time ratio (median of pairs) {statistics.median(ratios):.3f}   "
              f"peak memory ratio {mem:.3f}")


if __name__ == "__main__":
    main()
