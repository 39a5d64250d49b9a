#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# One file in parts (--plan, --part K/N, --join) against the one-machine run, in alternating
# rounds, with a model for M machines (see split.py for what it measures and the model).
# usage: bench/split.sh [720p60 | 2160p30 | INPUT]... [--rounds N] [--parts N]
#                       [--options "..."] [--ffmpeg encode|decode|none]
# Without INPUT, both reference clips: 720p60 is bench/compare.sh's (1280x720, 30 fps, 60 s),
# 2160p30 is 3840x2160, 30 fps, 30 s; both testsrc2 in x264 at crf 18, no audio, made once in
# /tmp. OGVMILL overrides the binary (default build/ogvmill).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
clip() { # name size seconds
  local f=/tmp/ogvmill-bench-$1.mkv
  [ -f "$f" ] || ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$2:rate=30:duration=$3" \
    -c:v libx264 -preset fast -crf 18 -pix_fmt yuv420p "$f"
  echo "$f"
}
inputs=()
while [ $# -gt 0 ] && [[ $1 != --* ]]; do
  case $1 in
  720p60) inputs+=("$(clip 720p60 1280x720 60)") ;;
  2160p30) inputs+=("$(clip 2160p30 3840x2160 30)") ;;
  *) inputs+=("$1") ;;
  esac
  shift
done
[ ${#inputs[@]} -gt 0 ] || inputs=("$(clip 720p60 1280x720 60)" "$(clip 2160p30 3840x2160 30)")
exec python3 "$here/split.py" "${inputs[@]}" "$@"
