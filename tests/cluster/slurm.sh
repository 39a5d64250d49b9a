#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# A one-node Slurm cluster of this machine, on 127.0.0.1, living in one folder: its own munge key
# and munged, a slurm.conf with ports free at start, state, spool, logs and pid files, all under
# DIR. Nothing of the machine's own Slurm or munge set-up is read or changed. Needs root (slurmd
# starts the jobs as their user) and Debian's slurm-wlm and munge (scripts/install-deps).
#   slurm.sh start DIR    starts munged, slurmctld and slurmd and waits until the node takes jobs;
#                         prints the line that points the clients at the cluster
#   slurm.sh stop DIR     cancels what still runs, stops the three daemons and removes DIR
# Sourced, it gives slurm_start DIR [PID] and slurm_stop DIR (which export SLURM_CONF themselves);
# with PID, the cluster is also stopped when that process ends.
# Every wait is bounded; the daemons are stopped by the pids they were started with, never by name.

slurm_log() { echo "slurm.sh: $*" >&2; }

# The programs the cluster needs, or the first one missing.
slurm_missing() {
  local p
  for p in munged slurmctld slurmd sbatch squeue scontrol sinfo scancel python3; do
    command -v "$p" >/dev/null 2>&1 || PATH=$PATH:/usr/sbin:/sbin command -v "$p" >/dev/null 2>&1 ||
      {
        echo "$p"
        return 0
      }
  done
  return 1
}

# Two TCP ports free on 127.0.0.1 now. Another program may take one before slurmctld binds it:
# slurm_start then tries again with others.
slurm_free_ports() {
  python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))'
}

# Waits up to $1 seconds of the clock (however long each try takes) for the command after it to
# succeed.
slurm_wait() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

slurm_write_conf() {
  local dir=$1 ctld_port=$2 node_port=$3
  local cpus mem host
  cpus=$(nproc)
  # Half the memory: slurmd refuses a node that claims more than it has.
  mem=$(awk '/^MemTotal:/ { print int($2 / 1024 / 2) }' /proc/meminfo)
  host=$(hostname -s)
  cat >"$dir/slurm.conf" <<EOF
ClusterName=ogvmill-test
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$dir/munge/munge.socket
CredType=cred/munge
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
JobCompType=jobcomp/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MailProg=/bin/true
# The main scheduler every second rather than every minute: the test's jobs are short.
SchedulerParameters=sched_interval=1
ReturnToService=2
SlurmctldTimeout=30
SlurmdTimeout=30
InactiveLimit=0
MinJobAge=300
KillWait=5
NodeName=ogvmill-node NodeHostname=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=batch Nodes=ogvmill-node Default=YES MaxTime=INFINITE State=UP
EOF
}

# Starts the daemon after the first two arguments in the background, its output to $2, and
# records its pid in DIR/pids ($1).
slurm_spawn() {
  local dir=$1 log=$2
  shift 2
  "$@" </dev/null >>"$log" 2>&1 &
  echo "$! $1" >>"$dir/pids"
}

# The node takes jobs: it is idle (or mixed, or allocated) and the controller answers. A daemon
# that ended (a port taken meanwhile, say) ends the wait at once.
slurm_node_up() {
  local dir=$1 state
  slurm_pids_alive "$dir" || return 2
  state=$(timeout 3 sinfo -h -n ogvmill-node -o %T 2>/dev/null) || return 1
  case $state in idle | mixed | allocated) return 0 ;; *) return 1 ;; esac
}

# Succeeds once the node is up or a daemon has ended, so that slurm_wait stops waiting.
slurm_node_up_or_dead() {
  local status=0
  slurm_node_up "$1" || status=$?
  [ "$status" -ne 1 ]
}

slurm_pids_alive() {
  local pid name
  while read -r pid name; do
    kill -0 "$pid" 2>/dev/null || {
      slurm_log "$name (pid $pid) ended"
      return 1
    }
  done <"$1/pids"
}

slurm_stop_daemons() {
  local dir=$1 pid name pids=()
  [ -f "$dir/pids" ] || return 0
  while read -r pid name; do pids+=("$pid"); done <"$dir/pids"
  # slurmd first, then the controller, then munged, which the other two need to say goodbye.
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || continue
    local t=0
    while kill -0 "${pids[i]}" 2>/dev/null && [ $t -lt 50 ]; do
      sleep 0.1
      t=$((t + 1))
    done
    kill -KILL "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -f "$dir/pids"
}

# Stops the daemons of DIR ($1) once the process $2 is gone without stopping them (killed, say):
# nothing it started outlives it.
slurm_guard() {
  local dir=$1 owner=$2
  while [ -d "$dir" ]; do
    if ! kill -0 "$owner" 2>/dev/null; then
      slurm_log "pid $owner ended without stopping the cluster in $dir: stopping it"
      slurm_stop_daemons "$dir"
      rm -rf "$dir"
      return
    fi
    sleep 1
  done
}

# Starts the cluster in DIR ($1); with a pid ($2), it is stopped when that process ends.
slurm_start() {
  local dir=$1 owner=${2:-} missing
  if missing=$(slurm_missing); then
    slurm_log "$missing is missing; scripts/install-deps installs slurm-wlm and munge"
    return 1
  fi
  [ "$(id -u)" -eq 0 ] || {
    slurm_log "needs root: slurmd runs the jobs as their users"
    return 1
  }
  PATH=$PATH:/usr/sbin:/sbin
  mkdir -p "$dir" && chmod 700 "$dir" || return 1
  dir=$(cd "$dir" && pwd)
  export SLURM_CONF=$dir/slurm.conf

  # munged checks that its key and folders are root's and not open to others.
  mkdir -p "$dir/munge" "$dir/state" "$dir/spool" && chmod 700 "$dir/munge" || return 1
  dd if=/dev/urandom of="$dir/munge/munge.key" bs=1 count=1024 status=none || return 1
  chmod 400 "$dir/munge/munge.key"
  : >"$dir/pids"
  [ -z "$owner" ] || slurm_guard "$dir" "$owner" </dev/null >/dev/null 2>&1 &
  slurm_spawn "$dir" "$dir/munged.out" munged -F --force \
    --socket="$dir/munge/munge.socket" --key-file="$dir/munge/munge.key" \
    --pid-file="$dir/munge/munged.pid" --log-file="$dir/munge/munged.log" \
    --seed-file="$dir/munge/munged.seed"
  if ! slurm_wait 10 test -S "$dir/munge/munge.socket"; then
    slurm_log "munged did not open its socket; its log:"
    cat "$dir/munged.out" "$dir/munge/munged.log" >&2 2>/dev/null
    slurm_stop_daemons "$dir"
    return 1
  fi

  local try ports
  for try in 1 2 3; do
    ports=$(slurm_free_ports) || return 1
    # shellcheck disable=SC2086
    slurm_write_conf "$dir" $ports
    slurm_spawn "$dir" "$dir/slurmctld.out" slurmctld -D -c -i -f "$SLURM_CONF"
    slurm_spawn "$dir" "$dir/slurmd.out" slurmd -D -N ogvmill-node -f "$SLURM_CONF"
    if slurm_wait 15 slurm_node_up_or_dead "$dir" && slurm_pids_alive "$dir"; then
      slurm_log "up on 127.0.0.1 ports $ports in $dir"
      return 0
    fi
    slurm_log "attempt $try: the node did not come up on ports $ports"
    tail -n 5 "$dir"/slurmctld.out "$dir"/slurmd.out "$dir"/slurmctld.log "$dir"/slurmd.log >&2 2>/dev/null
    # Keep munged (the first line), stop the Slurm daemons and try other ports.
    local first
    first=$(head -n 1 "$dir/pids")
    tail -n +2 "$dir/pids" >"$dir/pids.slurm"
    mv "$dir/pids.slurm" "$dir/pids"
    slurm_stop_daemons "$dir"
    echo "$first" >"$dir/pids"
    rm -rf "$dir/state" "$dir/spool" && mkdir -p "$dir/state" "$dir/spool"
  done
  slurm_stop_daemons "$dir"
  return 1
}

# No job is left, or the controller no longer answers.
slurm_queue_empty() { [ -z "$(timeout 3 squeue -h -o %i 2>/dev/null)" ]; }

slurm_stop() {
  local dir=$1
  [ -d "$dir" ] || return 0
  export SLURM_CONF=$dir/slurm.conf
  PATH=$PATH:/usr/sbin:/sbin
  if [ -f "$dir/pids" ] && [ -f "$SLURM_CONF" ]; then
    # Jobs still running end with their steps before slurmd goes.
    timeout 10 scancel --full --quiet --user=root 2>/dev/null || true
    slurm_wait 10 slurm_queue_empty || true
  fi
  slurm_stop_daemons "$dir"
  rm -rf "$dir"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -uo pipefail
  case ${1:-} in
  start)
    [ -n "${2:-}" ] || exit 2
    slurm_start "$2" || exit 1
    echo "export SLURM_CONF=$SLURM_CONF"
    ;;
  stop)
    [ -n "${2:-}" ] || exit 2
    slurm_stop "$2"
    ;;
  *)
    sed -n '3,11s/^# \{0,1\}//p' "$0" >&2
    exit 2
    ;;
  esac
fi
