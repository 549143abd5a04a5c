# SPDX-License-Identifier: MIT
# Replicas behind HAProxy, configured as the README shows: three containers
# of the image, one killed under load; HAProxy's health check takes it out,
# and no request sent after that fails. Then all three replaced one by one
# under load, each taken out of the balancer before its stop signal, as a
# rollout with the pods' preStop sleep does: no request lost of 100,000 or
# more. Then two replicas, as in the README's block, one of them stopped
# under wrk's load with no warning at all: by SIGTERM, by SIGKILL and by
# SIGSTOP, OUTAGE_RUNS times each (5): of every request from before the stop
# to after, none gets a socket error, a time-out or an answer outside 2xx.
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

# A rolling replacement of all three under load, in the order a Deployment's
# rollout and the pods' preStop sleep give: a new replica starts and is
# taken in once its health checks pass; an old one is taken out of the
# balancer (the endpoints going), its requests in flight finish during the
# sleep, and only then is it sent its stop signal (the image's SIGKILL). wrk
# loads HAProxy over keep-alive connections all the while; not one request
# may be lost, out of at least 100,000.
kill "$haproxy_pid" && wait "$haproxy_pid" 2>/dev/null || true
haproxy_pid=
podman rm -f -t 0 "${names[@]}" >/dev/null 2>&1
names=(greeting-old1 greeting-old2 greeting-old3 greeting-new1 greeting-new2 greeting-new3)
servers=
for i in 1 2 3; do
  podman run -d --init --name "greeting-old$i" "$image" >/dev/null
  ip=$(container_ip "greeting-old$i")
  wait_for 10 greets "http://$ip:8080/" || fail "replica old$i never answered on $ip:8080"
  servers+="    server old$i $ip:8080 check"$'\n'
done
# Places for the new replicas, in maintenance until each has its address.
for i in 1 2 3; do servers+="    server new$i 127.0.0.1:8080 check disabled"$'\n'; done
printf 'global\n    stats socket %s level admin\n%s\n%s' "$work/haproxy.sock" "$readme" "$servers" >"$work/haproxy.cfg"
haproxy -c -q -f "$work/haproxy.cfg" || fail "haproxy rejects the configuration: $(cat "$work/haproxy.cfg")"
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy-rolling.log" 2>&1 &
haproxy_pid=$!
wait_for 10 greets http://127.0.0.1:80/ || fail "HAProxy never answered: $(cat "$work/haproxy-rolling.log")"
admin() { python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.settimeout(2); s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode() + b"\n")
out = b""
while chunk := s.recv(65536): out += chunk
sys.stdout.write(out.decode())' "$work/haproxy.sock" "$1"; }
state() { admin "show stat" | awk -F, -v s="$1" '$1 == "greeting" && $2 == s {print $18}'; }
is_up() { [ "$(state "$1")" = UP ]; }

# Bounded: wrk stops after 90 s whatever happens; SIGINT stops it sooner.
wrk -t2 -c32 -d90s --timeout 5s -s "$(dirname "$0")/count.lua" http://127.0.0.1:80/ >"$work/wrk.log" 2>&1 &
wrk_pid=$!
sleep 2
rolling_start=$SECONDS
for i in 1 2 3; do
  podman run -d --init --name "greeting-new$i" "$image" >/dev/null
  ip=$(container_ip "greeting-new$i")
  admin "set server greeting/new$i addr $ip port 8080" >/dev/null
  admin "set server greeting/new$i state ready" >/dev/null
  wait_for 15 is_up "new$i" || { kill -INT "$wrk_pid"; fail "HAProxy never took new$i in: $(state "new$i")"; }
  admin "set server greeting/old$i state maint" >/dev/null
  sleep 1  # the preStop sleep: what was sent to old$i is answered
  podman kill greeting-old$i >/dev/null
  echo "replica old$i replaced by new$i ($ip) after $((SECONDS - rolling_start)) s"
done
# The load goes on for 30 s in all, at least 2 s past the last replacement,
# so the count doesn't hang on how fast the replacements went.
sleep 2
while [ $((SECONDS - rolling_start + 2)) -lt 30 ]; do sleep 1; done
kill -INT "$wrk_pid" 2>/dev/null || true
wait "$wrk_pid" || true
result=$(grep '^{' "$work/wrk.log") || fail "wrk gave no counts: $(cat "$work/wrk.log")"
echo "under load through the rolling replacement: $result"
count() { python3 -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$result" "$1"; }
lost=$(( $(count connect) + $(count read) + $(count write) + $(count status) + $(count timeout) ))
[ "$lost" -eq 0 ] || fail "$lost requests lost during the rolling replacement: $result; HAProxy: $(tail -5 "$work/haproxy-rolling.log")"
[ "$(count requests)" -ge 100000 ] || fail "only $(count requests) requests during the rolling replacement, too few to tell (100,000 needed)"
for i in 1 2 3; do is_up "new$i" || fail "new$i isn't UP after the rolling replacement: $(state "new$i")"; done
echo "rolling replacement of 3 replicas: $(count requests) requests, none lost"

# Two replicas at fixed addresses, so that a stopped one started again is
# where HAProxy's configuration says; one stopped under load, each way in
# turn, the two taking turns at being the one stopped.
kill "$haproxy_pid" && wait "$haproxy_pid" 2>/dev/null || true
haproxy_pid=
podman rm -f -t 0 "${names[@]}" >/dev/null 2>&1
names=(greeting-out1 greeting-out2)
servers=
for i in 1 2; do
  podman run -d --init --name "greeting-out$i" --ip "10.88.0.20$i" "$image" >/dev/null
  wait_for 10 greets "http://10.88.0.20$i:8080/" || fail "replica out$i never answered on 10.88.0.20$i:8080"
  servers+="    server g$i 10.88.0.20$i:8080 check"$'\n'
done
printf 'global\n    stats socket %s level admin\n%s\n%s' "$work/haproxy.sock" "$readme" "$servers" >"$work/haproxy.cfg"
haproxy -c -q -f "$work/haproxy.cfg" || fail "haproxy rejects the configuration: $(cat "$work/haproxy.cfg")"
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy-outage.log" 2>&1 &
haproxy_pid=$!
both_up() { is_up g1 && is_up g2; }
wait_for 10 both_up || fail "HAProxy never had both replicas UP: $(state g1) $(state g2)"
runs=${OUTAGE_RUNS:-5}
total=0
summary=
for way in stop kill sigstop; do
  for ((run = 1; run <= runs; run++)); do
    i=$(( (run % 2) + 1 ))
    outage "$way" "greeting-out$i" http://127.0.0.1:80/
    echo "HAProxy, replica $i stopped by $way, run $run: $result"
    [ "$lost" -eq 0 ] || fail "HAProxy lost $lost requests when a replica was stopped by $way: $result; HAProxy: $(tail -5 "$work/haproxy-outage.log")"
    total=$((total + $(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["requests"])' "$result")))
    revive "greeting-out$i"
    wait_for 15 both_up || fail "HAProxy didn't take replica $i back after $way: $(state "g$i")"
  done
  summary+=" $way"
done
echo "HAProxy, one of two replicas stopped under load by${summary}, $runs runs each: $total requests, none lost"
