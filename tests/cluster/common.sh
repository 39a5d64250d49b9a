#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# What the cluster tests share: their status words, a temporary folder removed at the end, and
# small clips. Sourced by the *_test.sh scripts of this folder.
set -euo pipefail

# CTest takes status 77 as a skip (SKIP_RETURN_CODE).
skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
need() {
  local p
  for p in "$@"; do
    command -v "$p" >/dev/null 2>&1 || PATH=$PATH:/usr/sbin:/sbin command -v "$p" >/dev/null 2>&1 ||
      skip "$p is missing; scripts/install-deps installs it"
  done
}

# A temporary folder for the test, removed on every way out; cleanups added with at_exit run first.
work=$(mktemp -d "${TMPDIR:-/tmp}/ogvmill-cluster.XXXXXX")
exit_steps=()
at_exit() { exit_steps+=("$*"); }
on_exit() {
  local status=$? i
  for ((i = ${#exit_steps[@]} - 1; i >= 0; i--)); do eval "${exit_steps[i]}" || true; done
  rm -rf "$work"
  exit "$status"
}
trap on_exit EXIT
trap 'exit 1' INT TERM HUP

# A clip of $2 seconds from the lavfi source $1 (tiny, with a tone), written to $3.
make_clip() {
  timeout 30 ffmpeg -nostdin -v error -y -f lavfi -i "$1=size=96x64:rate=12:duration=$2" \
    -f lavfi -i "sine=frequency=440:duration=$2" -c:v mpeg4 -q:v 5 -c:a aac -b:a 48k -shortest "$3" ||
    fail "could not make $3"
}

# A clip for one file split over many processes, written to $2: 320x240 at 30 fps for $1 seconds
# (several segments of 64 pictures), H.264 with B-frames, so pictures come out of decoding order,
# and keyframes every 50 pictures, so that no segment starts on one: a part must decode from the
# keyframe before its range. The sound is AAC.
make_split_clip() {
  timeout 60 ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=320x240:rate=30:duration=$1" \
    -f lavfi -i "sine=frequency=330:duration=$1" -c:v libx264 -preset veryfast -bf 3 -g 50 \
    -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 64k -shortest "$2" ||
    fail "could not make $2"
}

# The file passes oggz-validate and FFmpeg decodes all of it without a word.
check_valid() {
  local f=$1 out
  [ -s "$f" ] || fail "$f is missing or empty"
  out=$(timeout 30 oggz-validate "$f" 2>&1) || fail "oggz-validate $f: $out"
  out=$(timeout 30 ffmpeg -nostdin -v error -i "$f" -f null - 2>&1) || fail "ffmpeg decode $f: $out"
  [ -z "$out" ] || fail "ffmpeg decode $f: $out"
}
