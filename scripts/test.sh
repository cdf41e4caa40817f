#!/usr/bin/env bash
# Installs what is missing, builds warning-free, runs the whole ctest suite and
# the package test. --full adds what CI runs besides: the format check, the
# suite under the sanitizers, the fuzz targets, the example programs under
# valgrind, and the knxd tests once more as a default container runs them.
# JOBS=N caps the parallel jobs of every stage (default: the machine's cores).
#   [JOBS=N] bash scripts/test.sh [--full]
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  "") full=0 ;;
  --full) full=1 ;;
  *) echo "usage: $0 [--full]" >&2; exit 2 ;;
esac
started=$SECONDS

if [ "$full" = 1 ]; then bash scripts/deps.sh --full; else bash scripts/deps.sh; fi

export JOBS=${JOBS:-$(nproc)}
build=${BUILD_DIR:-build}

# Every part explicitly ON: a missing package then fails the build rather than leave its part out.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_WERROR=ON \
  -DVARNEL_TESTS=ON -DVARNEL_EXAMPLES=ON -DVARNEL_BENCH=ON
cmake --build "$build" -j "$JOBS"
ctest --test-dir "$build" --no-tests=error --output-on-failure -j "$JOBS"

# The installed package must serve a separate consumer project.
bash scripts/package-test.sh "$build"

if [ "$full" = 1 ]; then
  # The sources as clang-format-14 writes them.
  bash scripts/format-check.sh

  # Reliability: the whole suite under ASan+UBSan and under TSan, a bounded
  # fuzz run of every input surface, the example programs under valgrind
  # against knxd.
  bash scripts/sanitize.sh
  bash scripts/fuzz.sh
  bash scripts/valgrind-examples.sh "$build"

  # The knxd tests once more as a default container runs them, where no
  # network namespace can be made and knxd runs on the host's loopback. None
  # of them may skip there but the capture, which needs rights a container
  # may lack, and the bare-word check, which runs only where nothing can
  # leave loopback.
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  bash scripts/container.sh ctest --test-dir "$build" --no-tests=error -R '^(e2e|reliability)' --output-on-failure \
    -j "$JOBS" | tee "$log"
  if grep -E '\*\*\*(Skipped|Not Run)' "$log" | grep -v -e ' e2e_captured\.' -e ' e2e_examples\.a_bare_word_'; then
    echo "test: knxd tests skipped where no namespace can be made" >&2
    exit 1
  fi
fi

elapsed=$((SECONDS - started))
echo "test${1:+ $1}: passed in $((elapsed / 60)) min $((elapsed % 60)) s"
