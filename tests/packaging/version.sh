#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# version.sh SOURCE BINARY VERSION_FILE
# The version packaging/version.cmake gives: the release in project(VERSION)
# at its tag, and after it snapshots that dpkg orders commit after commit,
# so that apt takes a later build for an upgrade; the release alone, or what
# it is told, for sources without their history. And the binary carries the
# version its build wrote for cpack.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source_dir=$(realpath "$1") binary=$2 version_file=$3
command -v git >/dev/null || skip "git is missing"
command -v dpkg >/dev/null || skip "dpkg is missing (dpkg --compare-versions)"
git -C "$source_dir" rev-parse -q --verify HEAD >/dev/null 2>&1 || skip "$source_dir isn't a git work tree"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version_of() { cmake -DSOURCE_DIR="$1" ${2:+-DCOMMIT="$2"} ${3:+-DBUILD_VERSION="$3"} -P "$source_dir/packaging/version.cmake"; }
release=$(sed -n 's/^project(greeting VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
[ -n "$release" ] || fail "no project(greeting VERSION ...) in CMakeLists.txt"

# A scratch clone, where the release can be tagged: the last commits in order.
git clone -q --no-checkout "$source_dir" "$work/clone"
cp "$source_dir/CMakeLists.txt" "$work/clone/"
mkdir -p "$work/clone/packaging" && cp "$source_dir"/packaging/version.cmake "$work/clone/packaging/"
mapfile -t commits < <(git -C "$work/clone" rev-list --first-parent --max-count=6 HEAD)

head=$(version_of "$work/clone" "${commits[0]}")
date=$(TZ=UTC git -C "$work/clone" show -s --format=%cd --date=format-local:%Y%m%d "${commits[0]}")
count=$(git -C "$work/clone" rev-list --count "${commits[0]}")
[ "$head" = "$release+git$date.$count.${commits[0]:0:12}" ] || fail "HEAD's version is $head, expected $release+git$date.$count.${commits[0]:0:12}"

# Each commit newer than the one before it, and than the release. A shallow
# clone (a CI's, say) holds one commit: nothing to order, and its count is
# not the history's, which is why packages are made from full clones.
if [ ${#commits[@]} -lt 2 ] || [ "$(git -C "$source_dir" rev-parse --is-shallow-repository)" = true ]; then
  echo "NOTE: a shallow clone or a single commit: the order of commits isn't checked here"
  commits=("${commits[0]}")
fi
for ((i = ${#commits[@]} - 1; i > 0; i--)); do
  older=$(version_of "$work/clone" "${commits[i]}") newer=$(version_of "$work/clone" "${commits[i - 1]}")
  dpkg --compare-versions "$newer" gt "$older" || fail "$newer (${commits[i - 1]:0:12}) doesn't order after $older (${commits[i]:0:12})"
  dpkg --compare-versions "$older" gt "$release" || fail "the snapshot $older doesn't order after the release $release"
done
[ ${#commits[@]} -lt 2 ] || echo "the last ${#commits[@]} commits order one after the other: ... < $head"

# The release's tagged commit is the release; the next one a snapshot after it.
if [ ${#commits[@]} -ge 2 ]; then
  git -C "$work/clone" tag "v$release" "${commits[1]}"
  [ "$(version_of "$work/clone" "${commits[1]}")" = "$release" ] || fail "the commit tagged v$release builds as $(version_of "$work/clone" "${commits[1]}")"
  dpkg --compare-versions "$(version_of "$work/clone" "${commits[0]}")" gt "$release" || fail "the commit after the release doesn't order after it"
  echo "the tagged commit is $release; the one after it $(version_of "$work/clone" "${commits[0]}")"
else
  git -C "$work/clone" tag "v$release" "${commits[0]}"
  [ "$(version_of "$work/clone" "${commits[0]}")" = "$release" ] || fail "the commit tagged v$release builds as $(version_of "$work/clone" "${commits[0]}")"
  echo "the tagged commit is $release"
fi

# Sources without their history: the release, or the version they are told.
mkdir -p "$work/plain/packaging"
cp "$source_dir/CMakeLists.txt" "$work/plain/" && cp "$source_dir/packaging/version.cmake" "$work/plain/packaging/"
[ "$(version_of "$work/plain")" = "$release" ] || fail "without history the version is $(version_of "$work/plain"), expected $release"
[ "$(version_of "$work/plain" "" 9.9.9+x)" = 9.9.9+x ] || fail "a version told isn't taken: $(version_of "$work/plain" "" 9.9.9+x)"
echo "without history: $release, or the version it is told"

# The binary's note is the version its build wrote for cpack.
read -r -d '' built_version built_revision <"$version_file" || true
# An instrumented build may keep a second copy of the text beside the note.
note=$(strings "$binary" | grep '^greeting ' | sort -u || true)
[ "$note" = "greeting $built_version ($built_revision)" ] || fail "the binary's note is '$note', expected 'greeting $built_version ($built_revision)'"
echo "the binary says: $note"
