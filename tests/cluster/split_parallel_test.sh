#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# One file over many processes with GNU parallel, as the README and the manual page show it: the
# plan, the parts (--part K/N, one process each) and the join must give the bytes of the same
# conversion run at once, serial numbers aside, for a few option sets and part counts; the join
# to standard output too. The parts also run on "other hosts" through parallel's --sshlogin, with
# the input and plan sent ahead (--basefile) and the parts brought back (--return), and on hosts
# that share the folder (--workdir), and as the pods of doc/kubernetes/split-job.yaml would run
# them (its commands by sh, without a cluster). A part that is missing, cut short, damaged,
# repeated or made from another input or other options, a step whose options differ from the
# plan's, too many parts and inputs a plan cannot split are refused with status 1 and one line,
# leaving nothing.
#   split_parallel_test.sh OGVMILL
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
ogvmill=$(realpath "$1")
need parallel ffmpeg oggz-validate python3

# parallel asks once whether it will be cited, on the terminal: a home of its own says it will.
export HOME=$work/home
mkdir -p "$HOME/.parallel"
touch "$HOME/.parallel/will-cite"

cd "$work"
make_split_clip 12 clip.mp4 # 360 pictures: 6 segments of 64
cat >subs.srt <<'EOF'
1
00:00:01,000 --> 00:00:03,000
First line

2
00:00:07,500 --> 00:00:09,000
<i>Second</i> line
EOF

om() { timeout 60 "$ogvmill" -q "$@"; }
same() {
  local diff
  diff=$(python3 "$here/ogg_same.py" "$1" "$2") || fail "$3: $2 is not the bytes of $1: $diff"
}

# run_case NAME N THREADS OPTIONS...: in folder NAME, the one-machine run, the plan, N parts at
# once under parallel on THREADS threads each, the join to a file and to standard output.
run_case() {
  local name=$1 n=$2 threads=$3 k
  shift 3
  mkdir "$work/$name"
  cd "$work/$name"
  om ../clip.mp4 "$@" -o one.ogv || fail "$name: the one-machine run failed"
  om ../clip.mp4 "$@" --plan job.plan || fail "$name: the plan failed"
  [ -s job.plan ] || fail "$name: the plan wrote no job.plan"
  # It encodes nothing: no output, here or beside the input.
  [ "$(ls)" = $'job.plan\none.ogv' ] && [ ! -e ../clip.ogv ] || fail "$name: the plan wrote $(ls) $(ls ..)"
  timeout 120 parallel --will-cite -j "$n" --joblog parts.log \
    "$ogvmill" -q ../clip.mp4 "$@" --threads "$threads" --plan job.plan --part {}/"$n" \
    ::: $(seq "$n") </dev/null || fail "$name: parts failed:"$'\n'"$(cat parts.log)"
  local want=$'job.plan\none.ogv\nparts.log'
  for ((k = 1; k <= n; k++)); do want+=$'\n'"job.plan.$k-of-$n"; done
  # Each part renamed into place: no temporary name left.
  [ "$(ls | sort)" = "$(sort <<<"$want")" ] || fail "$name: after the parts the folder holds:"$'\n'"$(ls)"
  om ../clip.mp4 "$@" --plan job.plan --join -o joined.ogv || fail "$name: the join failed"
  check_valid joined.ogv
  same one.ogv joined.ogv "$name"
  om ../clip.mp4 "$@" --plan job.plan --join -o - >stdout.ogv || fail "$name: the join to standard output failed"
  same one.ogv stdout.ogv "$name, standard output"
  echo "$name: $n parts on $threads threads each joined to the one-machine bytes"
  cd "$work"
}

# Quality mode with sound, subtitles, Skeleton and a seek index; bitrate mode, whose segments warm
# up on the pictures before them, with -K 30 (segments of 90 pictures, so 4 parts are all 4
# segments) and scaling; a cut with a new frame rate, so that the parts' ranges start off the
# input's own pictures.
quality=(-v 6 --seek-index --subtitles "$work/subs.srt" --subtitles-language en)
bitrate=(-V 400 -K 30 -x 256 -y 192)
cut=(-s 1.5 -e 10.5 -F 25 -a 3)
other=(-v 5 --seek-index --subtitles "$work/subs.srt" --subtitles-language en)
run_case quality 3 1 "${quality[@]}"
run_case bitrate 4 2 "${bitrate[@]}"
run_case cut 2 1 "${cut[@]}"

# The files of this folder with their sizes and times, to see that a run changed none.
snapshot() { find . -maxdepth 1 -printf '%P %s %T@\n' | sort; }
# refused WHAT NAME COMMAND...: COMMAND ends with status 1 and one line on standard error (an
# empty line before it aside, which ends a report line) that matches NAME (an extended regular
# expression), and leaves the folder as it was: no output, no temporary file, no file rewritten.
# With ffmpeg_lines=pass, the lines of FFmpeg's libraries ("[ogg @ 0x...] ...") are let pass.
refused() {
  local what=$1 name=$2 before status=0 lines
  shift 2
  before=$(snapshot)
  "$@" >"$work/out.txt" 2>"$work/err.txt" || status=$?
  [ "$status" -eq 1 ] || fail "$what: status $status, want 1; it said: $(cat "$work/err.txt")"
  local own='^\[[[:alnum:]_]+ @ 0x[[:xdigit:]]+\] '
  [ "${ffmpeg_lines:-}" = pass ] || own='^$'
  lines=$(grep -Ev "$own" "$work/err.txt" | grep -c . || true)
  [ "$lines" -eq 1 ] || fail "$what: $lines lines on standard error, want 1:"$'\n'"$(cat "$work/err.txt")"
  grep -qE -- "$name" "$work/err.txt" || fail "$what: the message does not name $name: $(cat "$work/err.txt")"
  [ "$(snapshot)" = "$before" ] || fail "$what: changed the folder:"$'\n'"$(diff <(echo "$before") <(snapshot))"
}

# Parts that do not belong: made from other options (-v 5) or another input, with their own plans.
mkdir other_options other_input
make_split_clip 11 other.mp4
(cd other_options && om ../clip.mp4 "${other[@]}" --plan job.plan &&
  om ../clip.mp4 "${other[@]}" --plan job.plan --part 2/3) ||
  fail "the parts of other options failed"
(cd other_input && om ../other.mp4 "${quality[@]}" --plan job.plan &&
  om ../other.mp4 "${quality[@]}" --plan job.plan --part 2/3) || fail "the parts of another input failed"

cd quality
mkdir good
cp job.plan.*-of-3 good/
flip_middle() {
  python3 -c 'import sys; p = sys.argv[1]; b = bytearray(open(p, "rb").read()); b[len(b) // 2] ^= 0x5a; open(p, "wb").write(b)' "$1"
}
bad_parts=(
  "missing|rm job.plan.2-of-3"
  "cut short|truncate -s -100 job.plan.2-of-3"
  "cut in half|truncate -s $(($(stat -c %s job.plan.2-of-3) / 2)) job.plan.2-of-3"
  "damaged|flip_middle job.plan.2-of-3"
  "repeated|cp job.plan.1-of-3 job.plan.2-of-3"
  "of other options|cp ../other_options/job.plan.2-of-3 job.plan.2-of-3"
  "of another input|cp ../other_input/job.plan.2-of-3 job.plan.2-of-3"
)
for entry in "${bad_parts[@]}"; do
  what=${entry%%|*}
  eval "${entry#*|}"
  refused "a part $what" "[0-9]-of-3" om ../clip.mp4 "${quality[@]}" --plan job.plan --join -o bad.ogv
  cp good/* .
done
# A missing part is found before anything is written, so standard output stays empty too.
rm job.plan.3-of-3
refused "a missing part, to standard output" "job\.plan\.3-of-3" om ../clip.mp4 "${quality[@]}" --plan job.plan --join -o -
[ ! -s "$work/out.txt" ] || fail "the join with a missing part wrote $(stat -c %s "$work/out.txt") bytes to standard output"
cp good/* .

# Steps with options other than the plan's, and more parts than the plan has segments.
refused "a part with other options" "job\.plan" om ../clip.mp4 "${other[@]}" --plan job.plan --part 1/3
refused "a join with other options" "job\.plan" om ../clip.mp4 "${other[@]}" --plan job.plan --join -o bad.ogv
refused "a part of another input" "job\.plan|other\.mp4" om ../other.mp4 "${quality[@]}" --plan job.plan --part 1/3
refused "7 parts of 6 segments" "7" om ../clip.mp4 "${quality[@]}" --plan job.plan --part 7/7
refused "part 5 of 4" "5/4" om ../clip.mp4 "${quality[@]}" --plan job.plan --part 5/4
om ../clip.mp4 "${quality[@]}" --plan job.plan --part 6/6 || fail "part 6 of 6 segments failed"
rm job.plan.6-of-6
cd "$work"
echo "bad parts and steps: refused"

# Inputs and options a plan cannot split: status 1, one line, no plan.
mkdir refusals
cd refusals
timeout 30 ffmpeg -nostdin -v error -i ../clip.mp4 -c copy -f mpegts clip.ts || fail "could not make clip.ts"
for i in 1 2 3 4 5; do
  timeout 10 ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=64x48:rate=1:duration=1" \
    -frames:v 1 "img$i.png" || fail "could not make img$i.png"
done
make_clip testsrc2 1 a.mp4
make_clip smptebars 1 b.mp4
om a.mp4 -o a.ogv && om b.mp4 -o b.ogv && cat a.ogv b.ogv >chained.ogv || fail "could not make chained.ogv"
for size in 96x64 128x96; do
  timeout 30 ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=$size:rate=25:duration=2" \
    -c:v mpeg2video -f mpegts "$size.ts" || fail "could not make $size.ts"
done
cat 96x64.ts 128x96.ts >sizes.ts
rm a.mp4 b.mp4 a.ogv b.ogv 96x64.ts 128x96.ts
refused "an image sequence" "" om img%d.png --plan job.plan
# FFmpeg's Ogg reader says "failed to create or replace stream" at each new link, in a run on one
# machine too.
ffmpeg_lines=pass refused "a chained Ogg" "" om chained.ogv --plan job.plan
refused "a size change" "" om sizes.ts --plan job.plan
refused "two-pass" "" om clip.ts -V 400 --two-pass --plan job.plan
refused "a soft target" "" om clip.ts -V 400 --soft-target --plan job.plan
refused "a pipe" "" bash -c 'cat clip.ts 2>/dev/null | timeout 30 "$0" -q - --plan job.plan' "$ogvmill"
cd "$work"
echo "inputs a plan cannot split: refused"

# Other hosts, played by folders of this machine: an ssh that runs the command in the host's
# folder as its home. parallel sends files with rsync, which goes through the same ssh.
if command -v rsync >/dev/null; then
  mkdir hosts
  cat >fake-ssh <<'EOF'
#!/usr/bin/env bash
# fake-ssh [OPTIONS] HOST COMMAND...: runs COMMAND in $HOSTS/HOST, as ssh in the login folder.
while [ $# -gt 0 ]; do
  case $1 in
  -[BbcDEeFIiJLlmOoPpQRSWw]) shift 2 ;;
  -*) shift ;;
  *) break ;;
  esac
done
host=${1#*@}
shift
[ "${1:-}" != -- ] || shift
mkdir -p "$HOSTS/$host"
# sshd sets the login shell, which parallel's remote side runs each job with: without it
# the job never starts and parallel still reports success.
cd "$HOSTS/$host" && HOME=$PWD SHELL=/bin/bash exec bash -c "$*"
EOF
  chmod +x fake-ssh
  export HOSTS=$work/hosts
  mkdir sent shared
  cp clip.mp4 bitrate/job.plan sent/
  cd sent
  timeout 120 parallel --will-cite --ssh "$work/fake-ssh" -S 2/h1,2/h2 --basefile clip.mp4 \
    --basefile job.plan --return job.plan.{}-of-4 --cleanup \
    "$ogvmill" -q clip.mp4 "${bitrate[@]}" --threads 1 --plan job.plan --part {}/4 ::: 1 2 3 4 \
    </dev/null || fail "the parts on other hosts failed"
  left=$(cd "$HOSTS" && find . -name 'clip.mp4' -o -name 'job.plan*')
  [ -z "$left" ] || fail "--cleanup left on the hosts: $left"
  om clip.mp4 "${bitrate[@]}" --plan job.plan --join -o joined.ogv || fail "the join of the sent parts failed"
  same ../bitrate/one.ogv joined.ogv "parts sent to other hosts"
  # A folder every host sees: nothing to send, parallel runs each part there.
  cd ../shared
  cp ../clip.mp4 ../bitrate/job.plan .
  timeout 120 parallel --will-cite --ssh "$work/fake-ssh" -S 2/h1,2/h2 --workdir "$PWD" \
    "$ogvmill" -q clip.mp4 "${bitrate[@]}" --threads 1 --plan job.plan --part {}/4 ::: 1 2 3 4 \
    </dev/null || fail "the parts in a shared folder failed"
  om clip.mp4 "${bitrate[@]}" --plan job.plan --join -o joined.ogv || fail "the join in the shared folder failed"
  same ../bitrate/one.ogv joined.ogv "parts in a shared folder"
  cd "$work"
  echo "parts on other hosts, sent and returned or in a shared folder: joined to the one-machine bytes"
else
  echo "rsync is missing: the --sshlogin form was not run"
fi
# The Kubernetes manifest's steps as its pods would run them (no cluster runs here): each
# container's command by sh in the volume's folder, with the ConfigMap's environment (another
# input and 3 parts) and JOB_COMPLETION_INDEX from 0, the parts at once.
manifest=$here/../../doc/kubernetes/split-job.yaml
if python3 -c 'import yaml' 2>/dev/null; then
  mkdir -p k8s/bin
  ln -s "$ogvmill" k8s/bin/ogvmill
  cp clip.mp4 k8s/
  cd k8s
  timeout 180 python3 - "$manifest" "$ogvmill" <<'EOF' || fail "the Kubernetes manifest's steps failed"
import os, subprocess, sys, yaml

docs = list(yaml.safe_load_all(open(sys.argv[1])))
config = next(d for d in docs if d["kind"] == "ConfigMap")["data"]
jobs = {d["metadata"]["name"]: d for d in docs if d["kind"] == "Job"}
parts = jobs["ogvmill-parts"]["spec"]
if not parts["completions"] == parts["parallelism"] == int(config["PARTS"]):
    sys.exit(f"completions {parts['completions']}, parallelism {parts['parallelism']}, "
             f"PARTS {config['PARTS']}: not all N")
env = dict(os.environ, **dict(config, INPUT="clip.mp4", PARTS="3", OUTPUT="k8s.ogv"))
env["PATH"] = os.path.abspath("bin") + ":" + env["PATH"]


def start(job, index=None):
    c = jobs[job]["spec"]["template"]["spec"]["containers"][0]
    extra = {} if index is None else {"JOB_COMPLETION_INDEX": str(index)}
    return subprocess.Popen(c["command"] + c["args"], env=dict(env, **extra))


for job, pods in (("ogvmill-plan", [None]), ("ogvmill-parts", range(3)), ("ogvmill-join", [None])):
    running = [start(job, i) for i in pods]
    if any([p.wait() for p in running]):
        sys.exit(f"a pod of {job} failed")
one = subprocess.run([sys.argv[2], "-q", "clip.mp4", *config["OPTIONS"].split(), "-o", "one.ogv"])
sys.exit(one.returncode)
EOF
  [ "$(echo talk.plan.*-of-*)" = "talk.plan.1-of-3 talk.plan.2-of-3 talk.plan.3-of-3" ] ||
    fail "the Kubernetes parts are $(echo talk.plan.*-of-*)"
  same one.ogv k8s.ogv "the Kubernetes manifest's steps"
  cd "$work"
  echo "the Kubernetes manifest's steps: joined to the one-machine bytes"
else
  echo "python3 has no yaml module: the Kubernetes manifest's steps were not run"
fi
echo "split over parallel: ok"
