# SPDX-License-Identifier: MIT
# The Release build and its whole CTest suite. CTest's own output, a line per
# test, goes to build/ctest.log; the stage prints its summary: the counts, and
# each failure with its output.
set -euo pipefail
# -DGREETING_REQUIRE_ALL=ON: every suite is built here, none left out unnoticed.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DGREETING_REQUIRE_ALL=ON
cmake --build build -j"$(nproc)"
start=$SECONDS
status=0
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600 >build/ctest.log 2>&1 || status=$?
bash scripts/ctest-summary.sh build/ctest.log "Release (build), $((SECONDS - start)) s" "$status"
