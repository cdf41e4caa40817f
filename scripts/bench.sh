#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them all, each printing its figures
# and then its targets. Extra arguments go to every benchmark program, e.g.
# --benchmark_filter=dpt_9 or --benchmark_repetitions=5.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build-bench}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEL_WERROR=ON -DVARNEL_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

for program in codec_bench parser_bench loopback_bench; do
  echo
  echo "== $program"
  "$build/bench/$program" "$@"
done
