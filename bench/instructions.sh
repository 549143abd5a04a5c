#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The engine's instructions per request, counted by callgrind in the
# in-process benchmark: the cost of every MemoryDriver::feed call, children
# included, over the requests those calls carried. Repeatable for one binary
# whatever else the machine does, so a change is weighed against its parent
# without a quiet machine.
#
#   bash bench/instructions.sh [ENGINE_BENCH]   (default build/bench/engine_bench)
set -euo pipefail
bench=${1:-build/bench/engine_bench}
[ -x "$bench" ] || { echo "no benchmark at $bench (a Release build with Google Benchmark makes it)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed (apt-get install valgrind)" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# name, requests per feed call
for row in "BM_GetPipelined16 16" "BM_GetOnePerRead 1" "BM_BrowserGet 1"; do
  set -- $row
  valgrind --tool=callgrind --callgrind-out-file="$out" --compress-strings=no --compress-pos=no \
    "$bench" --benchmark_filter="^$1\$" --benchmark_min_time=0.05 >/dev/null 2>&1
  # A call's record: "cfn=" naming the callee, "calls=N ...", then its inclusive cost.
  awk -v name="$1" -v per="$2" '
    /^cfn=/ { want = index($0, "MemoryDriver::feed(") > 0; next }
    want && /^calls=/ { split($0, a, /[= ]/); calls += a[2]; take = 1; want = 0; next }
    take { cost += $2; take = 0 }
    END { if (calls == 0) { print name ": no feed calls counted"; exit 1 }
          printf "%s: %.0f instructions per request (%d feed calls)\n", name, cost / calls / per, calls }' "$out"
done
