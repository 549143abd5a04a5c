#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test: first scripts/setup.sh, which installs the Debian
# packages the stages need, then each stage in scripts/test.d, in name order.
# A stage is a bash script run from the repository root; any failure stops the run,
# and its last line names the stage that failed.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  cat <<'USAGE'
Usage: bash scripts/test.sh [STAGE...]
       bash scripts/test.sh --list | --help

With no STAGE, installs what the tests need (scripts/setup.sh) and runs
every stage in scripts/test.d, in name order. With STAGE names (as --list
prints them, with or without .sh, or their number: 10), runs only those,
in the order given, after the same set-up. --list prints the stages and
exits; --help prints this.
USAGE
}
stages=()
for arg in "$@"; do
  case $arg in
    -h | --help) usage; exit 0 ;;
    -l | --list)
      for stage in scripts/test.d/*.sh; do
        # A stage's first comment line after the licence says what it does.
        printf '%-18s %s\n' "$(basename "$stage" .sh)" "$(sed -n '2s/^# //p' "$stage")"
      done
      exit 0
      ;;
    -*) echo "test.sh: unknown option $arg" >&2; usage >&2; exit 2 ;;
    *)
      arg=${arg%.sh}
      matches=(scripts/test.d/"$arg".sh)
      [ -f "${matches[0]}" ] || matches=(scripts/test.d/"$arg"-*.sh)
      if [ ${#matches[@]} -ne 1 ] || [ ! -f "${matches[0]}" ]; then
        echo "test.sh: no stage $arg (bash scripts/test.sh --list names them)" >&2
        exit 2
      fi
      stages+=("${matches[0]}")
      ;;
  esac
done
[ ${#stages[@]} -gt 0 ] || stages=(scripts/test.d/*.sh)
bash scripts/setup.sh
for stage in "${stages[@]}"; do
  echo "=== ${stage#scripts/test.d/}"
  start=$SECONDS
  # A failed stage ends the run with a line naming it, after the stage's own
  # output, so the last line of a log says what failed.
  status=0
  bash "$stage" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "=== ${stage#scripts/test.d/} FAILED (exit status $status) after $((SECONDS - start)) s; the stages after it were not run" >&2
    exit "$status"
  fi
  echo "=== ${stage#scripts/test.d/} passed in $((SECONDS - start)) s"
done
if [ $# -eq 0 ]; then
  echo "all test stages passed"
else
  echo "the ${#stages[@]} test stages asked for passed"
fi
