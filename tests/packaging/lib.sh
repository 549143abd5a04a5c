# SPDX-License-Identifier: MIT
# Helpers for the packaging tests; sourced by each test script.
# A script exits 77 to be counted as skipped by CTest.

fail() { echo "FAIL: $*" >&2; exit 1; }
# In CI (CI=true) every packaging check must run: a skip there is a failure.
skip() {
  if [ "${CI:-}" = true ]; then fail "required in CI, but: $*"; fi
  echo "SKIP: $*"
  exit 77
}

# Re-runs the calling script ($0 with its arguments) as root in a private
# network namespace (only its own loopback, so port 8080 is free and touches
# nothing else), a private mount namespace and a PID namespace whose processes
# all die with the script (its own /proc shows only them). Port 8080 is never bound in the host's namespace.
enter_private_netns() {
  if [ -n "${GREETING_PKG_NETNS:-}" ]; then
    ip link set lo up || fail "can't bring up the loopback interface"
    return 0
  fi
  [ "$(id -u)" = 0 ] || skip "needs root for network namespaces and chroot"
  command -v unshare >/dev/null || skip "unshare (util-linux) is missing"
  command -v curl >/dev/null || skip "curl is missing"
  unshare --net --mount --pid --fork true 2>/dev/null || skip "can't make namespaces here"
  GREETING_PKG_NETNS=1 exec unshare --net --mount --pid --fork --kill-child --mount-proc bash "$0" "$@"
}

# serve_greeting NAME COMMAND...: starts COMMAND (the server) in the
# background with its standard output and error in $work/NAME.out and
# $work/NAME.err, waits until it answers, and checks what it answers over IPv4
# and IPv6: the greeting for a clean path, a redirect for an unclean one.
# Then ends it with SIGTERM and checks it died by that signal having printed
# only the start-up line. Needs $work and the private namespace.
serve_greeting() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  local up=
  for _ in $(seq 100); do
    if curl -s -o /dev/null http://127.0.0.1:8080/; then up=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$up" ]; then
    kill -KILL "$pid" 2>/dev/null
    echo "stdout:"; cat "$work/$name.out"; echo "stderr:"; cat "$work/$name.err"
    fail "$name never answered on 127.0.0.1:8080"
  fi

  local url
  for url in http://127.0.0.1:8080/any/path?q=1 'http://[::1]:8080/'; do
    if [[ $url == *'[::1]'* ]] && ! ip -6 addr show dev lo | grep -q '::1'; then
      echo "no IPv6 on loopback: $url not tried"
      continue
    fi
    curl -s -g -D "$work/$name.head" -o "$work/$name.body" "$url" || fail "$name: $url: curl failed"
    [ "$(cat "$work/$name.body")" = "Hello World!" ] || fail "$name: $url: body '$(cat "$work/$name.body")'"
    [ "$(wc -c <"$work/$name.body")" -eq 12 ] || fail "$name: $url: body is not 12 bytes"
    tr -d '\r' <"$work/$name.head" | grep -qx 'HTTP/1.1 200 OK' || fail "$name: $url: status $(head -1 "$work/$name.head")"
    tr -d '\r' <"$work/$name.head" | grep -qx 'Content-Type: text/plain; charset=utf-8' || fail "$name: $url: no plain-text Content-Type"
  done
  local redirect
  redirect=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' 'http://127.0.0.1:8080/a//b/./c/../d?x=1')
  [ "$redirect" = "301 http://127.0.0.1:8080/a/b/d?x=1" ] || fail "$name: redirect answered '$redirect'"

  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  [ "$status" -eq 143 ] || fail "$name: exit status $status after SIGTERM, expected death by the signal (143)"
  [ "$(cat "$work/$name.out")" = "listening port 8080" ] || fail "$name: standard output: '$(cat "$work/$name.out")'"
  [ ! -s "$work/$name.err" ] || fail "$name: standard error: '$(cat "$work/$name.err")'"
  echo "$name: answered the greeting and the redirect, ended silently by SIGTERM"
}

# bind_failure NAME COMMAND...: with the port held by another process, COMMAND
# must print the start-up line and the bind failure, then exit with status 0.
bind_failure() {
  local name=$1
  shift
  local status=0
  timeout 10 "$@" >"$work/$name.out" 2>"$work/$name.err" || status=$?
  [ "$status" -eq 0 ] || fail "$name: exit status $status with the port in use, expected 0"
  printf 'listening port 8080\nlisten tcp :8080: bind: address already in use\n' | cmp -s - "$work/$name.out" \
    || fail "$name: standard output with the port in use: '$(cat "$work/$name.out")'"
  echo "$name: port in use: start-up line, bind failure line, status 0"
}

# hold_port: binds 8080 in the current namespace with a small Python listener;
# sets $holder to its PID.
hold_port() {
  python3 -c '
import socket, sys, time
try:
    s = socket.socket(socket.AF_INET6)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", 8080))
except OSError:
    s = socket.socket(socket.AF_INET)
    s.bind(("0.0.0.0", 8080))
s.listen(1)
print("held", flush=True)
time.sleep(60)
' >"$work/holder.out" &
  holder=$!
  for _ in $(seq 50); do
    grep -q held "$work/holder.out" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "couldn't hold port 8080"
}

# release_port: ends the listener hold_port started, and waits until it's gone.
release_port() {
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
}
