#!/usr/bin/env bash
# Installs the library into a temporary prefix, checks that it installed the
# six public headers and nothing else of the source, runs an installed example
# program from there, and builds a consumer project against it, once through
# find_package and once through pkg-config; both reach the headers as
# <varnel/connection.hpp> only.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

# The headers a client includes and those they include: these and no others.
public="varnel/config.hpp varnel/connection.hpp varnel/data_point.hpp varnel/dpt.hpp varnel/group.hpp varnel/handle.hpp"
installed=$(find "$prefix/include" ! -type d -printf '%P\n' | sort | xargs)
if [ "$installed" != "$public" ]; then
  echo "package test: $prefix/include holds: $installed; expected only: $public" >&2
  exit 1
fi

# The library exports its interface only: the engine's and the parser's symbols stay inside.
library=$(find "$prefix" -name libvarnel.so | head -n 1)
exported=$(nm -DC --defined-only "$library")
if grep -m 3 -E 'knx::(connection_private|parser)\b' <<<"$exported" >&2; then
  echo "package test: $library exports symbols of the engine or the parser (above)" >&2
  exit 1
fi

# An installed program finds its library through its RUNPATH, with no help from
# the environment; -h prints the options and exits 0 without connecting.
help=$(env -u LD_LIBRARY_PATH "$prefix/bin/groupwatch" -h) ||
  { echo "package test: $prefix/bin/groupwatch -h failed" >&2; exit 1; }
grep -q -- '--local_host' <<<"$help" ||
  { echo "package test: $prefix/bin/groupwatch -h printed no options" >&2; exit 1; }

# The README's example is tests/package/example.cpp, word for word.
if ! awk '/^```cpp$/ { inside = 1; next } /^```$/ { inside = 0 } inside' README.md |
  diff -u - tests/package/example.cpp >&2; then
  echo "package test: the README's example and tests/package/example.cpp differ" >&2
  exit 1
fi

# A consumer that includes or calls what the package lacks fails here, its log shown.
if ! { cmake -S tests/package -B "$prefix/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" &&
  cmake --build "$prefix/consumer"; } >"$prefix/consumer.log" 2>&1; then
  cat "$prefix/consumer.log" >&2
  echo "package test: the consumer project does not build against the installed package" >&2
  exit 1
fi
LD_LIBRARY_PATH="$prefix/lib" "$prefix/consumer/consumer"
# Run with -h only: otherwise it connects to the default gateway.
LD_LIBRARY_PATH="$prefix/lib" "$prefix/consumer/example" -h >/dev/null

libdir=$(find "$prefix" -name varnel.pc -printf '%h\n' | head -n 1)
cflags=$(PKG_CONFIG_PATH="$libdir" pkg-config --cflags varnel)
libs=$(PKG_CONFIG_PATH="$libdir" pkg-config --libs varnel)
# shellcheck disable=SC2086 # the flags are words
if g++ -std=c++17 -fsyntax-only -x c++ - $cflags <<<'#include <connection.hpp>' 2>/dev/null; then
  echo "package test: pkg-config's flags ($cflags) reach <connection.hpp> without varnel/" >&2
  exit 1
fi
# shellcheck disable=SC2086
g++ -std=c++17 tests/package/consumer.cpp -o "$prefix/consumer-pc" $cflags $libs
LD_LIBRARY_PATH="$prefix/lib:$libdir/.." "$prefix/consumer-pc"
# The parts' options, configured from the source tree with GoogleTest and
# Google Benchmark hidden: ON stops the configuration, AUTO (a plain build)
# needs neither and leaves each part out with one line.
# parts_check OUTCOME OPTIONS LINE...: OUTCOME is "fails" or "succeeds";
# OPTIONS are words; every LINE must be printed.
parts_check() {
  local outcome=$1 options=$2 dir status=0 line
  shift 2
  dir=$(mktemp -d -p "$prefix")
  # shellcheck disable=SC2086 # the options are words
  cmake -S . -B "$dir" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DVARNEL_EXAMPLES=OFF $options >"$dir/configure.log" 2>&1 || status=$?
  local ended=succeeds
  [ "$status" -eq 0 ] || ended=fails
  for line in "$@"; do
    if [ "$ended" != "$outcome" ] || ! grep -qF -- "$line" "$dir/configure.log"; then
      cat "$dir/configure.log" >&2
      echo "package test: configuring with '${options:-the defaults}' and the packages hidden $ended" \
        "(status $status); expected: $outcome, printing: $line" >&2
      exit 1
    fi
  done
}
parts_check fails "-DVARNEL_TESTS=ON -DVARNEL_BENCH=OFF" \
  "VARNEL_TESTS is ON and requires GoogleTest, which was not found"
parts_check fails "-DVARNEL_TESTS=OFF -DVARNEL_BENCH=ON" \
  "VARNEL_BENCH is ON and requires Google Benchmark, which was not found"
parts_check succeeds "" \
  "-- VARNEL_TESTS: GoogleTest not found, so the tests are left out (-DVARNEL_TESTS=ON requires it)" \
  "-- VARNEL_BENCH: Google Benchmark not found, so the benchmarks are left out (-DVARNEL_BENCH=ON requires it)"

echo "package test: passed"
