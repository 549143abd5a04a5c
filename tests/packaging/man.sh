#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# man.sh PAGE
# The man page renders without a warning, its NAME line reads the way
# apropos and whatis need it, and it has the sections operators look for.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
page=$1
command -v groff >/dev/null || skip "groff is missing (Debian package groff-base)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

groff -b -ww -z -man -Tutf8 "$page" 2>"$work/warnings" || fail "groff failed: $(cat "$work/warnings")"
[ ! -s "$work/warnings" ] || fail "groff warnings: $(cat "$work/warnings")"
groff -man -Tascii -P-cbou "$page" >"$work/page"
for section in NAME SYNOPSIS DESCRIPTION REQUESTS OUTPUT 'EXIT STATUS' SIGNALS FILES ENVIRONMENT; do
  grep -qx "$section" "$work/page" || fail "no $section section"
done
grep -q '/proc/sys/net/core/somaxconn' "$work/page" || fail "FILES doesn't name /proc/sys/net/core/somaxconn"

if command -v man >/dev/null; then
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>"$work/man.err" >/dev/null || fail "man -l failed: $(cat "$work/man.err")"
  [ ! -s "$work/man.err" ] || fail "man -l warnings: $(cat "$work/man.err")"
fi
# Header names, values and statuses are quoted as sent: at any width, none is
# hyphenated and no header name is parted from its value; and each entry of
# REQUESTS has its tag on a line of its own, the short ones too.
for width in $(seq 50 5 120); do
  groff -man -Tutf8 -rLL=${width}n -P-cbou "$page" 2>/dev/null >"$work/page.$width"
  if grep -nE '‐$|(Content-|Connection:|Content-Length:|Content-Type:|Expect:)$' "$work/page.$width" >"$work/broken"; then
    fail "at $width columns a word or header is broken across lines: $(cat "$work/broken")"
  fi
  for tag in Greeting 'Unclean paths' 'OPTIONS \*' 'CONNECT host:port' Refusals Expect Bodies; do
    grep -qE "^ {7}$tag\$" "$work/page.$width" || fail "at $width columns the tag '$tag' doesn't stand on its own line"
  done
done

if command -v lexgrog >/dev/null; then
  whatis=$(lexgrog "$page") || fail "lexgrog can't parse the NAME section: $whatis"
  [[ $whatis == *'"greeting - '* ]] || fail "whatis entry: $whatis"
fi
echo "man page renders cleanly"
