#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# compiler-only.sh SOURCE OUT CXX
# The README's build-and-start command on a machine with only the compiler and
# CMake: configured in OUT where neither GoogleTest nor Google Benchmark can be
# found, it must succeed with one note naming what it left out and the
# apt-get line that would bring it, build everything it kept (the server, the
# library, the packaging checks), and the server must answer the greeting
# (private network namespace).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source_dir=$(realpath "$1")
out=$2 cxx=$3
enter_private_netns "$@"

mkdir -p "$out"
out=$(realpath "$out")
tree=$out/tree
work=$out/work
# Afresh each time, as on that machine: nothing cached from an earlier configure.
rm -rf "$tree" "$work" && mkdir "$work"

# As the README has it, with both packages made unfindable.
cmake -S "$source_dir" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  >"$out/configure.log" 2>&1 || { cat "$out/configure.log"; fail "configure failed"; }

# One note, saying what was left out and how to get it.
notes=$(grep -c 'Not built' "$out/configure.log" || true)
[ "$notes" -eq 1 ] || { cat "$out/configure.log"; fail "expected one 'Not built' note, found $notes"; }
note=$(grep 'Not built' "$out/configure.log")
for part in 'GoogleTest suites' 'benchmark' 'apt-get install libgtest-dev libgmock-dev libbenchmark-dev'; do
  [[ $note == *"$part"* ]] || fail "the note doesn't say '$part': $note"
done
if grep -qiE 'CMake (Warning|Error)' "$out/configure.log"; then
  cat "$out/configure.log"
  fail "the configure step warned"
fi
echo "configured with the note: ${note#-- }"

nice cmake --build "$tree" -j"$(nproc)" >"$out/build.log" 2>&1 || { cat "$out/build.log"; fail "build failed"; }
[ -x "$tree/greeting" ] || fail "no $tree/greeting"
for target in unit_tests lib_socket_tests e2e_tests faults_test alloc_test engine_bench; do
  if find "$tree" -name "$target" -type f | grep -q .; then fail "$target was built without its package"; fi
done

# The packaging checks and the memory attacks (shell and Python) need no test
# package, so they stay registered.
listed=$(ctest --test-dir "$tree" -N | sed -n 's/^ *Test *#[0-9]*: //p')
grep -qx 'packaging.build_trees' <<<"$listed" || { echo "$listed"; fail "the packaging checks aren't registered"; }
grep -qx 'memory.redirect_burst.32mib.1loop' <<<"$listed" || { echo "$listed"; fail "the memory attacks aren't registered"; }
others=$(grep -v -e '^packaging\.' -e '^memory\.' <<<"$listed" || true)
[ -z "$others" ] || fail "tests registered without GoogleTest: $(head -3 <<<"$others" | tr '\n' ' ')"
echo "built greeting; registered only the $(grep -c '^packaging\.' <<<"$listed") packaging checks and the $(grep -c '^memory\.' <<<"$listed") memory attacks"

serve_greeting compiler-only "$tree/greeting"
