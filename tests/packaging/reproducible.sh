#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# reproducible.sh SOURCE OUT CXX
# Two builds of one commit make the same package, byte for byte: HEAD cloned
# twice, into folders of different names at different times, each built
# statically and packed with cpack in a build tree of its own. The package's
# file times are the commit's (SOURCE_DATE_EPOCH, set by the build), and so is
# its changelog's date; so are the SBOMs beside the two packages. Each clone
# is given the tree's files as they are, so that changes not yet committed
# are tried too.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source_dir=$(realpath "$1") out=$2 cxx=$3
command -v git >/dev/null || skip "git is missing"
command -v dpkg-deb >/dev/null || skip "dpkg-deb is missing"
git -C "$source_dir" rev-parse -q --verify HEAD >/dev/null 2>&1 || skip "$source_dir isn't a git work tree"
[ "$(git -C "$source_dir" rev-parse --is-shallow-repository)" = false ] || skip "a shallow clone: its version isn't a counted one"
mkdir -p "$out" && out=$(realpath "$out")
rm -rf "$out"/first "$out"/second-elsewhere
for name in first second-elsewhere; do
  git clone -q --no-hardlinks "$source_dir" "$out/$name"
  # The tree's files as they are now, changes and new files not yet
  # committed included, so that what is tested is what is being worked on.
  git -C "$source_dir" ls-files -z --cached --others --exclude-standard | tar -C "$source_dir" --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$out/$name" -xf -
  tree=$out/$name/build-$name
  cmake -S "$out/$name" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DGREETING_STATIC=ON \
    -DCMAKE_CXX_COMPILER="$cxx" >"$out/$name.configure.log" 2>&1 || { cat "$out/$name.configure.log"; fail "$name: configure failed"; }
  cmake --build "$tree" -j"$(nproc)" --target greeting greeting-man greeting-changelog greeting-sbom \
    >"$out/$name.build.log" 2>&1 || { cat "$out/$name.build.log"; fail "$name: build failed"; }
  (cd "$tree" && cpack -G DEB) >"$out/$name.cpack.log" 2>&1 || { cat "$out/$name.cpack.log"; fail "$name: cpack failed"; }
  sleep 1  # the second clone's files a second younger
done
debs=("$out"/first/build-first/*.deb "$out"/second-elsewhere/build-second-elsewhere/*.deb)
[ ${#debs[@]} -eq 2 ] && [ -f "${debs[0]}" ] && [ -f "${debs[1]}" ] || fail "expected one package in each tree: ${debs[*]}"
[ "$(basename "${debs[0]}")" = "$(basename "${debs[1]}")" ] || fail "the packages are named apart: ${debs[*]}"
if ! cmp -s "${debs[0]}" "${debs[1]}"; then
  diff <(dpkg-deb -c "${debs[0]}") <(dpkg-deb -c "${debs[1]}") || true
  fail "two builds of one commit made different packages: $(sha256sum "${debs[@]}")"
fi
epoch=$(git -C "$source_dir" show -s --format=%ct HEAD)
times=$(dpkg-deb --fsys-tarfile "${debs[0]}" | tar -tv --full-time | awk '{print $4 " " $5}' | sort -u)
[ "$times" = "$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')" ] || fail "the files' times aren't the commit's ($(TZ=UTC date -d "@$epoch")): $times"
for tree in "$out"/first/build-first "$out"/second-elsewhere/build-second-elsewhere; do
  [ -s "$tree/greeting.cdx.json" ] || fail "no SBOM beside the package in $tree"
done
cmp -s "$out"/first/build-first/greeting.cdx.json "$out"/second-elsewhere/build-second-elsewhere/greeting.cdx.json \
  || fail "the two builds' SBOMs differ"
echo "two builds of $(git -C "$source_dir" rev-parse --short=12 HEAD): the same $(basename "${debs[0]}"), $(sha256sum <"${debs[0]}" | cut -c1-16), its files dated $times UTC; the same SBOM"
rm -rf "$out"/first "$out"/second-elsewhere
