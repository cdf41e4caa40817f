#!/usr/bin/env bash
# Runs the whole built suite RUNS times in a row (default 3) beside as many
# busy loops as the machine has cores (BUSY=N for another count), so that
# every test meets scheduler delays; stops at the first failing run. The busy
# loops are ended by their process ids on any exit.
#   [BUSY=N] bash scripts/loaded-suite.sh [RUNS] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-3}
build=${2:-build}
cores=$(nproc)
loops=${BUSY:-$cores}

source scripts/processes.sh
busy=()
trap 'stop_pids "${busy[@]}"' EXIT
for _ in $(seq "$loops"); do
  bash -c 'while :; do :; done' &
  busy+=("$!")
done

sleep 30 # the one-minute load average climbs towards the busy loops' count
for run in $(seq "$runs"); do
  echo "run $run of $runs: load $(cut -d' ' -f1-3 /proc/loadavg) with $loops busy loops on $cores cores"
  ctest --test-dir "$build" -j "$cores" --no-tests=error --output-on-failure
  echo "run $run of $runs passed; load $(cut -d' ' -f1-3 /proc/loadavg)"
done
