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

work=$(mktemp -d)
knxd_pid=
cleanup() {
  if [ -n "$knxd_pid" ]; then
    kill "$knxd_pid" 2>/dev/null || true
    wait "$knxd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

udp_port_taken() { ss -H -uln "sport = :$1" | grep -q .; }

# A port that nothing holds now, in a range away from the default 3671-3673.
free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$(( 20000 + RANDOM % 30000 ))
    if ! udp_port_taken "$port" && ! grep -qx "$port" "$work/ports" 2>/dev/null; then
      echo "$port" >>"$work/ports"
      echo "$port"
      return 0
    fi
  done
  echo "valgrind: no free UDP port" >&2
  return 1
}

knxd_port=$(free_port)
knxd -e 0.0.1 -E 0.0.2:8 -u "$work/knxd.sock" -I lo -T -S224.0.23.12:"$knxd_port" -b dummy: \
  </dev/null >"$work/knxd.out" 2>&1 &
knxd_pid=$!
for _ in $(seq 1 100); do
  if [ -S "$work/knxd.sock" ] && udp_port_taken "$knxd_port"; then break; fi
  kill -0 "$knxd_pid" 2>/dev/null || { cat "$work/knxd.out" >&2; echo "valgrind: knxd ended" >&2; exit 1; }
  sleep 0.1
done
[ -S "$work/knxd.sock" ] || { cat "$work/knxd.out" >&2; echo "valgrind: knxd did not come up" >&2; exit 1; }

# The programs run side by side, each on its own local ports.
pids=()
programs=(groupwatch groupwrite groupread)
for program in "${programs[@]}"; do
  valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --show-leak-kinds=definite,indirect --log-file="$work/$program.valgrind" \
    "$build/examples/$program" -r 127.0.0.1 -p "$knxd_port" -l 127.0.0.1 \
    -c "$(free_port)" -d "$(free_port)" </dev/null >"$work/$program.out" 2>&1 &
  pids+=($!)
done

# groupwatch listens to 0/0/5 from about 2 s on: give it a value to print.
# Valgrind slows the start, so the writes repeat over its 20 s window.
for _ in $(seq 1 8); do
  sleep 2
  knxtool groupwrite "local:$work/knxd.sock" 0/0/5 41 >/dev/null 2>&1 || true
done

failed=0
for i in "${!programs[@]}"; do
  program=${programs[$i]}
  if wait "${pids[$i]}"; then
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
