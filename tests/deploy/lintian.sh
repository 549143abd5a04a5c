# SPDX-License-Identifier: MIT
# lintian.sh DEB: Debian's package checker on the package cpack made: no error
# and no warning, pedantic tags included; the informational tags it still
# gives are each explained below, and any other fails.
set -euo pipefail
deb=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v lintian >/dev/null || fail "lintian is missing"

# Each tag lintian may still give, with why it is left.
declare -A explained=(
  # The binary is built with the project's own flags, not dpkg-buildflags'.
  [hardening-no-bindnow]=1
  [hardening-no-fortify-functions]=1
  # cpack strips with plain strip, which keeps the compiler's version note.
  [binary-has-unneeded-section]=1
  # The server is run by systemd only; there is no init.d script on purpose.
  [package-supports-alternative-init-but-no-init.d-script]=1
)
out=$(lintian --pedantic --display-info --display-experimental --allow-root --tag-display-limit 0 "$deb" 2>&1) \
  || fail "lintian failed: $out"
unexplained=()
while read -r level _ tag _; do
  case $level in
    E:|W:|X:) unexplained+=("$level $tag") ;;
    I:|P:) [ -n "${explained[$tag]:-}" ] || unexplained+=("$level $tag") ;;
  esac
done < <(grep -E '^[EWIPX]: ' <<<"$out")
if [ ${#unexplained[@]} -gt 0 ]; then
  echo "$out"
  fail "lintian: ${unexplained[*]}"
fi
echo "lintian: no error, no warning, only explained notes ($(grep -cE '^[IP]: ' <<<"$out" || true)) on $deb"
