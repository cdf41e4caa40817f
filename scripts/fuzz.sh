#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each for a
# bounded time (FUZZ_SECONDS, default 60) from its committed seed corpus.
# Fails on any crash, sanitizer report, leak, time-out or broken invariant.
# JOBS=N caps the build jobs (the machine's cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=(parse_fuzz text_fuzz dpt_fuzz)

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_FUZZ=ON \
  -DVARNEL_TESTS=OFF -DVARNEL_EXAMPLES=OFF -DVARNEL_BENCH=OFF -DVARNEL_WERROR=ON >/dev/null
cmake --build "$build" --target varnel_fuzz -j "${JOBS:-$(nproc)}"

source scripts/processes.sh
work=$(mktemp -d)
pids=()
cleanup() {
  stop_pids "${pids[@]}"
  rm -rf "$work"
}
trap cleanup EXIT

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The seeds alone first, through the replay build: quick and deterministic.
for target in "${targets[@]}"; do
  "$build/fuzz/${target}_replay" "fuzz/corpus/$target" 2>/dev/null
done

# The targets run side by side; each keeps what it finds in a scratch corpus,
# and a crashing input is written beside its log for replay.
mkdir -p "$build/fuzz-findings"
for target in "${targets[@]}"; do
  mkdir -p "$work/$target"
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-findings/$target-" "$work/$target" "fuzz/corpus/$target" \
    >"$work/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$target.log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz $target: $runs inputs in ${seconds} s, no fault"
  else
    failed=1
    echo "fuzz $target: FAILED" >&2
    tail -n 60 "$work/$target.log" >&2
    cp "$work/$target.log" "$build/fuzz-findings/$target.log"
  fi
done
pids=()
[ "$failed" -eq 0 ] || { echo "fuzz: failed (inputs in $build/fuzz-findings)" >&2; exit 1; }
echo "fuzz: passed"
