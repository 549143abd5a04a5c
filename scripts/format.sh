#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Lays out every C and C++ source the way .clang-format says. With --check it
# changes nothing and fails, naming each file, when any is laid out otherwise.
#
#   bash scripts/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."
format=clang-format-14
command -v "$format" >/dev/null || format=clang-format
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.c' '*.h')
if [ "${1:-}" = "--check" ]; then
  bad=()
  for f in "${files[@]}"; do
    "$format" --style=file "$f" | cmp -s - "$f" || bad+=("$f")
  done
  if [ ${#bad[@]} -gt 0 ]; then
    echo "format: laid out otherwise than .clang-format says (run bash scripts/format.sh):" >&2
    printf '  %s\n' "${bad[@]}" >&2
    exit 1
  fi
  echo "format: the ${#files[@]} sources follow .clang-format"
else
  "$format" --style=file -i "${files[@]}"
fi
