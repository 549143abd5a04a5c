#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's nginx configuration as it stands there, in conf.d of an nginx
# as Debian ships it (its default site enabled), in front of two replicas: a
# request for the greeting's server name gets the greeting, any other still
# gets Debian's default site; with one replica stopped (SIGSTOP, so it
# accepts but answers nothing), every request still gets the greeting, after
# the proxy's read time-out at worst instead of nginx's default minute. Then
# one replica stopped under wrk's load with no warning at all, by SIGTERM,
# SIGKILL and SIGSTOP, OUTAGE_RUNS times each (5): of every request from
# before the stop to after, none gets a socket error, a time-out or an
# answer outside 2xx.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
image=localhost/greeting:deploy-test
names=(greeting-ng1 greeting-ng2 greeting-nginx)
work=$GREETING_DEPLOY_RUN/nginx
mkdir -p "$work"
stopped=
cleanup() {
  [ -z "$stopped" ] || kill -CONT "$stopped" 2>/dev/null || true
  podman rm -f -t 0 "${names[@]}" >/dev/null 2>&1 || true
}
trap cleanup EXIT

key=$(basename "$GREETING_DEPLOY_NGINX" .tar)
if ! podman image exists "localhost/greeting-test-nginx:$key"; then
  podman import -q "$GREETING_DEPLOY_NGINX" "localhost/greeting-test-nginx:$key" >/dev/null
fi

ips=()
for i in 1 2; do
  # At fixed addresses, so that a stopped one started again is where the
  # configuration says.
  podman run -d --init --name "greeting-ng$i" --ip "10.88.0.21$i" "$image" >/dev/null
  ips+=("$(container_ip "greeting-ng$i")")
  wait_for 10 greets "http://${ips[-1]}:8080/" || fail "replica $i never answered on ${ips[-1]}:8080"
done

# The README's block, from its first comment line to the end of the server
# block, with the replicas' addresses for the example's two.
readme=$(awk '/^    # \/etc\/nginx\/conf.d\/greeting.conf/ {on = 1} on {print} on && /^    server \{$/ {server = 1}
              on && server && /^    }$/ {exit}' README.md | sed 's/^    //')
grep -q '^server {' <<<"$readme" || fail "the README's nginx configuration wasn't found: $readme"
[ "$(grep -c '^    server 10\.88\.[12]\.2:8080' <<<"$readme")" -eq 2 ] || fail "the README's upstream doesn't name the two example instances: $readme"
sed -e "s/10\.88\.1\.2:8080/${ips[0]}:8080/; s/10\.88\.2\.2:8080/${ips[1]}:8080/" <<<"$readme" >"$work/greeting.conf"
name=$(sed -n 's/^ *server_name \([^ ;]*\);.*/\1/p' "$work/greeting.conf")
[ -n "$name" ] || fail "the README's server block has no server_name"

podman run -d --name greeting-nginx -v "$work/greeting.conf:/etc/nginx/conf.d/greeting.conf:ro" \
  "localhost/greeting-test-nginx:$key" nginx -g 'daemon off;' >/dev/null
podman exec greeting-nginx test -L /etc/nginx/sites-enabled/default || fail "the nginx image has no default site enabled"
podman exec greeting-nginx nginx -t >"$work/nginx-t.log" 2>&1 || fail "nginx -t: $(cat "$work/nginx-t.log")"
nginx_ip=$(container_ip greeting-nginx)
via() { curl -s --max-time "$2" -H "Host: $1" "http://$nginx_ip${3:-/any/path}"; }
ours() { [ "$(via "$name" 3)" = "Hello World!" ]; }
wait_for 10 ours || fail "nginx never answered the greeting for $name: $(via "$name" 3); $(podman logs greeting-nginx 2>&1 | tail -5)"
via other.example 3 / | grep -q 'Welcome to nginx' || fail "Debian's default site no longer answers other names: $(via other.example 3 / | head -5)"
echo "nginx: $name gets the greeting from the replicas, other names Debian's default site"

# Both replicas take requests (nginx's upstream round-robin).
for i in $(seq 1 20); do ours || fail "request $i through nginx failed"; done

# One replica stopped: it accepts connections but answers nothing. Each
# request is answered, by the other replica, within the read time-out and
# the retry.
timeout=$(sed -n 's/^ *proxy_read_timeout \([0-9]*\)s;.*/\1/p' "$work/greeting.conf")
[ -n "$timeout" ] || fail "the README's block sets no proxy_read_timeout in seconds"
# The server's own process (the container's init, --init, is its parent).
stopped=$(podman top greeting-ng1 hpid,comm | awk '$2 == "greeting" {print $1}')
[ -n "$stopped" ] || fail "no greeting process in greeting-ng1: $(podman top greeting-ng1 hpid,comm)"
kill -STOP "$stopped"
slowest=0
for i in 1 2 3 4; do
  start=$(date +%s%N)
  [ "$(via "$name" $((timeout * 3)))" = "Hello World!" ] || fail "with a replica stopped, request $i got no greeting"
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  [ "$ms" -gt "$slowest" ] && slowest=$ms
done
kill -CONT "$stopped"
stopped=
# One request at least went to the stopped replica first and waited the
# time-out out (nginx then leaves it out for fail_timeout): the slowest.
[ "$slowest" -ge $((timeout * 1000 - 100)) ] || fail "with a replica stopped, no request waited the ${timeout} s time-out (slowest $slowest ms): was the stopped replica ever asked?"
[ "$slowest" -lt $((timeout * 2000 + 2000)) ] || fail "with a replica stopped, a request took $slowest ms"
echo "one replica stopped: 4 requests all answered, the slowest in $slowest ms (read time-out ${timeout} s), not nginx's default 60 s"

# One replica stopped under load, each way in turn, the two taking turns. A
# replica that failed is left out for fail_timeout (10 s), and one that fails
# meanwhile leaves nginx with none ("no live upstreams", 502): a reload,
# once the stopped one answers again, starts each run with both in.
# The replica stopped above is still left out for its fail_timeout: a reload
# starts with both in.
podman exec greeting-nginx nginx -s reload >/dev/null 2>&1 || fail "nginx -s reload failed"
sleep 1
runs=${OUTAGE_RUNS:-5}
total=0
for way in stop kill sigstop; do
  for ((run = 1; run <= runs; run++)); do
    i=$(( (run % 2) + 1 ))
    outage "$way" "greeting-ng$i" "http://$nginx_ip/" -H "Host: $name"
    echo "nginx, replica $i stopped by $way, run $run: $result"
    [ "$lost" -eq 0 ] || fail "nginx lost $lost requests when a replica was stopped by $way: $result; nginx's statuses: $(podman exec greeting-nginx awk '{print $9}' /var/log/nginx/access.log | sort | uniq -c | tr '\n' ' '); its errors: $(podman exec greeting-nginx tail -5 /var/log/nginx/error.log)"
    total=$((total + $(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["requests"])' "$result")))
    revive "greeting-ng$i"
    podman exec greeting-nginx nginx -s reload >/dev/null 2>&1 || fail "nginx -s reload failed"
    sleep 1
    ours || fail "nginx doesn't answer after the reload"
  done
done
echo "nginx, one of two replicas stopped under load by stop, kill and sigstop, $runs runs each: $total requests, none lost"
