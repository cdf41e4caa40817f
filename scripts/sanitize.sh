#!/usr/bin/env bash
# Builds the whole project under AddressSanitizer with UndefinedBehaviorSanitizer,
# then under ThreadSanitizer, and runs every test in each; any report fails.
# Usage: [JOBS=N] scripts/sanitize.sh [address|thread]   (both when no argument;
# JOBS caps the build jobs, the machine's cores by default)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
# Sanitized tests are slow and some are timing-bound: keep parallelism modest
# so that a two-core machine does not starve their deadlines.
test_jobs=$(( jobs > 4 ? jobs / 2 : 2 ))
werror=${VARNEL_SANITIZE_WERROR:-ON}

run_build() {
  local build=$1 sanitize=$2 flags=${3:-}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" \
    -DVARNEL_WERROR="$werror" -DVARNEL_SANITIZE="$sanitize" -DVARNEL_TESTS=ON -DVARNEL_EXAMPLES=ON -DVARNEL_BENCH=OFF \
    >/dev/null
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" --no-tests=error --output-on-failure -j "$test_jobs"
}

suppressions=$PWD/scripts/tsan.supp

address() {
  # halt_on_error with -fno-sanitize-recover=all: the first report fails the test.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_build build-asan address,undefined
}

thread() {
  # gcc warns (-Wtsan) that ThreadSanitizer does not model the fences in
  # Asio's handler completion; the scheduler's own mutex orders handlers, so
  # only that warning is silenced and every other one stays an error.
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions" \
    run_build build-tsan thread -Wno-tsan
}

case "${1:-both}" in
  address) address ;;
  thread) thread ;;
  both) address; thread ;;
  *) echo "usage: $0 [address|thread]" >&2; exit 2 ;;
esac
echo "sanitize: passed"
