#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# One file over a Slurm cluster of this machine (slurm.sh), as the README and the manual page show
# it: a job writes the plan, a job array encodes one part per task (--part
# SLURM_ARRAY_TASK_ID/SLURM_ARRAY_TASK_COUNT, the task id counting from 1) once the plan is done,
# and a job that waits for the whole array (afterok) joins them. All three are submitted at once;
# the joined file must be the bytes of the conversion run directly, serial numbers aside.
#   split_slurm_test.sh OGVMILL
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
. "$here/slurm.sh"
ogvmill=$(realpath "$1")
[ "$(id -u)" -eq 0 ] || skip "needs root to start slurmd"
need munged slurmctld slurmd sbatch ffmpeg oggz-validate python3

cd "$work"
mkdir logs
make_split_clip 12 clip.mp4
# Bitrate mode, whose parts warm up on the pictures before them, with sound and a seek index.
options=(-V 400 --seek-index)
timeout 60 "$ogvmill" -q clip.mp4 "${options[@]}" -o direct.ogv || fail "the direct conversion failed"

at_exit slurm_stop "$work/cluster"
started=$(date +%s.%N)
slurm_start "$work/cluster" $$ || fail "the cluster did not start"
echo "cluster up in $(python3 -c "import time; print(round(time.time() - $started, 1))") s"

# One script for the three steps, so that they cannot take different options.
cat >split.sh <<EOF
#!/usr/bin/env bash
set -euo pipefail
run=("\$OGVMILL" -q clip.mp4 ${options[*]} --plan job.plan)
case \$1 in
plan) exec "\${run[@]}" ;;
part) exec "\${run[@]}" --threads "\$SLURM_CPUS_PER_TASK" --part "\$SLURM_ARRAY_TASK_ID/\$SLURM_ARRAY_TASK_COUNT" ;;
join) exec "\${run[@]}" --join -o out.ogv ;;
esac
EOF
export OGVMILL=$ogvmill
submit() { timeout 20 sbatch --parsable --chdir="$work" "$@" </dev/null; }
plan=$(submit -o logs/plan.out split.sh plan) || fail "sbatch of the plan failed"
parts=$(submit --dependency=afterok:"$plan" --array=1-3 --cpus-per-task=2 -o 'logs/part_%a.out' \
  split.sh part) || fail "sbatch of the parts failed"
join=$(submit --dependency=afterok:"$parts" -o logs/join.out split.sh join) || fail "sbatch of the join failed"

# Fields of one job as the controller keeps them (jobs stay there MinJobAge seconds after the end).
field() { timeout 10 scontrol -o show job "$1" | tr ' ' '\n' | sed -n "s/^$2=//p" | head -n 1; }
logs() { tail -n 20 logs/* cluster/*.out cluster/*.log 2>/dev/null; }
deadline=$((SECONDS + 60))
for (( ; ; )); do
  left=$(timeout 5 squeue -h -o '%i %T %r' 2>/dev/null) || left="squeue failed"
  [ -z "$left" ] && break
  # A step that failed holds what waits for it for ever: no use waiting.
  if grep -q 'DependencyNeverSatisfied' <<<"$left"; then
    fail "a step failed, what waits for it never runs:"$'\n'"$left"$'\n'"$(logs)"
  fi
  [ "$SECONDS" -lt "$deadline" ] || fail "jobs still queued after 60 s: $left"$'\n'"$(logs)"
  sleep 0.2
done
echo "jobs done in $(python3 -c "import time; print(round(time.time() - $started, 1))") s"

for id in "$plan" "${parts}_1" "${parts}_2" "${parts}_3" "$join"; do
  [ "$(field "$id" JobState)" = COMPLETED ] || fail "job $id: $(field "$id" JobState)"$'\n'"$(logs)"
done
# The parts ran after the plan and the join after every part.
end_of() { date -d "$(field "$1" EndTime)" +%s; }
start_of() { date -d "$(field "$1" StartTime)" +%s; }
for task in 1 2 3; do
  [ "$(start_of "${parts}_$task")" -ge "$(end_of "$plan")" ] &&
    [ "$(start_of "$join")" -ge "$(end_of "${parts}_$task")" ] || fail "part $task ran out of order"
done
[ -s job.plan.1-of-3 ] && [ -s job.plan.2-of-3 ] && [ -s job.plan.3-of-3 ] || fail "parts missing: $(ls)"
check_valid out.ogv
diff=$(python3 "$here/ogg_same.py" direct.ogv out.ogv) || fail "out.ogv is not the direct conversion's bytes: $diff"
echo "slurm: a plan, 3 parts as a job array and the join after them: the direct conversion's bytes"
