#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# ctest-summary.sh LOG TITLE [STATUS]
# A short account of the CTest runs whose console output is in LOG (one or
# more runs, appended; run with --output-on-failure so that a failure's output
# is there): one line of counts, then each failure with its status and its
# output, then the skipped tests by name. The full log stays where it is.
# Exit status 1 when a test failed, or when STATUS, CTest's exit status (0 when
# every run succeeded), says it failed in some other way (the log's last lines
# are shown then).
#
# CTest writes one result line per test,
#    12/250 Test  #12: some.name .........................***Failed    0.01 sec
# with the name padded with dots to the longest one's length (a parameterized
# case's name ends with its parameter's bytes as gtest prints them, so these
# lines run to 400 characters), and the output of a failed test right after
# it. A test it couldn't start ("Not Run": a missing executable, a failed
# fixture) has its reason just before the result line.
set -euo pipefail
log=$1 title=$2 status=${3:-0}
# Lines of one failure's output shown; the rest is in the log.
max_lines=${CTEST_SUMMARY_LINES:-80}

awk -v title="$title" -v logfile="$log" -v max="$max_lines" '
function flush(   n, i, shown) {
  if (cur == "") return
  n = nout
  while (n > 0 && out[n] ~ /^[ \t]*$/) n--   # trailing blank lines
  failures = failures sprintf("FAILED %s (%s, %s s)\n", cur, curstatus, curtime)
  shown = n
  if (n > max) shown = max - 20
  for (i = 1; i <= shown; i++) failures = failures "    " out[i] "\n"
  if (n > max) {
    failures = failures sprintf("    ... %d lines left out, see %s ...\n", n - shown - 20, logfile)
    for (i = n - 19; i <= n; i++) failures = failures "    " out[i] "\n"
  }
  cur = ""; nout = 0
}
BEGIN { passed = failed = skipped = disabled = 0; cur = ""; nout = 0; npre = 0 }
# A result line.
/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: / {
  flush()
  line = $0
  sub(/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: /, "", line)
  t = "?"
  if (match(line, / +[0-9.]+ sec$/)) {
    t = substr(line, RSTART, RLENGTH)
    gsub(/^ +| sec$/, "", t)
    line = substr(line, 1, RSTART - 1)
  }
  # The padding ends in "   Passed" or "***<status>"; a name may hold dots
  # of its own ("... " in a long parameter gtest printed), never these.
  if (match(line, /\.+ +Passed$/)) status = "Passed"
  else if (match(line, /\.+\*\*\*/)) status = substr(line, RSTART + RLENGTH)
  else { RSTART = length(line) + 1; status = "unrecognised result line" }
  name = substr(line, 1, RSTART - 1)
  sub(/ +$/, "", name)
  # The case name is enough to find it (ctest -R); the parameter gtest
  # printed after it is in the log.
  sub(/  # GetParam\(\) = .*$/, "", name)
  if (status == "Passed") passed++
  else if (status == "Skipped") { skipped++; skips = skips "  " name "\n" }
  else if (status ~ /^Not Run \(Disabled\)/) disabled++
  else {
    failed++
    cur = name; curstatus = status; curtime = t
    if (status ~ /^Not Run/) for (i = 1; i <= npre; i++) out[++nout] = pre[i]
  }
  npre = 0
  next
}
# The start of another test, or the end of a run: the output of a failure ends.
/^ +Start +[0-9]+: / { flush(); npre = 0; starting = 1; next }
/^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+/ {
  # The count CTest makes itself, to check this one against.
  ctest_failed += $4; ctest_total += $NF
}
/^[0-9]+% tests passed/ || /^Total Test time/ || /^The following tests/ || /^Test project / ||
/^Errors while running CTest/ || /^Internal ctest changing/ || /^### / { flush(); npre = 0; starting = 0; next }
{
  if (cur != "") out[++nout] = $0
  else if (starting) pre[++npre] = $0
}
END {
  flush()
  total = passed + failed + skipped
  printf "%s: %d tests, %d passed, %d failed, %d skipped", title, total, passed, failed, skipped
  if (disabled) printf ", %d disabled", disabled
  printf "; full log: %s\n", logfile
  printf "%s", failures
  if (skipped > 0 && skipped <= 20) printf "skipped:\n%s", skips
  if (ctest_total != total || ctest_failed != failed)
    printf "(CTest itself counted %d tests and %d failures: see the log)\n", ctest_total, ctest_failed
  exit (failed > 0 ? 1 : 0)
}' "$log" || exit 1

# CTest failed, but not in a test: an error of its own.
if [ "$status" -ne 0 ]; then
  echo "ctest exited with status $status though no test failed; $log ends:"
  tail -n 30 "$log" | sed 's/^/    /'
  exit 1
fi
