#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the server as committed at a revision, for the benchmarks that set a
# build before a change beside the work tree, and prints the binary's path.
# The revision's files are taken with git archive into build-bench/rev-<sha>/,
# so the repository's work trees and branches are left as they are; a second
# call for the same revision reuses the build.
#
#   bash bench/build-revision.sh REV
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rev=$(git -C "$root" rev-parse --short=12 "${1:?a revision}^{commit}")
dir=$root/build-bench/rev-$rev
if [ ! -x "$dir/build/greeting" ]; then
  echo "bench: building the server at $rev in $dir" >&2
  rm -rf "$dir"
  mkdir -p "$dir/src"
  git -C "$root" archive "$rev" | tar -x -C "$dir/src"
  cmake -S "$dir/src" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$dir/build" -j"$(nproc)" --target greeting >/dev/null
fi
echo "$dir/build/greeting"
