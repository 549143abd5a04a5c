# SPDX-License-Identifier: MIT
# Every libFuzzer harness for about a minute (FUZZ_SECONDS), from the seed
# corpus; any crash, leak, sanitizer report or broken invariant fails the stage.
set -euo pipefail
if ! command -v clang++-14 >/dev/null || ! command -v llvm-symbolizer-14 >/dev/null ||
   ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq </dev/null
    apt-get install -y -qq clang-14 libclang-rt-14-dev llvm-14 </dev/null
  else
    echo "30-fuzz: clang-14, libclang-rt-14-dev and llvm-14 are needed" >&2
    exit 1
  fi
fi
# Failures of an earlier run would be mistaken for this one's.
rm -rf build-fuzz/artifacts
bash fuzz/run.sh "${FUZZ_SECONDS:-60}"
