#!/usr/bin/env bash
# Builds and runs every test: first scripts/setup.sh, which installs the Debian
# packages the stages need, then each stage in scripts/test.d, in name order.
# A stage is a bash script run from the repository root; any failure stops the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
for stage in scripts/test.d/*.sh; do
  echo "=== ${stage#scripts/test.d/}"
  start=$SECONDS
  bash "$stage"
  echo "=== ${stage#scripts/test.d/} passed in $((SECONDS - start)) s"
done
echo "all test stages passed"
