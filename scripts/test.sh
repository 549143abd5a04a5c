#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test: first scripts/setup.sh, which installs the Debian
# packages the stages need, then each stage in scripts/test.d, in name order.
# A stage is a bash script run from the repository root; any failure stops the run,
# and its last line names the stage that failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
for stage in scripts/test.d/*.sh; do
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
echo "all test stages passed"
