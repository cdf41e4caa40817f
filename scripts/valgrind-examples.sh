#!/usr/bin/env bash
# Runs each example program under valgrind memcheck against a private knxd on
# a free loopback port; any memory error or definite or indirect leak fails.
# Usage: scripts/valgrind-examples.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

for program in groupwatch groupwrite groupread; do
  [ -x "$build/examples/$program" ] || { echo "valgrind: $build/examples/$program not built" >&2; exit 1; }
done
source scripts/isolate.sh

source scripts/processes.sh
work=$(mktemp -d)
pids=()
cleanup() {
  stop_pids "${pids[@]}"
  rm -rf "$work"
}
trap cleanup EXIT

source scripts/knxd-local.sh
start_knxd "$work"

# The programs run side by side, each on its own local ports.
runs=()
programs=(groupwatch groupwrite groupread)
for program in "${programs[@]}"; do
  valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --show-leak-kinds=definite,indirect --log-file="$work/$program.valgrind" \
    "$build/examples/$program" -r 127.0.0.1 -p "$port" -l 127.0.0.1 \
    -c "$(free_udp_port)" -d "$(free_udp_port)" </dev/null >"$work/$program.out" 2>&1 &
  runs+=($!)
done

# groupwatch listens to 0/0/5 from about 2 s on: give it a value to print.
# Valgrind slows the start, so the writes repeat over its 20 s window.
for _ in $(seq 1 8); do
  sleep 2
  knxtool groupwrite "local:$socket" 0/0/5 41 >/dev/null 2>&1 || true
done

failed=0
for i in "${!programs[@]}"; do
  program=${programs[$i]}
  if wait "${runs[$i]}"; then
    echo "valgrind $program: no error, no leak"
  else
    failed=1
    echo "valgrind $program: FAILED" >&2
    cat "$work/$program.valgrind" >&2
    tail -n 20 "$work/$program.out" >&2
  fi
done
if ! grep -q "^listened to A$" "$work/groupwatch.out"; then
  failed=1
  echo "valgrind groupwatch: no value received" >&2
  tail -n 20 "$work/groupwatch.out" >&2
fi
[ "$failed" -eq 0 ] || exit 1
echo "valgrind examples: passed"
