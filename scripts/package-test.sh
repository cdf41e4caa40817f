#!/usr/bin/env bash
# Installs the library into a temporary prefix and builds a consumer project
# against it, once through find_package and once through pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
cmake -S tests/package -B "$prefix/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/consumer" >/dev/null
LD_LIBRARY_PATH="$prefix/lib" "$prefix/consumer/consumer"

libdir=$(find "$prefix" -name varnel.pc -printf '%h\n' | head -n 1)
PKG_CONFIG_PATH="$libdir" g++ -std=c++17 tests/package/consumer.cpp -o "$prefix/consumer-pc" \
  $(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs varnel)
LD_LIBRARY_PATH="$prefix/lib:$libdir/.." "$prefix/consumer-pc"
echo "package test: passed"
