#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Plays ogvmill's outputs in the readers of Ogg Theora in use: FFmpeg's decoder, ogv.js in headless
# Chromium, Godot 3. The clips show a binary frame counter and 6-pixel white|black stripes at the
# four picture edges, so a reader's picture can be checked for size, placement and time.
#   readers.sh media OGVMILL DIR           makes the clips and converts each plain and with --seek-index
#   readers.sh ffmpeg DIR                  FFmpeg's picture size, every clip
#   readers.sh ogvjs|godot DIR WIDTHxHEIGHT
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sizes=(640x360 360x640 1366x768)

fail() {
  echo "readers: $*" >&2
  exit 1
}
need() {
  command -v "$1" >/dev/null || fail "$1 is missing; scripts/install-deps installs it"
}

# 3 s at 30 pictures per second with a beep each second. The counter's 12 bits are blocks W/14
# wide from x = W/14, in a band at 35% of the height and inverted in the band below.
make_clip() {
  local W=$1 H=$2 out=$3
  local bw=$((W / 14)) bh=$((H / 10)) y0=$((H * 35 / 100))
  local bit="mod(trunc(N/pow(2,trunc(X/$bw)-1)),2)" inb="between(X,$bw,13*$bw-1)"
  local lum="if(lt(X,6),255,if(lt(X,12),0,if(gte(X,W-6),255,if(gte(X,W-12),0,if(lt(Y,6),255,if(lt(Y,12),0,if(gte(Y,H-6),255,if(gte(Y,H-12),0,if(between(Y,$y0,$y0+$bh-1)*$inb,255*$bit,if(between(Y,$y0+$bh,$y0+2*$bh-1)*$inb,255-255*$bit,70+trunc(60*Y/H)))))))))))"
  timeout 120 ffmpeg -nostdin -v error -y \
    -f lavfi -i "color=c=gray:s=${W}x${H}:r=30:d=3,format=yuv420p,geq=lum='$lum':cb=128:cr=128" \
    -f lavfi -i "aevalsrc='0.5*sin(2*PI*1000*t)*lt(mod(t\,1)\,0.1)':s=48000:d=3" \
    -c:v libx264 -preset veryfast -crf 12 -g 30 -pix_fmt yuv420p -c:a aac -b:a 96k -shortest "$out"
}

media() {
  local ogvmill=$1 dir=$2
  mkdir -p "$dir"
  # The clips depend on this script only: they are made again when it changes.
  local stamp
  stamp=$(md5sum <"$0")
  if [ "$(cat "$dir/clips.stamp" 2>/dev/null)" != "$stamp" ]; then
    rm -f "$dir/clips.stamp"
    local pids=()
    for s in "${sizes[@]}"; do
      make_clip "${s%x*}" "${s#*x}" "$dir/src_$s.mp4" &
      pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p" || fail "could not make the clips"; done
    echo "$stamp" >"$dir/clips.stamp"
  fi
  for s in "${sizes[@]}"; do
    rm -f "$dir/om_$s.ogv" "$dir/omi_$s.ogv"
    timeout 120 "$ogvmill" -q "$dir/src_$s.mp4" -o "$dir/om_$s.ogv" || fail "ogvmill failed on $s"
    # The indexed file is joined from two parts, so that the readers also play joined files; its
    # bytes are those of one run, serial numbers aside.
    local plan="$dir/omi_$s.plan" src="$dir/src_$s.mp4"
    rm -f "$plan" "$plan".*-of-*
    timeout 120 "$ogvmill" -q --seek-index "$src" -o "$dir/direct_$s.ogv" >/dev/null ||
      fail "ogvmill --seek-index failed on $s"
    timeout 60 "$ogvmill" -q --seek-index "$src" --plan "$plan" || fail "--plan failed on $s"
    for k in 1 2; do
      timeout 120 "$ogvmill" -q --seek-index "$src" --plan "$plan" --part $k/2 ||
        fail "--part $k/2 failed on $s"
    done
    timeout 60 "$ogvmill" -q --seek-index "$src" --plan "$plan" --join -o "$dir/omi_$s.ogv" ||
      fail "--join failed on $s"
    python3 "$here/../cluster/ogg_same.py" "$dir/direct_$s.ogv" "$dir/omi_$s.ogv" ||
      fail "the joined file of $s is not the one run's"
  done
}

# FFmpeg's decoder crops the padding only at the right and bottom of the frame.
ffmpeg_sizes() {
  local dir=$1 bad=0
  need ffprobe
  for size in "${sizes[@]}"; do
    for f in "$dir/om_$size.ogv" "$dir/omi_$size.ogv"; do
      local got
      got=$(timeout 60 ffprobe -v error -select_streams v:0 -read_intervals '%+#1' \
        -show_entries frame=width,height -of csv=p=0 "$f" | head -n 1 | tr , x)
      if [ "$got" = "$size" ]; then
        echo "ok $f"
      else
        echo "FAIL $f: FFmpeg decodes ${got:-nothing}, want $size"
        bad=1
      fi
    done
  done
  return $bad
}

ogvjs() {
  local dir=$1 size=$2
  need node
  [ -d "$here/web/node_modules/puppeteer-core" ] ||
    fail "$here/web/node_modules is missing; scripts/install-deps installs it"
  timeout -k 5 110 node "$here/web/play.mjs" "$size" "$dir/om_$size.ogv" "$dir/omi_$size.ogv"
}

godot() {
  local dir=$1 size=$2 home out status=0
  need godot3-server
  # Godot keeps settings under the home directory: a fresh one for each run.
  home=$(mktemp -d)
  out=$(cd "$here/godot" && HOME=$home XDG_DATA_HOME=$home XDG_CONFIG_HOME=$home \
    XDG_CACHE_HOME=$home READER_FILE="$dir/om_$size.ogv" READER_W=${size%x*} READER_H=${size#*x} \
    timeout -k 5 40 godot3-server --path . -s check.gd 2>&1) || status=$?
  rm -rf "$home"
  local verdict
  verdict=$(grep -E '^(ok|FAIL)' <<<"$out" || true)
  if [ "$status" -ne 0 ] || [ "$verdict" != ok ]; then
    echo "FAIL $dir/om_$size.ogv in Godot (status $status): ${verdict:-no verdict}"
    [ -n "$verdict" ] || echo "$out"
    return 1
  fi
  echo "ok $dir/om_$size.ogv"
}

case "${1:-}" in
  media) media "$2" "$3" ;;
  ffmpeg) ffmpeg_sizes "$2" ;;
  ogvjs) ogvjs "$2" "$3" ;;
  godot) godot "$2" "$3" ;;
  *) fail "usage: readers.sh media OGVMILL DIR | ffmpeg DIR | ogvjs|godot DIR WIDTHxHEIGHT" ;;
esac
