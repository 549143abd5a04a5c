# SPDX-License-Identifier: MIT
# The Debian package's unit under systemd itself: systemd as PID 1 of a
# container with the package installed. `systemctl enable --now` starts the
# server, the journal has its start-up line, a killed server is back after the
# unit's restart delay, `systemctl stop` ends it, `systemd-analyze security`
# rates the unit 1.2 or better, and the README's per-instance template
# verifies clean. With port 8080 taken the unit ends "failed" at its start
# limit, the bind error in the journal. Then the package's life with apt, as
# the README has it: a rollback to an older package and an upgrade back each
# leave the running server a new process of the new binary; a removal stops
# it, and installing it again brings it back as it was, running or stopped;
# a purge removes its enable link. Last, an instance in a network namespace
# of its own, made by the README's units, answers in it, and again after the
# container is rebooted, which empties /run and the namespaces with it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
image=localhost/greeting-systemd:deploy-test
name=greeting-systemd
ctx=$(mktemp -d)
cleanup() { podman rm -f -t 0 "$name" >/dev/null 2>&1 || true; rm -rf "$ctx"; }
trap cleanup EXIT

# The package built from this tree, installed; an older one (the release its
# version is a snapshot after) kept beside it for the rollback.
new_deb=$(basename "$GREETING_DEPLOY_DEB") old_deb=$(basename "$GREETING_DEPLOY_DEB_OLD")
cp "$GREETING_DEPLOY_DEB" "$GREETING_DEPLOY_DEB_OLD" "$ctx/"
new_version=$(dpkg-deb -f "$GREETING_DEPLOY_DEB" Version) old_version=$(dpkg-deb -f "$GREETING_DEPLOY_DEB_OLD" Version)
dpkg --compare-versions "$new_version" gt "$old_version" || fail "the package $new_version isn't newer than $old_version"
cat >"$ctx/Containerfile" <<CF
FROM localhost/debian:12
COPY $new_deb $old_deb /root/
RUN dpkg -i /root/$new_deb
CMD ["/sbin/init"]
CF
podman build -q --pull=never -t "$image" "$ctx" >"$ctx/build.log" 2>&1 || { cat "$ctx/build.log"; fail "building the systemd image failed"; }
# Privileged, to make network namespaces (a mount, links) for the
# per-instance units: with CAP_SYS_ADMIN added alone, systemd there fails to
# start a DynamicUser= service (status 217/USER).
podman run -d --name "$name" --systemd=always --privileged "$image" >/dev/null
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
readme=$(sed -n '/^    cat >\/etc\/systemd\/system\/greeting-netns@.service/,/cpus\.conf$/p' README.md | sed 's/^    //')
[ -n "$readme" ] || fail "the README's greeting@.service commands weren't found"
inside bash -c "$readme" && inside systemctl daemon-reload || fail "the README's template commands failed: $readme"
for unit in greeting-netns@.service greeting-netns@1.service greeting@.service greeting@1.service; do
  out=$(inside systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify $unit: $out"
  [ -z "$out" ] || fail "systemd-analyze verify $unit: $out"
done
[ "$(inside systemctl show -p CPUAffinity --value greeting@1)" = 0-3 ] || fail "greeting@1 has CPUAffinity '$(inside systemctl show -p CPUAffinity --value greeting@1)'"
[ "$(inside systemctl show -p BindsTo --value greeting@1)" = greeting-netns@1.service ] || fail "greeting@1 isn't bound to greeting-netns@1: $(inside systemctl show -p BindsTo --value greeting@1)"
echo "the README's greeting-netns@.service, greeting@.service and their instances verify clean"

# Port 8080 taken (by a second server started by hand): each start fails to
# bind, and at the start limit the unit is "failed", not restarting for ever.
inside systemctl reset-failed greeting  # the start count so far
inside bash -c 'exec /usr/bin/greeting >/dev/null 2>&1 </dev/null &'
wait_for 10 greets "http://$ip:8080/" || fail "the server holding the port never answered"
start=$(date +%s%N)
inside systemctl start greeting
failed() { [ "$(prop ActiveState)" = failed ]; }
wait_for 40 failed || fail "with 8080 taken the unit never failed: $(prop ActiveState) ($(prop Result)), $(prop NRestarts) restarts"
ms=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$(prop Result)" = start-limit-hit ] || fail "the unit failed with Result=$(prop Result), expected start-limit-hit"
journal | grep -x 'listen tcp :8080: bind: address already in use' >/dev/null || fail "the journal lacks the bind error: $(journal | tail -5)"
echo "with 8080 taken: failed after $ms ms and $(prop NRestarts) restarts (start-limit-hit); the journal has the bind error"
inside pkill -x greeting
inside systemctl reset-failed greeting

# What runs: its process and the version its binary's note carries, read
# through /proc/PID/exe (" (deleted)" when the file it ran from is gone).
running() {  # running VERSION: the server runs from /usr/bin/greeting of VERSION; sets $pid
  pid=$(prop MainPID)
  [ "$pid" != 0 ] && greets "http://$ip:8080/" || return 1
  [ "$(inside readlink "/proc/$pid/exe")" = /usr/bin/greeting ] || return 1
  # grep reads to the end: with -q it would stop at the match, and strings,
  # cut off, would fail the pipeline.
  inside strings "/proc/$pid/exe" | grep "^greeting $1 (" >/dev/null || return 1
}
inside systemctl start greeting
wait_for 10 running "$new_version" || fail "the server doesn't run $new_version from /usr/bin/greeting"
before=$pid

# A rollback is refused without --allow-downgrades, then made with it (the
# README's line): the postinst restarts the running server.
apt_get() { inside env DEBIAN_FRONTEND=noninteractive apt-get -qq -o Dpkg::Use-Pty=0 "$@" </dev/null; }
! apt_get install -y "/root/$old_deb" >"$ctx/apt.log" 2>&1 || fail "apt-get put the older $old_version in place without --allow-downgrades"
apt_get install -y --allow-downgrades "/root/$old_deb" >"$ctx/apt.log" 2>&1 || { cat "$ctx/apt.log"; fail "the rollback to $old_version failed"; }
wait_for 10 running "$old_version" || fail "after the rollback the server doesn't run $old_version: pid $(prop MainPID), $(inside readlink "/proc/$(prop MainPID)/exe")"
[ "$pid" != "$before" ] || fail "the rollback left the same process running"
echo "rollback to $old_version: a new process ($before -> $pid) of the older binary"

# An upgrade: a new process of the new binary.
before=$pid
apt_get install -y "/root/$new_deb" >"$ctx/apt.log" 2>&1 || { cat "$ctx/apt.log"; fail "the upgrade to $new_version failed"; }
wait_for 10 running "$new_version" || fail "after the upgrade the server doesn't run $new_version: pid $(prop MainPID), $(inside readlink "/proc/$(prop MainPID)/exe")"
[ "$pid" != "$before" ] || fail "the upgrade left the same process running"
echo "upgrade to $new_version: a new process ($before -> $pid) of the new binary"

# A removal stops it and keeps the enable link; installed again, it is back
# as it was: running if it ran, stopped if not, enabled either way. A purge
# removes the link.
link=/etc/systemd/system/multi-user.target.wants/greeting.service
apt_get remove -y greeting >"$ctx/apt.log" 2>&1 || { cat "$ctx/apt.log"; fail "apt-get remove failed"; }
! inside pgrep -x greeting >/dev/null || fail "a greeting process runs on after apt-get remove"
! curl -s --max-time 2 -o /dev/null "http://$ip:8080/" || fail "the server still answers after apt-get remove"
inside test -L "$link" || fail "apt-get remove took the enable link, which only a purge should"
apt_get install -y "/root/$new_deb" >"$ctx/apt.log" 2>&1 || { cat "$ctx/apt.log"; fail "installing $new_version again failed"; }
wait_for 10 running "$new_version" || fail "removed while running, then installed again, the server doesn't run: $(prop ActiveState)"
[ "$(inside systemctl is-enabled greeting)" = enabled ] || fail "installed again, greeting isn't enabled"
echo "removed while running, installed again: enabled and running ($pid)"
inside systemctl stop greeting
apt_get remove -y greeting >"$ctx/apt.log" 2>&1 || { cat "$ctx/apt.log"; fail "apt-get remove failed"; }
apt_get install -y "/root/$new_deb" >"$ctx/apt.log" 2>&1 || { cat "$ctx/apt.log"; fail "installing $new_version again failed"; }
sleep 1
[ "$(prop ActiveState)" = inactive ] || fail "removed while stopped, then installed again, the server is $(prop ActiveState)"
[ "$(inside systemctl is-enabled greeting)" = enabled ] || fail "installed again, greeting isn't enabled"
echo "removed while stopped, installed again: enabled and stopped"
apt_get remove -y greeting >"$ctx/apt.log" 2>&1 || { cat "$ctx/apt.log"; fail "apt-get remove failed"; }
apt_get purge -y greeting >"$ctx/apt.log" 2>&1 || { cat "$ctx/apt.log"; fail "apt-get purge failed"; }
left=$(inside find /etc/systemd/system -name greeting.service)
[ -z "$left" ] || fail "links left after the purge: $left"
! inside test -e /var/lib/greeting || fail "the purge left /var/lib/greeting"
echo "apt-get remove: stopped, nothing answers, the enable link kept; purge: no link left"

# One instance in a namespace of its own, by the README's units (written
# above): enabled and started, it answers at its address in the namespace;
# the container rebooted, the namespace is made again before the instance
# starts, and it answers again, never having failed.
apt_get install -y "/root/$new_deb" >"$ctx/apt.log" 2>&1 || { cat "$ctx/apt.log"; fail "installing $new_version failed"; }
enable=$(sed -n 's/^    \(systemctl daemon-reload && systemctl enable --now greeting@1\)$/\1/p' README.md)
[ -n "$enable" ] || fail "the README's line enabling greeting@1 wasn't found"
inside bash -c "$enable" >/dev/null 2>&1 || fail "$enable failed: $(inside systemctl status greeting@1 greeting-netns@1 2>&1 | tail -20)"
# Its answer, over the namespace's veth pair, from the container's own
# namespace (the image has no curl: bash's /dev/tcp).
instance_greets() {
  inside timeout 3 bash -c 'exec 3<>/dev/tcp/10.88.1.2/8080 && printf "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" >&3 && cat <&3' \
    | tail -c 12 | grep -x 'Hello World!' >/dev/null
}
wait_for 10 instance_greets || fail "greeting@1 never answered at 10.88.1.2:8080: $(inside systemctl status greeting@1 2>&1 | tail -10)"
echo "greeting@1 answers in its namespace at 10.88.1.2:8080"
podman restart -t 20 "$name" >/dev/null || fail "rebooting the container failed"
wait_for 30 booted || fail "systemd in the container never finished booting again: $(inside systemctl is-system-running 2>&1)"
wait_for 10 instance_greets || fail "after the reboot greeting@1 doesn't answer: $(inside systemctl status greeting@1 greeting-netns@1 2>&1 | tail -20)"
iprop() { inside systemctl show -p "$1" --value greeting@1; }
[ "$(iprop NRestarts)" = 0 ] || fail "after the reboot greeting@1 was restarted $(iprop NRestarts) times: $(inside journalctl -b -u greeting@1 -o cat --no-pager | tail -5)"
! inside journalctl -b -u greeting@1 -o cat --no-pager | grep 'Failed to open network namespace' >/dev/null || fail "after the reboot greeting@1 failed to join its namespace first"
[ "$(inside systemctl is-active greeting-netns@1)" = active ] || fail "greeting-netns@1 is $(inside systemctl is-active greeting-netns@1) after the reboot"
echo "rebooted: greeting-netns@1 made the namespace, greeting@1 answered again without a restart"
