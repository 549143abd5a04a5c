#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# unit.sh BUILD_TREE [STATIC_BINARY]
# The installed systemd unit: `systemd-analyze verify` accepts it (its
# ExecStart and its man page reference resolve), `systemd-analyze security`
# rates it well hardened, and its system call filter lets through every system
# call the server makes while it starts, serves and fails to bind (traced with
# strace, when present) so that the hardening can't break it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tree=$(realpath "$1")
command -v systemd-analyze >/dev/null || skip "systemd-analyze is missing (Debian package systemd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$tree" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }
unit=$work/prefix/lib/systemd/system/greeting.service

# Documentation=man:greeting(1) is checked with man, which must find the page.
MANPATH=$work/prefix/share/man systemd-analyze verify "$unit" >"$work/verify" 2>&1 \
  || fail "systemd-analyze verify: $(cat "$work/verify")"
[ ! -s "$work/verify" ] || fail "systemd-analyze verify warns: $(cat "$work/verify")"
echo "systemd-analyze verify: clean"

# 2.0 or less on systemd's 0 to 10 exposure scale (the unit rates 1.2).
systemd-analyze security --offline=yes --threshold=20 "$unit" >"$work/security" 2>&1 \
  || { cat "$work/security"; fail "exposure above 2.0"; }
tail -1 "$work/security"

# The server exits with status 0 when serving fails, which Restart=on-failure
# would take for a clean stop: only "always" brings it back.
grep -qx 'Restart=always' "$unit" || fail "the unit doesn't restart the server whatever its exit status"
# Dropping the made-up user still rates within the threshold above.
grep -qx 'DynamicUser=yes' "$unit" || fail "the unit doesn't run the server as a dynamic user"

# The filter: the allowed groups and names minus the denied ones, with the
# groups expanded by systemd itself.
expand() {  # expand NAME...: system call names, groups expanded recursively
  local item
  for item in "$@"; do
    if [[ $item == @* ]]; then
      # shellcheck disable=SC2046
      expand $(systemd-analyze syscall-filter "$item" | awk 'NR > 1 && $1 !~ /^#/ {print $1}')
    else
      echo "$item"
    fi
  done
}
allowed=() denied=()
while IFS= read -r line; do
  value=${line#SystemCallFilter=}
  if [[ $value == '~'* ]]; then
    read -ra names <<<"${value#\~}"
    denied+=("${names[@]}")
  else
    read -ra names <<<"$value"
    allowed+=("${names[@]}")
  fi
done < <(grep '^SystemCallFilter=' "$unit")
[ ${#allowed[@]} -gt 0 ] || fail "the unit has no system call allow-list"
expand "${allowed[@]}" | sort -u >"$work/allowed"
expand "${denied[@]}" | sort -u >"$work/denied"
comm -23 "$work/allowed" "$work/denied" >"$work/permitted"

if ! command -v strace >/dev/null; then
  echo "strace is missing: the system calls the server makes weren't checked against the filter"
  exit 0
fi
# The server's own runs, traced, each in a private network namespace: the
# installed binary and, when given, the static one (the same unit runs either).
cat >"$work/trace.sh" <<'TRACE'
set -u
binary=$1 out=$2
ip link set lo up
strace -f -qq -o "$out.trace" "$binary" >"$out.out" 2>&1 &
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8080/ && break; sleep 0.1; done
curl -s -o /dev/null http://127.0.0.1:8080/x -H 'Connection: close'
curl -s -o /dev/null -X POST --data-binary @"$binary" http://127.0.0.1:8080/big
strace -f -qq -o "$out.fail.trace" "$binary" >"$out.fail.out" 2>&1
# Leaving ends the namespace's processes, the traced server among them.
TRACE
if [ "$(id -u)" != 0 ] || ! unshare --net --mount --pid --fork true 2>/dev/null; then
  skip "needs root and namespaces to trace the server"
fi
binaries=("$work/prefix/bin/greeting")
[ -n "${2:-}" ] && binaries+=("$(realpath "$2")")
for binary in "${binaries[@]}"; do
  unshare --net --mount --pid --fork --kill-child bash "$work/trace.sh" "$binary" "$work/run" \
    || fail "tracing $binary failed"
  grep -q 'bind: address already in use' "$work/run.fail.out" \
    || fail "the second traced run of $binary didn't fail to bind: $(cat "$work/run.fail.out")"
  cat "$work/run.trace" "$work/run.fail.trace" \
    | sed -n 's/^[0-9]\+ \+\([a-z0-9_]\+\)(.*/\1/p' | sort -u >"$work/used"
  [ "$(wc -l <"$work/used")" -gt 10 ] || fail "the trace of $binary shows too few system calls: $(cat "$work/used")"
  # execve is made by the service manager on the service's behalf.
  grep -vx execve "$work/used" | comm -23 - "$work/permitted" >"$work/blocked" || true
  [ ! -s "$work/blocked" ] \
    || fail "the unit's SystemCallFilter blocks system calls $binary makes: $(tr '\n' ' ' <"$work/blocked")"
  echo "every system call $binary made ($(wc -l <"$work/used")) is allowed by the unit's filter"
done
