#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# deb.sh static|dynamic TREE
# The package cpack built in TREE (the one greeting*.deb there): its control fields and contents, then a real dpkg
# install into a scratch root (its own dpkg database, nothing else in it), the
# installed binary serving in a private network namespace, and a clean removal.
#   static:  no Depends; the scratch root is chrooted into, so the installed
#            binary runs with nothing but the package around it.
#   dynamic: Depends names the package of every shared library the binary
#            needs, each installed here at a version that satisfies it; the
#            installed binary runs on this machine's libraries.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
kind=$1
debs=("$(realpath "$2")"/greeting*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package in $2, found: ${debs[*]}"
deb=${debs[0]}
enter_private_netns "$@"
command -v dpkg-deb >/dev/null || skip "dpkg is missing"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = greeting ] || fail "Package: '$(field Package)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: '$(field Architecture)'"
[ -n "$(field Version)" ] || fail "no Version"
[[ "$(field Maintainer)" == *'<'*@*'>' ]] || fail "Maintainer without an address: '$(field Maintainer)'"
[ -n "$(field Description)" ] || fail "no Description"

# Exactly the binary, the unit, the man page, the copyright file and the
# changelog, owned by root.
dpkg-deb -c "$deb" >"$work/contents"
files=$(awk '$1 ~ /^-/ {print $6}' "$work/contents" | sort | tr '\n' ' ')
expected="./usr/bin/greeting ./usr/lib/systemd/system/greeting.service ./usr/share/doc/greeting/changelog.gz ./usr/share/doc/greeting/copyright "
# The static package tells lintian its binary is static on purpose.
[ "$kind" = static ] && expected+="./usr/share/lintian/overrides/greeting "
expected+="./usr/share/man/man1/greeting.1.gz "
[ "$files" = "$expected" ] || fail "package files: '$files', expected '$expected'"
awk '$2 != "root/root" {exit 1}' "$work/contents" || fail "entries not owned by root: $(awk '$2 != "root/root"' "$work/contents")"
grep -q '^-rwxr-xr-x .* \./usr/bin/greeting$' "$work/contents" || fail "the binary isn't mode 0755"

dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/greeting >"$work/greeting"
chmod +x "$work/greeting"
! grep -q '\.symtab' <<<"$(readelf -S "$work/greeting")" || fail "the packaged binary isn't stripped"

depends=$(field Depends)
case $kind in
  static)
    [ -z "$depends" ] || fail "the static package depends on '$depends'"
    ;;
  dynamic)
    # The package owning each library the binary needs must be depended on.
    for lib in $(readelf -d "$work/greeting" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      path=$(ldd "$work/greeting" | awk -v lib="$lib" '$1 == lib {print $3}')
      [ -n "$path" ] || fail "$lib isn't found on this machine"
      owner=
      for candidate in "$path" "/usr$path" "${path#/usr}"; do
        owner=$(dpkg -S "$candidate" 2>/dev/null | awk -F: 'NR == 1 {print $1}') && [ -n "$owner" ] && break
      done
      [ -n "$owner" ] || fail "no installed package owns $path"
      [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] \
        || fail "Depends '$depends' lacks $owner, which provides $lib"
    done
    # Every dependency is installed here at a version that satisfies it.
    IFS=',' read -ra deps <<<"$depends"
    for dep in "${deps[@]}"; do
      dep=$(echo "$dep" | xargs)
      name=${dep%% *}
      version=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null) || fail "dependency $name isn't installed here"
      if [[ $dep =~ \(([<>=]+)\ *([^\)]+)\) ]]; then
        op=${BASH_REMATCH[1]} want=${BASH_REMATCH[2]}
        case $op in '>=') op=ge ;; '<=') op=le ;; '=') op=eq ;; '>>') op=gt ;; '<<') op=lt ;; esac
        dpkg --compare-versions "$version" "$op" "$want" || fail "dependency '$dep' not met by $name $version"
      fi
    done
    echo "Depends: $depends (every needed library's package, each satisfied here)"
    ;;
  *) fail "kind must be static or dynamic" ;;
esac

# A real dpkg install into a scratch root of its own.
root=$work/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
: >"$root/var/lib/dpkg/status"
# The scratch root holds no shell for the maintainer scripts to run in, so
# they run outside it, told the root (DPKG_ROOT), whose files alone they touch.
force=(--force-script-chrootless)
[ "$kind" = dynamic ] && force+=(--force-depends)  # the scratch database holds no C library
dpkg --root="$root" "${force[@]}" -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' greeting | grep -qx 'install ok installed' \
  || fail "greeting isn't recorded as installed"
[ -x "$root/usr/bin/greeting" ] || fail "no executable /usr/bin/greeting after install"
grep -qx 'ExecStart=/usr/bin/greeting' "$root/usr/lib/systemd/system/greeting.service" \
  || fail "the installed unit doesn't start /usr/bin/greeting: $(grep ExecStart "$root/usr/lib/systemd/system/greeting.service")"
if command -v groff >/dev/null; then
  zcat "$root/usr/share/man/man1/greeting.1.gz" | groff -b -ww -z -man -Tutf8 2>"$work/groff.err"
  [ ! -s "$work/groff.err" ] || fail "the installed man page renders with warnings: $(cat "$work/groff.err")"
fi

if [ "$kind" = static ]; then
  chmod 0755 "$root"
  serve_greeting deb-static chroot --userspec=65534:65534 "$root" /usr/bin/greeting
else
  serve_greeting deb-dynamic "$root/usr/bin/greeting"
fi

dpkg --root="$root" --force-script-chrootless --purge greeting >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge failed"; }
left=$(cd "$root" && find . -path ./var -prune -o -type f -print)
[ -z "$left" ] || fail "files left after purge: $left"
echo "$kind package: installed, served, purged"
