#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Many files with GNU parallel, as the README and the manual page show it: a batch with one bad
# input converts the others, the job log records the bad one with status 1, and --resume-failed
# runs that one again and nothing else.
#   batch_test.sh OGVMILL
. "$(dirname "$0")/common.sh"
ogvmill=$(realpath "$1")
need parallel ffmpeg oggz-validate

# parallel asks once whether it will be cited, on the terminal: a home of its own says it will.
export HOME=$work/home
mkdir -p "$HOME/.parallel"
touch "$HOME/.parallel/will-cite"

cd "$work"
mkdir in out
make_clip testsrc2 1 in/a.mp4
make_clip smptebars 1 in/b.mp4
make_clip rgbtestsrc 2 in/d.mp4
echo "not a video" >in/c.mp4
ls in/*.mp4 >batch.txt

batch() {
  timeout 60 parallel --will-cite -j 2 --joblog batch.log "$@" \
    "$ogvmill" -q --threads 2 {} -o out/{/.}.ogv :::: batch.txt </dev/null
}
# Exit status and input of each job in the log (columns Seq ... Exitval Signal Command).
statuses() { awk -F'\t' 'NR > 1 { n = split($9, w, " "); print $7, w[n - 2] }' batch.log | sort -k2; }
stamp() { stat -c '%i %.9Y' "$@"; }

status=0
batch || status=$?
# parallel's status is the number of jobs that failed.
[ "$status" -eq 1 ] || fail "the first run's status is $status, want 1 (one job failed)"
want=$'0 in/a.mp4\n0 in/b.mp4\n1 in/c.mp4\n0 in/d.mp4'
[ "$(statuses)" = "$want" ] || fail "job log after the first run:"$'\n'"$(statuses)"
for f in a b d; do check_valid "out/$f.ogv"; done
[ ! -e out/c.ogv ] || fail "the bad input left out/c.ogv"
before=$(stamp out/a.ogv out/b.ogv out/d.ogv)

# Still bad: only it runs again, and fails again.
status=0
batch --resume-failed || status=$?
[ "$status" -eq 1 ] || fail "the second run's status is $status, want 1"
[ "$(awk 'NR > 1' batch.log | wc -l)" -eq 5 ] || fail "the second run did not run one job:"$'\n'"$(cat batch.log)"
[ "$(tail -n 1 batch.log | cut -f7)" = 1 ] && tail -n 1 batch.log | grep -q 'in/c\.mp4' ||
  fail "the second run's job is not c.mp4 failing:"$'\n'"$(tail -n 1 batch.log)"

# Mended: it converts, the others are left alone, and a third run has nothing to do.
make_clip yuvtestsrc 1 in/c.mp4
batch --resume-failed || fail "the run after the mend failed:"$'\n'"$(cat batch.log)"
[ "$(awk 'NR > 1' batch.log | wc -l)" -eq 6 ] || fail "the mended run did not run one job"
[ "$(tail -n 1 batch.log | cut -f7)" = 0 ] && tail -n 1 batch.log | grep -q 'in/c\.mp4' ||
  fail "the mended run's job is not c.mp4 converting:"$'\n'"$(tail -n 1 batch.log)"
check_valid out/c.ogv
[ "$(stamp out/a.ogv out/b.ogv out/d.ogv)" = "$before" ] || fail "a converted file was written again"
batch --resume-failed || fail "the third run failed"
[ "$(awk 'NR > 1' batch.log | wc -l)" -eq 6 ] || fail "the third run ran jobs:"$'\n'"$(cat batch.log)"
echo "batch: 4 inputs, 1 bad, resumed twice: ok"
