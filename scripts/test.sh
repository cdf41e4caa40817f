#!/usr/bin/env bash
# Installs what is missing, builds warning-free, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

jobs=$(nproc)
build=${BUILD_DIR:-build}

# Every part explicitly ON: a missing package then fails the build rather than leave its part out.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_WERROR=ON \
  -DVARNEL_TESTS=ON -DVARNEL_EXAMPLES=ON -DVARNEL_BENCH=ON
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --no-tests=error --output-on-failure -j "$jobs"

# The installed package must serve a separate consumer project.
bash scripts/package-test.sh "$build"

# Reliability: the whole suite under ASan+UBSan and under TSan, a bounded fuzz
# run of every input surface, and the example programs under valgrind against
# knxd. VARNEL_QUICK=1 skips these for a fast local round.
if [ "${VARNEL_QUICK:-0}" != 1 ]; then
  bash scripts/sanitize.sh
  bash scripts/fuzz.sh
  bash scripts/valgrind-examples.sh "$build"
fi
