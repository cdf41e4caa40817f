#!/usr/bin/env bash
# Times 1000 writes in a row through a private knxd on loopback with
# bench/knxd_writes, and counts on knxd's bus that all 1000 arrived.
#
#   bash scripts/bench-knxd.sh              builds build-bench (as bench.sh does) and runs its program
#   bash scripts/bench-knxd.sh DIR...       runs DIR/bench/knxd_writes of each build directory in turn
#
# ROUNDS=N runs the whole list N times (default 1), so that builds compared
# with each other take turns. Each run gets a knxd of its own; the 1-minute
# load average is printed with each figure. Exits non-zero when a run fails or
# the bus missed a write.
set -euo pipefail

# Build directories as absolute paths, before the move to the top directory.
dirs=()
for dir in "$@"; do
  if [ ! -d "$dir" ]; then
    echo "bench-knxd: no build directory $dir" >&2
    exit 1
  fi
  dirs+=("$(cd "$dir" && pwd)")
done
cd "$(dirname "$0")/.."

if [ ${#dirs[@]} -eq 0 ]; then
  build=${BUILD_DIR:-build-bench}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEL_WERROR=ON -DVARNEL_BENCH=ON >/dev/null
  cmake --build "$build" -j "$(nproc)" --target knxd_writes >/dev/null
  dirs=("$PWD/$build")
fi
for dir in "${dirs[@]}"; do
  if [ ! -x "$dir/bench/knxd_writes" ]; then
    echo "bench-knxd: $dir/bench/knxd_writes is not built" >&2
    exit 1
  fi
done
source scripts/isolate.sh "${dirs[@]}"

source scripts/processes.sh
work=$(mktemp -d)
pids=()
# Stops the processes started here and forgets them.
stop_all() {
  stop_pids "${pids[@]}"
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT

source scripts/knxd-local.sh

# Lines of the bus's listener that carry a telegram to $1.
on_the_bus() {
  grep -c " to $1:" "$run/bus.out" || true
}

# One run of $1/bench/knxd_writes against a fresh knxd.
run_once() {
  local dir=$1 port socket status=0
  run=$(mktemp -d -p "$work")
  start_knxd "$run"

  # The listener prints nothing once it is ready: probe until it hears one.
  knxtool groupsocketlisten "local:$socket" >"$run/bus.out" 2>&1 &
  pids+=($!)
  wait_until "knxtool groupswrite 'local:$socket' 0/7/255 1 >/dev/null && sleep 0.2 && [ \"\$(on_the_bus 0/7/255)\" -gt 0 ]" 10

  local load
  load=$(cut -d' ' -f1 /proc/loadavg)
  "$dir/bench/knxd_writes" -r 127.0.0.1 -p "$port" -l 127.0.0.1 -c "$(free_udp_port)" -d "$(free_udp_port)" \
    >"$run/writes.out" 2>&1 || status=$?
  # Up to 10 s for the listener to print the last of them.
  wait_until "[ \"\$(on_the_bus 0/7/1)\" -ge 1000 ]" 10 2>/dev/null || true
  local reached
  reached=$(on_the_bus 0/7/1)
  stop_all

  echo "$dir: $(tr '\n' ' ' <"$run/writes.out")(load $load); on knxd's bus: $reached of 1000"
  if [ "$status" -ne 0 ] || [ "$reached" -ne 1000 ]; then
    echo "bench-knxd: FAILED (exit status $status); knxd printed:" >&2
    cat "$run/knxd.out" >&2
    failed=1
  fi
}

failed=0
for _ in $(seq "${ROUNDS:-1}"); do
  for dir in "${dirs[@]}"; do
    run_once "$dir"
  done
done
exit "$failed"
