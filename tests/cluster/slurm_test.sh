#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Many files on a Slurm cluster of this machine (slurm.sh): a job array converts one input per
# task, chosen by SLURM_ARRAY_TASK_ID, and a job that waits for all of them (afterok) checks the
# outputs and lists them. The outputs must be the bytes of the same conversions run directly,
# serial numbers aside. A task whose input is bad fails with ogvmill's status 1, and the job that
# waits for it never runs.
#   slurm_test.sh OGVMILL
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
. "$here/slurm.sh"
ogvmill=$(realpath "$1")
[ "$(id -u)" -eq 0 ] || skip "needs root to start slurmd"
need munged slurmctld slurmd sbatch ffmpeg oggz-validate python3

cd "$work"
mkdir in out direct logs
make_clip testsrc2 1 in/a.mp4
make_clip smptebars 2 in/b.mp4
make_clip yuvtestsrc 1 in/c.mp4
echo "not a video" >in/bad.mp4
printf '%s\n' in/a.mp4 in/b.mp4 in/c.mp4 >batch.txt
echo in/bad.mp4 >bad.txt

at_exit slurm_stop "$work/cluster"
started=$(date +%s.%N)
slurm_start "$work/cluster" $$ || fail "the cluster did not start"
echo "cluster up in $(python3 -c "import time; print(round(time.time() - $started, 1))") s"

# One task per line of the list; the task's processors are ogvmill's threads.
cat >convert.sh <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
in=$(sed -n "${SLURM_ARRAY_TASK_ID}p" "$1")
name=${in##*/}
exec "$OGVMILL" -q --threads "$SLURM_CPUS_PER_TASK" "$in" -o "out/${name%.*}.ogv"
EOF
cat >check.sh <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
for f in out/*.ogv; do oggz-validate "$f"; done
ls out >outputs.txt
EOF
export OGVMILL=$ogvmill
submit() { timeout 20 sbatch --parsable --chdir="$work" "$@" </dev/null; }
array=$(submit --array=1-3 --cpus-per-task=2 -o 'logs/convert_%a.out' convert.sh batch.txt) ||
  fail "sbatch of the array failed"
check=$(submit --dependency=afterok:"$array" -o logs/check.out check.sh) || fail "sbatch of the check failed"
bad=$(submit --array=1 --cpus-per-task=1 -o 'logs/bad_%a.out' convert.sh bad.txt) || fail "sbatch of the bad task failed"
never=$(submit --dependency=afterok:"$bad" -o logs/never.out check.sh) || fail "sbatch of the job after the bad task failed"

# Fields of one job as the controller keeps them (jobs stay there MinJobAge seconds after the end).
field() { timeout 10 scontrol -o show job "$1" | tr ' ' '\n' | sed -n "s/^$2=//p" | head -n 1; }
logs() { tail -n 20 logs/* cluster/*.out cluster/*.log 2>/dev/null; }
# Everything ends, but what waits for a task that failed (the job after the bad task), for ever.
deadline=$((SECONDS + 60))
for (( ; ; )); do
  left=$(timeout 5 squeue -h -o '%i %T %r' 2>/dev/null) || left="squeue failed"
  left=$(grep -v ' PENDING DependencyNeverSatisfied$' <<<"$left" || true)
  [ -z "$left" ] && break
  [ "$SECONDS" -lt "$deadline" ] || fail "jobs still queued after 60 s: $left"$'\n'"$(logs)"
  sleep 0.2
done
echo "jobs done in $(python3 -c "import time; print(round(time.time() - $started, 1))") s"

for task in 1 2 3; do
  id=${array}_$task
  [ "$(field "$id" JobState)" = COMPLETED ] || fail "task $id: $(field "$id" JobState)"$'\n'"$(logs)"
done
[ "$(field "$check" JobState)" = COMPLETED ] || fail "the check job: $(field "$check" JobState)"$'\n'"$(logs)"
[ "$(cat outputs.txt)" = $'a.ogv\nb.ogv\nc.ogv' ] || fail "the check job listed: $(cat outputs.txt)"
# ogvmill's status is the task's exit code, and afterok holds back what depends on it.
[ "$(field "${bad}_1" JobState)" = FAILED ] && [ "$(field "${bad}_1" ExitCode)" = 1:0 ] ||
  fail "the bad task: $(field "${bad}_1" JobState) $(field "${bad}_1" ExitCode)"
grep -q 'in/bad.mp4' logs/bad_1.out || fail "the bad task's log does not name its input: $(cat logs/bad_1.out)"
[ ! -e out/bad.ogv ] || fail "the bad task left out/bad.ogv"
[ "$(field "$never" Reason)" = DependencyNeverSatisfied ] && [ ! -e logs/never.out ] ||
  fail "the job after the bad task: $(field "$never" JobState) $(field "$never" Reason)"

for f in a b c; do
  check_valid "out/$f.ogv"
  timeout 30 "$ogvmill" -q "in/$f.mp4" -o "direct/$f.ogv" || fail "the direct conversion of $f failed"
  diff=$(python3 "$here/ogg_same.py" "direct/$f.ogv" "out/$f.ogv") ||
    fail "out/$f.ogv is not the direct conversion's bytes: $diff"
done
echo "slurm: 3 tasks and a check job, a failing task held its dependant back: ok"
