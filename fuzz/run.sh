#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds every libFuzzer harness in build-fuzz (clang) and runs each for the
# given number of seconds (default 60), all at once, starting from the seed
# corpus in fuzz/corpus/<harness>. Prints the executions per harness; fails when
# any harness finds a crash, a leak or a broken invariant. Inputs found on the
# way go to build-fuzz/corpus/<harness>, failing ones to build-fuzz/artifacts.
#
#   fuzz/run.sh [seconds]      FUZZ_HARNESSES="engine url" to pick some,
#                              FUZZ_STRICT=1 to stop at known faults too,
#                              FUZZ_JOBS="parser=3 url=4 engine=6" for a longer
#                              campaign: that many processes per harness, all
#                              sharing its corpus, their executions summed;
#                              FUZZ_BUILD_DIR and FUZZ_CMAKE_ARGS for another
#                              tree (-DGREETING_SCALAR=ON, say)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
harnesses=${FUZZ_HARNESSES:-parser engine url}
tree=${FUZZ_BUILD_DIR:-build-fuzz}

cxx=${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++ || true)}
cc=${FUZZ_CC:-$(command -v clang-14 || command -v clang || true)}
if [ -z "$cxx" ] || [ -z "$cc" ]; then
  echo "fuzz: clang is needed (apt-get install clang-14 libclang-rt-14-dev llvm-14)" >&2
  exit 1
fi

cmake -S . -B "$tree" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGREETING_FUZZ=ON -DBUILD_TESTING=OFF ${FUZZ_CMAKE_ARGS:-} >/dev/null
targets=()
for h in $harnesses; do targets+=("fuzz_$h"); done
cmake --build "$tree" -j"$(nproc)" --target "${targets[@]}"

# Known library faults listed in fuzz/known-faults.supp are let through unless
# FUZZ_STRICT is set. The suppressions name functions, so reports must be
# symbolized.
symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
if [ -z "$symbolizer" ]; then
  echo "fuzz: llvm-symbolizer is needed (apt-get install llvm-14)" >&2
  exit 1
fi
ubsan=halt_on_error=1:print_stacktrace=1:external_symbolizer_path=$symbolizer
if [ -z "${FUZZ_STRICT:-}" ]; then
  ubsan+=":suppressions=$PWD/fuzz/known-faults.supp"
fi
export UBSAN_OPTIONS="$ubsan"
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:external_symbolizer_path=$symbolizer}

declare -A maxLen=([parser]=8192 [engine]=20000 [url]=4096)
declare -A jobs=()
for j in ${FUZZ_JOBS:-}; do jobs[${j%%=*}]=${j#*=}; done
mkdir -p "$tree/artifacts"
pids=()
logs=()
for h in $harnesses; do
  mkdir -p "$tree/corpus/$h"
  for ((n = 1; n <= ${jobs[$h]:-1}; n++)); do
    log="$tree/fuzz_$h.log"
    [ "${jobs[$h]:-1}" -gt 1 ] && log="$tree/fuzz_$h.$n.log"
    # The first directory collects new inputs; the seeds are only read.
    "$tree/fuzz/fuzz_$h" "$tree/corpus/$h" "fuzz/corpus/$h" \
      -dict=fuzz/http.dict -max_len="${maxLen[$h]:-4096}" -max_total_time="$seconds" \
      -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 -seed="$n$RANDOM" \
      -artifact_prefix="$tree/artifacts/$h-" >"$log" 2>&1 &
    pids+=("$!")
    logs+=("$h $log")
  done
done

failed=0
declare -A runs=()
for i in "${!pids[@]}"; do
  read -r h log <<<"${logs[$i]}"
  status=0
  wait "${pids[$i]}" || status=$?
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  runs[$h]=$((${runs[$h]:-0} + ${n:-0}))
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "fuzz_$h FAILED (exit $status); its log, $log, ends:" >&2
    grep -E -A3 "invariant broken|ERROR:|SUMMARY|Test unit written" "$log" | head -40 >&2 || tail -40 "$log" >&2
  fi
done
for h in $harnesses; do
  echo "fuzz_$h: ${runs[$h]:-?} executions in ${seconds} s (${jobs[$h]:-1} jobs), corpus $(ls "$tree/corpus/$h" | wc -l) inputs"
done
exit "$failed"
