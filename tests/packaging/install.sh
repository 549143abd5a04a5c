#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# install.sh BUILD_TREE
# `cmake --install` of a configured and built tree: the binary, stripped, in
# bin/, the unit in lib/systemd/system/ naming the installed binary, the man
# page in share/man/man1/, the copyright file and changelog in
# share/doc/greeting/, both with --prefix and with DESTDIR staging; then the
# installed binary serves (private network namespace).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tree=$(realpath "$1")
source_dir=$(realpath "$(dirname "$0")/../..")
enter_private_netns "$@"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check_tree() {  # check_tree ROOT_ON_DISK PREFIX_IN_UNIT
  local dir=$1 prefix=$2
  [ -x "$dir/bin/greeting" ] || fail "no executable $dir/bin/greeting"
  # The install rule strips it: the built binary, stripped, byte for byte.
  strip -o "$work/stripped" "$tree/greeting"
  cmp -s "$work/stripped" "$dir/bin/greeting" || fail "$dir/bin/greeting isn't the built binary, stripped"
  local unit=$dir/lib/systemd/system/greeting.service
  [ -f "$unit" ] || fail "no $unit"
  grep -qx "ExecStart=$prefix/bin/greeting" "$unit" || fail "$unit: $(grep ExecStart "$unit"), expected $prefix/bin/greeting"
  ! grep -q "@GREETING" "$unit" || fail "$unit: placeholder left: $(grep "@GREETING" "$unit")"
  # Only ExecStart is written at install time; every other line, comments
  # included, is the source's.
  diff <(grep -v '^ExecStart=' "$source_dir/packaging/greeting.service") <(grep -v '^ExecStart=' "$unit") >"$work/unit.diff" \
    || fail "$unit differs from packaging/greeting.service beyond ExecStart: $(cat "$work/unit.diff")"
  ls "$dir"/share/man/man1/greeting.1* >/dev/null 2>&1 || fail "no man page in $dir/share/man/man1"
  local found
  found=$(cd "$dir" && find . -type f | sort | tr '\n' ' ')
  case $found in
    "./bin/greeting ./lib/systemd/system/greeting.service ./share/doc/greeting/changelog.gz ./share/doc/greeting/copyright ./share/man/man1/greeting.1.gz " | \
    "./bin/greeting ./lib/systemd/system/greeting.service ./share/doc/greeting/changelog ./share/doc/greeting/copyright ./share/man/man1/greeting.1 ") ;;
    *) fail "installed files: $found" ;;
  esac
}

cmake --install "$tree" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }
check_tree "$work/prefix" "$work/prefix"
grep -qx "$work/prefix/lib/systemd/system/greeting.service" "$tree/install_manifest.txt" \
  || fail "the unit is missing from install_manifest.txt"
echo "--prefix install: binary, unit and man page in place"

DESTDIR=$work/stage cmake --install "$tree" --prefix /usr/local >"$work/install.log" \
  || { cat "$work/install.log"; fail "cmake --install with DESTDIR failed"; }
check_tree "$work/stage/usr/local" /usr/local
echo "DESTDIR install: the unit names /usr/local/bin/greeting"

serve_greeting installed "$work/prefix/bin/greeting"
