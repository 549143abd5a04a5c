# SPDX-License-Identifier: MIT
# The test suite again in two more build trees: build-asan, all of it under
# AddressSanitizer with UndefinedBehaviorSanitizer; build-tsan, the suites that
# serve over real sockets from several threads (tests/lib, tests/e2e,
# tests/faults) under ThreadSanitizer. Any sanitizer report fails the stage,
# also one from a server process a test starts: every process writes its
# reports under the tree's sanitizer-logs/, and any file found there fails.
# CTest's own output goes to the tree's ctest.log; the stage prints a summary
# per tree: the counts, each failure with its output, and the reports.
set -euo pipefail
jobs=$(nproc)

# configure <tree> <flags>: a Debug tree (assertions on) at -O1. The
# instrumentation makes g++ guess at uninitialized values in the standard
# library's inlined code, so that warning is left out of these trees.
configure() {
  local tree=$1 flags=$2
  cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=Debug -DGREETING_REQUIRE_ALL=ON \
    -DCMAKE_CXX_FLAGS="-O1 -fno-omit-frame-pointer -Wno-maybe-uninitialized $flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags"
  cmake --build "$tree" -j"$jobs"
}

# check_logs <tree>: fails, showing the first few, when sanitizer reports
# were written.
check_logs() {
  local logs=$1/sanitizer-logs
  if compgen -G "$logs/*" >/dev/null; then
    local files=("$logs"/*)
    echo "sanitizer reports in $logs: ${#files[@]} files; the first ones:"
    for f in "${files[@]:0:3}"; do
      echo "--- $f"
      head -60 "$f"
    done
    return 1
  fi
}

# ctest_in <dir> <tree> <parallel>: the tests registered under <dir>, <parallel>
# at a time, then the timing-sensitive fault tests (label "faults") one at a
# time, their output added to <tree>/ctest.log. Fails when CTest did.
ctest_in() {
  local status=0 log=$2/ctest.log
  echo "### ctest in $1, $3 at a time, all but the label faults" >>"$log"
  ctest --test-dir "$1" --output-on-failure --no-tests=ignore -j"$3" --timeout 900 -LE faults >>"$log" 2>&1 || status=$?
  echo "### ctest in $1, the label faults, one at a time" >>"$log"
  ctest --test-dir "$1" --output-on-failure --no-tests=ignore --timeout 900 -L faults >>"$log" 2>&1 || status=$?
  return "$status"
}

# summarize <tree> <title> <ctest status>: the summary of <tree>/ctest.log and
# the sanitizer reports, checked even when a test failed, since they usually
# say why. Fails when either found a fault.
summarize() {
  local status=0
  bash scripts/ctest-summary.sh "$1/ctest.log" "$2" "$3" || status=1
  check_logs "$1" || status=1
  return "$status"
}

status=0
asan=build-asan
rm -rf "$asan/sanitizer-logs" && mkdir -p "$asan/sanitizer-logs"
configure "$asan" "-fsanitize=address,undefined -fno-sanitize-recover=all"
# A test process ends with its in-process servers still running: their open
# connections are then referred to only by the kernel's epoll sets, which the
# leak checker can't see. What the engine frees on its own paths is checked by
# the engine fuzzer, which closes every connection it opens.
leak_frame='http::detail::Engine::adopt'
printf 'leak:%s\n' "$leak_frame" >"$asan/lsan.supp"
# A suppression that names a function no longer there matches nothing, and the
# leak reports come back as flakes: the frame must be in the built library
# (grep reads all of nm's output: with -q, nm would end on SIGPIPE and fail
# the pipe).
if ! nm -C "$asan/tests/lib/lib_socket_tests" | grep -F "$leak_frame(" >/dev/null; then
  echo "the leak suppression names $leak_frame, which the build no longer has"
  exit 1
fi
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$PWD/$asan/sanitizer-logs/asan"
export LSAN_OPTIONS="suppressions=$PWD/$asan/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$PWD/$asan/sanitizer-logs/ubsan"
start=$SECONDS
: >"$asan/ctest.log"
ran_status=0
ctest_in "$asan" "$asan" "$jobs" || ran_status=1
summarize "$asan" "AddressSanitizer and UndefinedBehaviorSanitizer ($asan), $((SECONDS - start)) s" "$ran_status" || status=1
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

tsan=build-tsan
rm -rf "$tsan/sanitizer-logs" && mkdir -p "$tsan/sanitizer-logs"
configure "$tsan" "-fsanitize=thread"
# The socket set-up test looks for the server's sockets by calling
# fstat on every descriptor of its process while the server may be closing one:
# a race of the test's own, on descriptors, and not one in the library.
cat >"$tsan/tsan.supp" <<'SUPP'
race:findSocket
SUPP
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/$tsan/tsan.supp:log_path=$PWD/$tsan/sanitizer-logs/tsan"
start=$SECONDS
: >"$tsan/ctest.log"
ran_status=0
for suite in lib e2e faults; do
  # One test at a time: these time delays over real sockets, and the
  # instrumented threads are slow enough already.
  ctest_in "$tsan/tests/$suite" "$tsan" 1 || ran_status=1
done
summarize "$tsan" "ThreadSanitizer, tests/lib, e2e and faults ($tsan), $((SECONDS - start)) s" "$ran_status" || status=1
exit "$status"
