#!/usr/bin/env bash
# Demo: builds the library and its example programs, starts a private knxd
# on loopback and shows groupwatch, groupwrite and groupread working through
# it. Ends by itself in about half a minute and leaves no process behind.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
# A build directory of its own with the library and the three programs only:
# the tests and benchmarks are not run here.
build=build-demo
cmake -S . -B "$build" -G Ninja -DVARNEL_TESTS=OFF -DVARNEL_BENCH=OFF -DVARNEL_EXAMPLES=ON
cmake --build "$build"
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

# The library's options for one program: this knxd, two free local ports.
options() {
  echo "-r 127.0.0.1 -p $port -l 127.0.0.1 -c $(free_udp_port) -d $(free_udp_port)"
}

start_knxd "$work"
echo "== knxd serves KNXnet/IP tunnelling on 127.0.0.1:$port (pid ${pids[0]})"

# Shows every telegram on knxd's bus.
knxtool groupsocketlisten "local:$socket" >"$work/bus.out" 2>&1 &
pids+=($!)

# shellcheck disable=SC2046 # the options are words
"$build"/examples/groupwatch $(options) >"$work/groupwatch.out" 2>&1 &
watch_pid=$!
pids+=("$watch_pid")
wait_until "grep -qs 'conneted to' '$work/groupwatch.out'" 10
echo "== groupwatch listens to 0/0/5 (pid $watch_pid)"

# groupwatch listens two seconds after its first line.
sleep 3
for value in 48 49 41; do
  echo "== knxtool groupwrite 0/0/5 $value"
  knxtool groupwrite "local:$socket" 0/0/5 "$value" >/dev/null
  sleep 1
done

echo "== groupwrite: writes on to 0/0/1"
# shellcheck disable=SC2046
"$build"/examples/groupwrite $(options) >"$work/groupwrite.out" 2>&1 && write_status=0 || write_status=$?
echo "== groupread: reads 0/0/1 (nobody answers on the dummy bus)"
# shellcheck disable=SC2046
"$build"/examples/groupread $(options) >"$work/groupread.out" 2>&1 && read_status=0 || read_status=$?

wait_until "! kill -0 $watch_pid 2>/dev/null" 30
watch_status=0
wait "$watch_pid" || watch_status=$?

for program in groupwatch groupwrite groupread; do
  echo
  echo "---- $program printed:"
  cat "$work/$program.out"
done
echo
echo "---- the bus carried:"
cat "$work/bus.out"
echo
echo "exit statuses: groupwatch $watch_status, groupwrite $write_status, groupread $read_status"

if [ "$watch_status$write_status$read_status" = 000 ] &&
  grep -qx 'listened to A' "$work/groupwatch.out" &&
  grep -q 'to 0/0/1: 01' "$work/bus.out"; then
  echo "demo: passed"
else
  echo "demo: FAILED" >&2
  exit 1
fi
