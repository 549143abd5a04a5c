# SPDX-License-Identifier: MIT
# The Debian package's unit under systemd itself: systemd as PID 1 of a
# container with the package installed. `systemctl enable --now` starts the
# server, the journal has its start-up line, a killed server is back after the
# unit's restart delay, `systemctl stop` ends it, `systemd-analyze security`
# rates the unit 1.2 or better, and the README's per-instance template
# verifies clean.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
image=localhost/greeting-systemd:deploy-test
name=greeting-systemd
ctx=$(mktemp -d)
cleanup() { podman rm -f -t 0 "$name" >/dev/null 2>&1 || true; rm -rf "$ctx"; }
trap cleanup EXIT

cp "$GREETING_DEPLOY_DEB" "$ctx/greeting.deb"
cat >"$ctx/Containerfile" <<'CF'
FROM localhost/debian:12
COPY greeting.deb /tmp/
RUN dpkg -i /tmp/greeting.deb && rm /tmp/greeting.deb
CMD ["/sbin/init"]
CF
podman build -q --pull=never -t "$image" "$ctx" >"$ctx/build.log" 2>&1 || { cat "$ctx/build.log"; fail "building the systemd image failed"; }
podman run -d --name "$name" --systemd=always "$image" >/dev/null
inside() { podman exec "$name" "$@"; }
booted() { [[ $(inside systemctl is-system-running 2>/dev/null) == @(running|degraded) ]]; }
wait_for 30 booted || fail "systemd in the container never finished booting: $(inside systemctl is-system-running 2>&1)"
ip=$(container_ip "$name")

inside systemctl enable --now greeting >/dev/null 2>&1 || fail "systemctl enable --now greeting failed: $(inside systemctl status greeting 2>&1)"
wait_for 10 greets "http://$ip:8080/" || fail "the service never answered on $ip:8080: $(inside systemctl status greeting 2>&1)"
journal() { inside journalctl -u greeting -o cat --no-pager; }
listening() { [ "$(journal | grep -cx 'listening port 8080')" -eq "$1" ]; }
wait_for 5 listening 1 || fail "the journal lacks 'listening port 8080': $(journal)"
[ "$(inside systemctl is-enabled greeting)" = enabled ] || fail "greeting isn't enabled"
echo "enable --now: the server answers on $ip:8080 and the journal has 'listening port 8080'"

# A kill of the server: back, as a new process, after RestartSec.
prop() { inside systemctl show -p "$1" --value greeting; }
delay=$(prop RestartUSec)
[ "$delay" = 2s ] || fail "RestartSec is $delay, expected 2s"
old=$(prop MainPID)
start=$(date +%s%N)
inside kill -KILL "$old"
restarted() { local pid; pid=$(prop MainPID); [ "$pid" != 0 ] && [ "$pid" != "$old" ] && greets "http://$ip:8080/"; }
wait_for 7 restarted || fail "the killed server wasn't back within 7 s: $(inside systemctl status greeting 2>&1)"
ms=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$(prop NRestarts)" = 1 ] || fail "NRestarts is $(prop NRestarts) after one kill"
wait_for 5 listening 2 || fail "the restarted server's start-up line isn't in the journal: $(journal)"
echo "killed, it answered again after $ms ms (RestartSec=$delay), as a new process"

inside systemctl stop greeting
[ "$(prop ActiveState)" = inactive ] || fail "after systemctl stop: $(prop ActiveState) ($(prop Result))"
[ "$(prop Result)" = success ] || fail "systemctl stop: Result=$(prop Result)"
! curl -s --max-time 2 -o /dev/null "http://$ip:8080/" || fail "the server still answers after systemctl stop"
! inside pgrep -x greeting >/dev/null || fail "a greeting process is left after systemctl stop"
echo "systemctl stop: ended, nothing answers, no process left"

score=$(inside systemd-analyze security greeting 2>&1 | sed -n 's/.*Overall exposure level for greeting.service: \([0-9.]*\).*/\1/p')
[ -n "$score" ] || fail "systemd-analyze security gave no score: $(inside systemd-analyze security greeting 2>&1 | tail -3)"
awk -v s="$score" 'BEGIN {exit !(s <= 1.2)}' || fail "systemd-analyze security rates the unit $score, over 1.2"
echo "systemd-analyze security: $score"

# The README's template for one instance per network namespace, run as it
# stands there, then verified: the template and an instance of it (the man
# page reference is checked by tests/packaging/unit.sh; the image has no man).
readme=$(sed -n '/^    sed .s|^\\\[Service\\\]|/,/cpus\.conf$/p' README.md | sed 's/^    //')
[ -n "$readme" ] || fail "the README's greeting@.service commands weren't found"
inside bash -c "$readme" && inside systemctl daemon-reload || fail "the README's template commands failed: $readme"
for unit in greeting@.service greeting@1.service; do
  out=$(inside systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify $unit: $out"
  [ -z "$out" ] || fail "systemd-analyze verify $unit: $out"
done
[ "$(inside systemctl show -p CPUAffinity --value greeting@1)" = 0-3 ] || fail "greeting@1 has CPUAffinity '$(inside systemctl show -p CPUAffinity --value greeting@1)'"
echo "the README's greeting@.service and its instance verify clean"
