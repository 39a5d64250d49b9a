#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Wall time of scaling 1080p to 1280 wide, against the ffmpeg CLI with the same libtheora
# settings: alternating runs, medians and the median of the per-pair ratios.
# usage: bench/scale.sh [INPUT] [RUNS]   (OGVMILL overrides the binary, default build/ogvmill)
# Without INPUT, makes the reference clip: 1920x1080, 25 fps, 10 s, no audio.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
input="${1:-}"
runs="${2:-7}"
ogvmill="${OGVMILL:-$here/../build/ogvmill}"
if [ -z "$input" ]; then
  input=/tmp/ogvmill-bench-1080p.mkv
  [ -f "$input" ] || ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 \
      -c:v libx264 -preset fast -crf 18 -pix_fmt yuv420p "$input"
fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
exec python3 - "$ogvmill" "$input" "$runs" "$tmp" <<'PY'
import os, statistics, subprocess, sys, time

ogvmill, src, runs, tmp = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
ours = [ogvmill, src, "-x", "1280", "-v", "6", "-K", "64", "--noaudio", "-o", f"{tmp}/a.ogv"]
theirs = ["ffmpeg", "-v", "error", "-y", "-i", src, "-vf", "scale=1280:-2", "-c:v", "libtheora",
          "-q:v", "6", "-g", "64", "-an", f"{tmp}/b.ogv"]

def wall(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start

times = {"ogvmill": [], "ffmpeg": []}
for _ in range(runs):
    times["ogvmill"].append(wall(ours))
    times["ffmpeg"].append(wall(theirs))
for name, t in times.items():
    print(f"{name:8s} median {statistics.median(t):7.3f} s  min {min(t):7.3f} s  "
          f"runs {' '.join(f'{x:.3f}' for x in t)}")
ratios = [a / b for a, b in zip(times["ogvmill"], times["ffmpeg"])]
print(f"wall-time ratio ogvmill/ffmpeg: median of pairs {statistics.median(ratios):.3f}, "
      f"of medians {statistics.median(times['ogvmill']) / statistics.median(times['ffmpeg']):.3f}")
PY
