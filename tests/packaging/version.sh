#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# version.sh SOURCE BINARY VERSION_FILE
# The version packaging/version.cmake gives: the release in project(VERSION)
# at its tag, and after it snapshots that dpkg orders commit after commit,
# so that apt takes a later build for an upgrade; for sources without git,
# the release marked unknown, below it, or what it is told; for a shallow
# clone, which can't count, the date marked shallow. Each has an image tag
# of its own. And the binary carries the version its build wrote for cpack.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source_dir=$(realpath "$1") binary=$2 version_file=$3
command -v git >/dev/null || skip "git is missing"
command -v dpkg >/dev/null || skip "dpkg is missing (dpkg --compare-versions)"
git -C "$source_dir" rev-parse -q --verify HEAD >/dev/null 2>&1 || skip "$source_dir isn't a git work tree"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version_of() { cmake -DSOURCE_DIR="$1" ${2:+-DCOMMIT="$2"} ${3:+-DBUILD_VERSION="$3"} ${FORM:+-DFORM="$FORM"} -P "$source_dir/packaging/version.cmake"; }
# tag_of VERSION: the image tag version.cmake gives a build of VERSION.
tag_of() { FORM=tag version_of "$work/plain" "" "$1"; }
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

# Sources without git (a tarball): never taken for the release, and below
# it, so that any build of a known commit upgrades it; or the version they
# are told.
mkdir -p "$work/plain/packaging"
cp "$source_dir/CMakeLists.txt" "$work/plain/" && cp "$source_dir/packaging/version.cmake" "$work/plain/packaging/"
plain=$(version_of "$work/plain")
[ "$plain" = "$release~unknown" ] || fail "without git the version is $plain, expected $release~unknown"
dpkg --compare-versions "$plain" lt "$release" || fail "$plain doesn't order below the release $release"
[ "$(version_of "$work/plain" "" 9.9.9+x)" = 9.9.9+x ] || fail "a version told isn't taken: $(version_of "$work/plain" "" 9.9.9+x)"
# Its time is CMakeLists.txt's, which git archive sets to the commit's.
touch -d @1700000000 "$work/plain/CMakeLists.txt"
[ "$(FORM=epoch version_of "$work/plain")" = 1700000000 ] || fail "without git the time is $(FORM=epoch version_of "$work/plain"), not CMakeLists.txt's"
[ "$(SOURCE_DATE_EPOCH=1600000000 FORM=epoch version_of "$work/plain")" = 1600000000 ] || fail "SOURCE_DATE_EPOCH isn't taken without git"
[ "$(FORM=epoch version_of "$work/clone" "${commits[0]}")" = "$(git -C "$work/clone" show -s --format=%ct "${commits[0]}")" ] \
  || fail "the time isn't the commit's: $(FORM=epoch version_of "$work/clone" "${commits[0]}")"
echo "without git: $plain, below $release, or the version it is told; its time CMakeLists.txt's"

# A shallow clone holds too few commits to count: its version says so, and
# orders by its date but below the counted builds of that day.
git clone -q --depth 1 "file://$work/clone" "$work/shallow"
cp "$source_dir/CMakeLists.txt" "$work/shallow/"
shallow=$(version_of "$work/shallow")
[ "$shallow" = "$release+git$date~shallow.${commits[0]:0:12}" ] || fail "a shallow clone's version is $shallow, expected $release+git$date~shallow.${commits[0]:0:12}"
dpkg --compare-versions "$shallow" lt "$head" || fail "the shallow $shallow doesn't order below the counted $head"
dpkg --compare-versions "$shallow" gt "$release" || fail "the shallow $shallow doesn't order after the release"
echo "a shallow clone: $shallow, below $head"

# Image tags: only [A-Za-z0-9_.-], at most 128, and a version's own: no two
# of these versions share one.
tags=()
for v in "$release" "$head" "$plain" "$shallow" "$release+git$date.1.${commits[0]:0:12}"; do
  t=$(tag_of "$v")
  [[ $t =~ ^[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}$ ]] || fail "the tag of $v, '$t', isn't a valid image tag"
  tags+=("$t")
done
[ "$(printf '%s\n' "${tags[@]}" | sort -u | wc -l)" -eq ${#tags[@]} ] || fail "two versions share a tag: ${tags[*]}"
[ "$(FORM=tag version_of "$work/clone" "${commits[0]}")" = "$(tag_of "$head")" ] || fail "HEAD's tag isn't its version's"
echo "image tags: ${tags[*]}"

# The binary's note is the version its build wrote for cpack.
mapfile -t built <"$version_file"
built_version=${built[0]} built_revision=${built[1]}
# An instrumented build may keep a second copy of the text beside the note.
note=$(strings "$binary" | grep '^greeting ' | sort -u || true)
[ "$note" = "greeting $built_version ($built_revision)" ] || fail "the binary's note is '$note', expected 'greeting $built_version ($built_revision)'"
echo "the binary says: $note"
