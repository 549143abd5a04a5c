# SPDX-License-Identifier: MIT
# The plain byte scans alone (-DGREETING_SCALAR=ON, what a target without SSE2
# or NEON builds): the in-memory unit tables, the parser's and the engine's
# among them, and a short fuzz of the parser (FUZZ_SECONDS, default 20).
set -euo pipefail
bash scripts/setup.sh clang-14 libclang-rt-14-dev llvm-14
tree=build-scalar
cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=Release -DGREETING_SCALAR=ON >/dev/null
cmake --build "$tree" -j"$(nproc)" --target unit_tests greeting
# No wide scan may be left in: SSE2's byte mask move is the one they all use.
if objdump -d "$tree/greeting" | grep pmovmskb >/dev/null; then
  echo "the scalar build's server still holds SSE2 byte scans"
  exit 1
fi
"$tree/tests/unit/unit_tests" --gtest_brief=1
rm -rf build-fuzz-scalar/artifacts
FUZZ_BUILD_DIR=build-fuzz-scalar FUZZ_CMAKE_ARGS=-DGREETING_SCALAR=ON FUZZ_HARNESSES=parser \
  bash fuzz/run.sh "${FUZZ_SECONDS_SCALAR:-20}"
