# SPDX-License-Identifier: MIT
# Replicas behind HAProxy, configured as the README shows: three containers
# of the image, one killed under load; HAProxy's health check takes it out,
# and no request sent after that fails.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
image=localhost/greeting:deploy-test
names=(greeting-lb1 greeting-lb2 greeting-lb3)
work=$GREETING_DEPLOY_RUN/balance
mkdir -p "$work"
haproxy_pid=
cleanup() {
  [ -z "$haproxy_pid" ] || kill "$haproxy_pid" 2>/dev/null || true
  podman rm -f -t 0 "${names[@]}" >/dev/null 2>&1 || true
}
trap cleanup EXIT

servers=
for i in 1 2 3; do
  podman run -d --init --name "greeting-lb$i" "$image" >/dev/null
  ip=$(container_ip "greeting-lb$i")
  wait_for 10 greets "http://$ip:8080/" || fail "replica $i never answered on $ip:8080"
  servers+="    server g$i $ip:8080 check"$'\n'
done

# The README's configuration, its server lines replaced by the replicas', with
# a stats socket to read the servers' states from.
readme=$(sed -n '/^    defaults$/,/^        server g2 /p' README.md | sed 's/^    //' | grep -v '^ *server g[0-9] ')
[ -n "$readme" ] || fail "the README's HAProxy configuration wasn't found"
grep -q 'option httpchk' <<<"$readme" || fail "the README's HAProxy configuration has no health check"
printf 'global\n    stats socket %s level admin\n%s\n%s' "$work/haproxy.sock" "$readme" "$servers" >"$work/haproxy.cfg"
haproxy -c -q -f "$work/haproxy.cfg" || fail "haproxy rejects the configuration: $(cat "$work/haproxy.cfg")"
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
haproxy_pid=$!
wait_for 10 greets http://127.0.0.1:80/ || fail "HAProxy never answered: $(cat "$work/haproxy.log")"

result=$(python3 "$(dirname "$0")/lb-load.py" http://127.0.0.1:80/ "$work/haproxy.sock" g2 podman kill greeting-lb2)
echo "under load, replica 2 killed: $result"
field() { python3 -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$result" "$1"; }
[ "$(field down_after_kill_ms)" != None ] || fail "HAProxy never took the killed replica out"
[ "$(field failed_after_down)" -eq 0 ] || fail "$(field failed_after_down) requests sent after the replica was taken out failed: $(field first_failures)"
[ "$(field good_after_down)" -gt 100 ] || fail "too few requests after the replica was taken out to tell: $(field good_after_down)"
[ "$(field good_before_down)" -gt 100 ] || fail "too few requests before the kill to tell: $(field good_before_down)"
echo "HAProxy took the killed replica out $(field down_after_kill_ms) ms after the kill; $(field failed_before_down) requests failed before that, none after"
