#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# empty-root.sh STATIC_BINARY DOCKERFILE
# The container image's layout without a container engine: the static binary,
# stripped as the image's build strips it, alone in an otherwise empty root (a
# fresh tmpfs: no /etc, /dev, /proc, /lib or /tmp), started there with chroot
# as the image's numeric user 65534, in a private network namespace.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
binary=$(realpath "$1")
dockerfile=$(realpath "$2")
enter_private_netns "$@"
command -v chroot >/dev/null || skip "chroot is missing"

work=$(mktemp -d)
# Lazily: a process just killed may hold the root for a moment longer.
trap 'umount -l "$work/root" 2>/dev/null; rm -rf "$work" 2>/dev/null || true' EXIT
mkdir "$work/root"
mount -t tmpfs -o mode=0755 greeting-root "$work/root"
cp "$binary" "$work/root/greeting"
strip "$work/root/greeting" 2>/dev/null || true
listing=$(cd "$work/root" && find . -mindepth 1)
[ "$listing" = "./greeting" ] || fail "the root holds more than the binary: $listing"

serve_greeting empty-root chroot --userspec=65534:65534 "$work/root" /greeting

# A failure is reported the same way without a C library's data files: the
# system's error text comes from inside the binary.
hold_port
bind_failure empty-root-port-in-use chroot --userspec=65534:65534 "$work/root" /greeting
release_port

# Arguments change nothing (a container runtime may pass some).
serve_greeting empty-root-with-args chroot --userspec=65534:65534 "$work/root" /greeting --port 9090 -h

# In a container the server is PID 1 of a PID namespace of its own, where the
# kernel drops every signal it has no handler for but SIGKILL and SIGSTOP: the
# image's STOPSIGNAL must still end it, or `docker stop` would hang for its
# grace period.
stopsignal=$(sed -n 's/^STOPSIGNAL[[:space:]]\+\([A-Z0-9]\+\).*/\1/p' "$dockerfile")
stopsignal=${stopsignal:-SIGTERM}
unshare --pid --fork --kill-child chroot --userspec=65534:65534 "$work/root" /greeting >"$work/pid1.out" 2>&1 &
launcher=$!
pid=
for _ in $(seq 100); do
  pid=$(pgrep -x -P "$launcher" greeting || true)
  [ -n "$pid" ] && curl -s -o /dev/null http://127.0.0.1:8080/ && break
  sleep 0.1
done
[ -n "$pid" ] || fail "the server didn't start as PID 1: $(cat "$work/pid1.out")"
grep -q $'^NSpid:\t[0-9]\+\t1$' "/proc/$pid/status" || fail "the server isn't PID 1 of its namespace: $(grep NSpid "/proc/$pid/status")"
[ "$(curl -s http://127.0.0.1:8080/)" = "Hello World!" ] || fail "the server as PID 1 doesn't greet"
kill -s "${stopsignal#SIG}" "$pid"
for _ in $(seq 30); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  kill -KILL "$pid"
  fail "the image's stop signal $stopsignal doesn't end the server as PID 1 of its namespace"
fi
wait "$launcher" 2>/dev/null || true
echo "as PID 1 of its own namespace, the image's stop signal $stopsignal ends it"
