# SPDX-License-Identifier: MIT
# arm64, built here with Debian's cross compiler and run under qemu-user: the
# README's cross build (the server, the static server, the unit tests with
# the NEON byte scans); the unit tests and each fuzz harness over its seed
# corpus under qemu; the e2e suite (the byte-for-byte answers among it),
# this machine's driver starting the arm64 server under qemu in a private
# network namespace, once dynamic and once static; the arm64 Debian package,
# checked by lintian; and the image for both architectures by the README's
# lines: each static binary in a scratch image (packaging/Dockerfile.prebuilt,
# which runs nothing), a manifest list holding both. podman keeps its store in
# the tree.
set -euo pipefail
say() { echo "40-arm64: $*"; }
fail() { echo "40-arm64: FAIL: $*" >&2; exit 1; }

bash scripts/setup.sh g++-aarch64-linux-gnu qemu-user-static libgtest-dev libgmock-dev \
  cmake g++ make dpkg-dev binutils file python3 lintian podman util-linux iproute2
root=$PWD
jobs=$(nproc)
tree=build-arm64
sysroot=/usr/aarch64-linux-gnu
qemu=(qemu-aarch64-static -L "$sysroot")

# The README's cross build, as it stands there.
mkdir -p "$tree"
cmake -S . -B "$tree" --toolchain cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release >"$tree/configure.log" 2>&1 \
  || { cat "$tree/configure.log"; fail "configuring $tree failed"; }
cmake --build "$tree" -j"$jobs" >"$tree/build.log" 2>&1 || { tail -40 "$tree/build.log"; fail "building $tree failed"; }
for bin in greeting greeting-static tests/unit/unit_tests; do
  file -b "$tree/$bin" | grep 'ARM aarch64' >/dev/null || fail "$tree/$bin is no arm64 program: $(file -b "$tree/$bin")"
done
file -b "$tree/greeting-static" | grep 'statically linked' >/dev/null || fail "$tree/greeting-static isn't static"
# The wide scans are NEON's: their byte masks are made by narrowing shifts.
aarch64-linux-gnu-objdump -d "$tree/greeting" | grep shrn >/dev/null || fail "no NEON byte scan in $tree/greeting"
say "built $tree: greeting, greeting-static, the unit tests"

"${qemu[@]}" "$tree/tests/unit/unit_tests" --gtest_brief=1 >"$tree/unit.log" 2>&1 \
  || { tail -60 "$tree/unit.log"; fail "the unit tests failed under qemu"; }
say "unit tests under qemu: $(grep -E '^\[  PASSED  \]' "$tree/unit.log")"
ctest --test-dir "$tree" -R '^fuzz_seeds\.' --output-on-failure >"$tree/seeds.log" 2>&1 \
  || { tail -40 "$tree/seeds.log"; fail "a fuzz harness failed on its seeds under qemu"; }
say "fuzz harnesses over their seed corpora under qemu: $(grep -c ' Passed ' "$tree/seeds.log") passed"

# The e2e suite's driver is this machine's (the Release tree's, built here
# when missing); the server it starts is the arm64 one, under qemu.
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build build -j"$jobs" --target e2e_tests >/dev/null
for bin in greeting greeting-static; do
  # The static one needs no -L: it loads no library.
  wrapper=$root/$tree/$bin-under-qemu
  if [ "$bin" = greeting ]; then
    printf '#!/bin/sh\nexec %s -L %s %s "$@"\n' "${qemu[0]}" "$sysroot" "$root/$tree/$bin" >"$wrapper"
  else
    printf '#!/bin/sh\nexec %s %s "$@"\n' "${qemu[0]}" "$root/$tree/$bin" >"$wrapper"
  fi
  chmod +x "$wrapper"
  (cd build/tests/e2e && GREETING_BINARY=$wrapper sh "$root/tests/e2e/in_private_network.sh" ./e2e_tests --gtest_brief=1) \
    >"$tree/e2e-$bin.log" 2>&1 || { tail -60 "$tree/e2e-$bin.log"; fail "the e2e suite failed on the arm64 $bin"; }
  say "e2e suite on the arm64 $bin under qemu: $(grep -E '^\[  PASSED  \]' "$tree/e2e-$bin.log")"
done

# The Debian package.
rm -f "$tree"/greeting*.deb
(cd "$tree" && cpack -G DEB) >"$tree/cpack.log" 2>&1 || { cat "$tree/cpack.log"; fail "cpack in $tree failed"; }
version=$(cmake -P packaging/version.cmake)
deb=$tree/greeting_${version}_arm64.deb
[ -f "$deb" ] || fail "cpack made no $deb: $(ls "$tree"/*.deb 2>/dev/null)"
[ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || fail "$deb says Architecture: $(dpkg-deb -f "$deb" Architecture)"
bash tests/deploy/lintian.sh "$deb"

# The image for both architectures, each around its static binary: the
# amd64 one made here as the README's podman lines name it (localhost/greeting),
# from this machine's static binary in the same way, as the Dockerfile's build
# stage needs a Debian base image the deploy stage makes; then the README's
# lines for the arm64 image and the list, as they stand there.
images=$tree/image
rm -rf "$images" image-arm64 && mkdir -p "$images/amd64"
trap 'rm -rf "$root/image-arm64"' EXIT
cmake -S . -B "$images/amd64-tree" -DCMAKE_BUILD_TYPE=Release -DGREETING_STATIC=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$images/amd64-tree" -j"$jobs" --target greeting >/dev/null
strip -o "$images/amd64/greeting" "$images/amd64-tree/greeting"
store=(--root "$root/$images/store" --runroot "$root/$images/run" --storage-driver vfs
       --cgroup-manager cgroupfs --events-backend file)
podman() { command podman "${store[@]}" "$@"; }
podman build --platform linux/amd64 -f packaging/Dockerfile.prebuilt -t greeting \
  --build-arg VERSION="$version" --build-arg REVISION="$(git rev-parse HEAD)" "$images/amd64" \
  >"$images/build-amd64.log" 2>&1 || { tail -20 "$images/build-amd64.log"; fail "podman build for amd64 failed"; }
readme=$(sed -n '/^    mkdir -p image-arm64 /,/^    podman manifest inspect /p' README.md | sed 's/^    //')
[ "$(grep -c '^podman ' <<<"$readme")" -eq 5 ] || fail "the README's lines for the image list weren't found: $readme"
eval "$readme" >"$images/readme.log" 2>&1 || { tail -30 "$images/readme.log"; fail "the README's lines failed: $readme"; }
for image in latest:amd64 arm64:arm64; do
  got=$(podman image inspect -f '{{.Os}}/{{.Architecture}} {{index .Labels "org.opencontainers.image.version"}}' \
    "localhost/greeting:${image%:*}")
  [ "$got" = "linux/${image#*:} $version" ] || fail "localhost/greeting:${image%:*} says $got"
done
listed=$(podman manifest inspect greeting:multi | python3 -c '
import json, sys
print(" ".join(sorted(m["platform"]["os"] + "/" + m["platform"]["architecture"] for m in json.load(sys.stdin)["manifests"])))')
[ "$listed" = "linux/amd64 linux/arm64" ] || fail "the manifest list holds: $listed"
say "the README's lines made localhost/greeting:arm64 and the list greeting:multi, holding $listed"
