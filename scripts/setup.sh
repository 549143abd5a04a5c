#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the test stages need; scripts/test.sh runs it
# first. Only missing packages are installed, with apt-get, which needs root:
# not root, it prints the apt-get line that would install them and fails.
# Given package names, it sees to those instead, so a stage that needs more
# (a container engine, say), or a benchmark script, can get them the same way.
#
#   bash scripts/setup.sh [package...]
set -euo pipefail

if [ $# -gt 0 ]; then
  packages=("$@")
else
  packages=(
    # The build, the GoogleTest suites and the in-process benchmark.
    cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev
    # The layout check.
    clang-format-14
    # Servers tried in private network namespaces, the raw and abusive clients.
    curl iproute2 util-linux python3
    # The fuzz harnesses: clang, libFuzzer and the symbolizer.
    clang-14 libclang-rt-14-dev llvm-14
    # The arm64 build and the emulator its tests run under.
    g++-aarch64-linux-gnu qemu-user-static file
    # The soak load.
    wrk
    # The packaging checks: systemd-analyze, groff, man, strace, dpkg-shlibdeps, readelf.
    systemd groff-base man-db strace dpkg-dev binutils
    # The cgroup v2 test bed: an emulated VM with a busybox root (its kernel
    # is fetched as a package and unpacked, never installed).
    qemu-system-x86 busybox-static cpio
  )
fi

if ! command -v dpkg-query >/dev/null; then
  echo "setup: no dpkg-query, so not Debian: nothing installed. The tests use these Debian packages" \
       "(or what stands for them here): ${packages[*]}" >&2
  exit 0
fi

missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: the ${#packages[@]} packages asked for are installed"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  {
    echo "setup: these Debian packages are missing: ${missing[*]}"
    echo "Installing them needs root. Run this as root, then run the tests again:"
    echo
    echo "    apt-get update && apt-get install -y ${missing[*]}"
    echo
  } >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Another apt-get on this machine holds the lock for a while at most.
apt-get -o DPkg::Lock::Timeout=600 update -qq </dev/null
apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" </dev/null
