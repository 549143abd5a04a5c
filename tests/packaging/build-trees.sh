#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# build-trees.sh SOURCE OUT CXX
# The packaging tests' own build, from the same sources the container image
# is built from (the paths the build stage of packaging/Dockerfile copies), built
# and packaged with cpack twice in one tree, configured without tests:
#   OUT/static   the binary and .deb of -DGREETING_STATIC=ON, as in
#                packaging/Dockerfile (copied out of the tree)
#   OUT/dynamic  the tree itself, left in the default configuration, and its .deb
# Switching the option relinks the binary only, so the library is compiled once.
set -euo pipefail
source_dir=$1 out=$2 cxx=$3
source "$(dirname "$0")/lib.sh"

# The container's sources: what each COPY of the Dockerfile's build stage
# (before the second FROM) copies, with its times so rebuilds stay incremental.
mkdir -p "$out"
rm -rf "$out/src"
mkdir "$out/src"
seen_from=
while read -r instruction rest; do
  case $instruction in
    FROM) [ -n "$seen_from" ] && break; seen_from=1 ;;
    COPY)
      read -ra args <<<"$rest"
      [[ ${args[0]} == --* ]] && continue
      unset 'args[${#args[@]}-1]'  # the destination
      for path in "${args[@]}"; do cp -a "$source_dir/$path" "$out/src/"; done
      ;;
  esac
done <"$source_dir/packaging/Dockerfile"
[ -f "$out/src/CMakeLists.txt" ] || fail "the Dockerfile's build stage copies no CMakeLists.txt"

tree=$out/dynamic
for kind in static dynamic; do
  flags=(-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_CXX_COMPILER="$cxx")
  [ "$kind" = static ] && flags+=(-DGREETING_STATIC=ON) || flags+=(-DGREETING_STATIC=OFF)
  cmake -S "$out/src" -B "$tree" "${flags[@]}" >"$out/$kind.configure.log" 2>&1 \
    || { cat "$out/$kind.configure.log"; fail "$kind: configure failed"; }
  cmake --build "$tree" -j"$(nproc)" >"$out/$kind.build.log" 2>&1 \
    || { cat "$out/$kind.build.log"; fail "$kind: build failed"; }
  rm -f "$tree"/*.deb
  (cd "$tree" && cpack -G DEB) >"$out/$kind.cpack.log" 2>&1 \
    || { cat "$out/$kind.cpack.log"; fail "$kind: cpack failed"; }
  # The two packages' files are named apart, as one folder may hold both.
  prefix=greeting
  [ "$kind" = static ] && prefix=greeting-static
  debs=("$tree"/greeting*.deb)
  [ ${#debs[@]} -eq 1 ] && [[ ${debs[0]##*/} == "${prefix}"_*_*.deb ]] && [ -f "${debs[0]}" ] \
    || fail "$kind: expected one ${prefix}_VERSION_ARCH.deb, found: ${debs[*]}"
  if [ "$kind" = static ]; then
    rm -rf "$out/static"
    mkdir "$out/static"
    cp "$tree/greeting" "${debs[0]}" "$out/static/"
    rm -f "${debs[0]}"
  fi
  echo "$kind: built greeting and ${debs[0]##*/}"
done

# The static binary must need no loader and no shared library.
if grep -qE 'INTERP|NEEDED' <<<"$(readelf -ld "$out/static/greeting")"; then
  readelf -ld "$out/static/greeting"
  fail "GREETING_STATIC=ON gave a dynamically linked binary"
fi
# And the default build is the ordinary dynamic one.
grep -q NEEDED <<<"$(readelf -d "$out/dynamic/greeting")" || fail "the default build is not dynamically linked"
echo "static binary has no interpreter and no shared libraries"
