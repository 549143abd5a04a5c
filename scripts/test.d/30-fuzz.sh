# SPDX-License-Identifier: MIT
# Every libFuzzer harness for about a minute (FUZZ_SECONDS), from the seed
# corpus; any crash, leak, sanitizer report or broken invariant fails the stage.
set -euo pipefail
# clang, libFuzzer and the symbolizer, through the one install step.
bash scripts/setup.sh clang-14 libclang-rt-14-dev llvm-14
# Failures of an earlier run would be mistaken for this one's.
rm -rf build-fuzz/artifacts
bash fuzz/run.sh "${FUZZ_SECONDS:-60}"
