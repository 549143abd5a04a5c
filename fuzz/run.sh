#!/usr/bin/env bash
# Builds every libFuzzer harness in build-fuzz (clang) and runs each for the
# given number of seconds (default 60), all at once, starting from the seed
# corpus in fuzz/corpus/<harness>. Prints the executions per harness; fails when
# any harness finds a crash, a leak or a broken invariant. Inputs found on the
# way go to build-fuzz/corpus/<harness>, failing ones to build-fuzz/artifacts.
#
#   fuzz/run.sh [seconds]      FUZZ_HARNESSES="engine url" to pick some,
#                              FUZZ_STRICT=1 to stop at known faults too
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
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGREETING_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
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
mkdir -p "$tree/artifacts"
pids=()
for h in $harnesses; do
  mkdir -p "$tree/corpus/$h"
  log="$tree/fuzz_$h.log"
  # The first directory collects new inputs; the seeds are only read.
  "$tree/fuzz/fuzz_$h" "$tree/corpus/$h" "fuzz/corpus/$h" \
    -dict=fuzz/http.dict -max_len="${maxLen[$h]:-4096}" -max_total_time="$seconds" \
    -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$tree/artifacts/$h-" >"$log" 2>&1 &
  pids+=("$!")
done

failed=0
i=0
for h in $harnesses; do
  log="$tree/fuzz_$h.log"
  status=0
  wait "${pids[$i]}" || status=$?
  i=$((i + 1))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz_$h: ${runs:-?} executions in ${seconds} s, corpus $(ls "$tree/corpus/$h" | wc -l) inputs"
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "fuzz_$h FAILED (exit $status); its log, $log, ends:" >&2
    grep -E -A3 "invariant broken|ERROR:|SUMMARY|Test unit written" "$log" | head -40 >&2 || tail -40 "$log" >&2
  fi
done
exit "$failed"
