#!/usr/bin/env bash
# Wall-time and peak-memory comparison with the ffmpeg CLI on INPUT (see compare.py).
# Without INPUT, makes the reference clip: 1280x720, 30 fps, 20 s, no audio.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
input="${1:-}"
[ $# -gt 0 ] && shift
if [ -z "$input" ]; then
  input=/tmp/ogvmill-bench-720p.mkv
  [ -f "$input" ] || ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=20 \
      -c:v libx264 -preset fast -crf 18 "$input"
fi
exec python3 "$here/compare.py" "$input" "$@"
