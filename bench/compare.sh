#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Wall-time and peak-memory comparison with the ffmpeg CLI on INPUT (see compare.py).
# usage: bench/compare.sh [INPUT | 720p60 | 1080p] [--runs N] [--threads N] [--taskset CPUS] ...
# Without INPUT, makes the reference clip: 1280x720, 30 fps, 20 s, no audio; 720p60 is the same
# picture for 60 s, 1080p is 1920x1080, 30 fps, 20 s. --threads goes to ogvmill, --taskset CPUS
# pins both programs (e.g. --taskset 0,1 --threads 2).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
input="${1:-}"
[ $# -gt 0 ] && shift
clip() {  # name size seconds
  input=/tmp/ogvmill-bench-$1.mkv
  [ -f "$input" ] || ffmpeg -v error -y -f lavfi -i testsrc2=size=$2:rate=30:duration=$3 \
      -c:v libx264 -preset fast -crf 18 -pix_fmt yuv420p "$input"
}
case "$input" in
  "" | 720p) clip 720p 1280x720 20 ;;
  720p60) clip 720p60 1280x720 60 ;;
  1080p) clip 1080p 1920x1080 20 ;;
esac
exec python3 "$here/compare.py" "$input" "$@"
