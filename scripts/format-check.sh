#!/usr/bin/env bash
# Formats every tracked C++ source in place with clang-format-14 and the top
# .clang-format, and fails, printing the diff, where that changed a line. The
# diff is taken against the index: run it on sources with no change of their
# own waiting to be committed.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files -- '*.cpp' '*.hpp')
clang-format-14 -i --style=file "${sources[@]}"
if ! git diff --exit-code -- "${sources[@]}"; then
  echo "format check: clang-format-14 changed the lines above (the files are now formatted in place)" >&2
  exit 1
fi
echo "format check: passed"
