#!/usr/bin/env bash
# Installs the library into a temporary prefix, runs an installed example
# program from there, and builds a consumer project against it, once through
# find_package and once through pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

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

cmake -S tests/package -B "$prefix/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/consumer" >/dev/null
LD_LIBRARY_PATH="$prefix/lib" "$prefix/consumer/consumer"
# Run with -h only: otherwise it connects to the default gateway.
LD_LIBRARY_PATH="$prefix/lib" "$prefix/consumer/example" -h >/dev/null

libdir=$(find "$prefix" -name varnel.pc -printf '%h\n' | head -n 1)
PKG_CONFIG_PATH="$libdir" g++ -std=c++17 tests/package/consumer.cpp -o "$prefix/consumer-pc" \
  $(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs varnel)
LD_LIBRARY_PATH="$prefix/lib:$libdir/.." "$prefix/consumer-pc"
echo "package test: passed"
