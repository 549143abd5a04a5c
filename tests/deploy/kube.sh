#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Kubernetes Deployment and Service in deploy/kubernetes/, played by the
# README's `podman kube play` lines as they stand there: the pod comes up
# from the image the README's build and tag lines made (image.sh), with the
# manifest's confinement in force, answers through the pod's address, and
# `podman kube down` removes all of it. Then the readiness probe, run as the
# kubelet runs it (from outside the pod, with the manifest's path, period,
# time-out and threshold): a server stopped with SIGSTOP turns unready within
# two periods, though a TCP connect still succeeds, and ready again after
# SIGCONT.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
dir=deploy/kubernetes
# The README's lines write greeting-kube.yaml where they run: in the tree.
play=greeting-kube.yaml
[ ! -e "$play" ] || fail "$play is in the tree already; the test would overwrite it"
cleanup() { podman kube down "$play" >/dev/null 2>&1 || true; rm -f "$play"; }
trap cleanup EXIT

# From the sed line to kube play; kube down is run at the end.
readme=$(sed -n '/^    sed -e .*Probe:/,/^    podman kube play greeting-kube.yaml$/p' README.md | sed 's/^    //')
[ "$(grep -c '^podman kube play' <<<"$readme")" -eq 1 ] || fail "the README's podman kube play lines weren't found: $readme"
grep -qx '    podman kube down greeting-kube.yaml' README.md || fail "the README has no podman kube down line"
bash -euo pipefail -c "$readme" >"$GREETING_DEPLOY_RUN/play.log" 2>&1 \
  || { cat "$GREETING_DEPLOY_RUN/play.log"; fail "the README's podman kube play lines failed: $readme"; }

pods=$(podman pod ps --filter label=app.kubernetes.io/name=greeting --format '{{.Name}}')
[ "$(echo "$pods" | wc -w)" -eq 1 ] || fail "expected one greeting pod, found: $pods"
pod=$pods
container=$(podman ps --filter pod="$pod" --format '{{.Names}}' | grep -v -- '-infra$')
[ -n "$container" ] || fail "the pod $pod runs no greeting container: $(podman ps -a --filter pod="$pod")"
ip=$(container_ip "$(podman pod inspect -f '{{.InfraContainerID}}' "$pod")")
[ -n "$ip" ] || fail "the pod has no address"
wait_for 10 greets "http://$ip:8080/" || fail "the pod never answered on $ip:8080: $(podman logs "$container" 2>&1)"
echo "pod $pod answers the greeting on $ip:8080"

# podman runs a probe as a health check inside the container (an HTTP probe
# as `curl`, from a shell); the image holds the server alone, so there it
# could never pass. The README's lines take the probes out of what podman
# plays, and the pod has no health check to fail.
[ "$(podman inspect -f '{{.Config.Healthcheck}}' "$container")" = "<nil>" ] \
  || fail "podman took a health check from the played manifest: $(podman inspect -f '{{.Config.Healthcheck}}' "$container")"
echo "podman plays it without a health check (its probes are the kubelet's, below)"

# The confinement the manifest asks for, as the running server has it.
pid=$(podman inspect -f '{{.State.Pid}}' "$container")
status=/proc/$pid/status
while IFS='|' read -r field expected what; do
  actual=$(awk -v f="$field:" '$1 == f {$1 = ""; print substr($0, 2)}' "$status" | tr -s '\t ' ' ')
  [ "$actual" = "$expected" ] || fail "$what: $field is '$actual', expected '$expected'"
done <<'CASES'
Uid|65534 65534 65534 65534|runAsUser and runAsNonRoot
Gid|65534 65534 65534 65534|runAsGroup
CapEff|0000000000000000|capabilities drop ALL
CapPrm|0000000000000000|capabilities drop ALL
CapBnd|0000000000000000|capabilities drop ALL
NoNewPrivs|1|allowPrivilegeEscalation false
Seccomp|2|seccompProfile RuntimeDefault
CASES
while IFS='|' read -r format expected what; do
  actual=$(podman inspect -f "$format" "$container")
  [ "$actual" = "$expected" ] || fail "$what: $format is '$actual', expected '$expected'"
done <<'CASES'
{{.HostConfig.ReadonlyRootfs}}|true|readOnlyRootFilesystem
{{.HostConfig.Memory}}|33554432|the memory limit, 32Mi
{{.HostConfig.CpuQuota}} {{.HostConfig.CpuPeriod}}|100000 100000|the CPU limit, one CPU
CASES
echo "the server in the pod holds $(awk '$1 == "VmRSS:" {print $2, $3}' "$status") ($(ls "/proc/$pid/task" | wc -l) threads)"
echo "confinement: uid 65534, no capabilities, no new privileges, seccomp filter, read-only root, 32Mi and one CPU"

# The readiness probe as the manifest has it, run the kubelet's way: an HTTP
# GET from outside the pod every period, failed by a time-out or a status
# outside 200-399; failureThreshold failures in a row make it unready,
# successThreshold successes ready.
probe=$(node -e '
  const { createRequire } = require("node:module");
  const YAML = createRequire(process.argv[1] + "/node_modules/x.js")("yaml");
  const d = YAML.parse(require("node:fs").readFileSync(process.argv[2], "utf8"));
  const p = d.spec.template.spec.containers[0].readinessProbe;
  console.log(p.httpGet.path, p.periodSeconds ?? 10, p.timeoutSeconds ?? 1, p.failureThreshold ?? 3, p.successThreshold ?? 1);
' "$GREETING_DEPLOY_CACHE/npm" "$dir/deployment.yaml")
read -r path period timeout failures successes <<<"$probe"
echo "readiness probe: GET $path every ${period} s, time-out ${timeout} s, unready after $failures failures, ready after $successes successes"
probe_ok() {
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time "$timeout" "http://$ip:8080$path") || return 1
  [ "$code" -ge 200 ] && [ "$code" -lt 400 ]
}
# probe_until STATE: probes every period until the state is STATE (ready or
# unready), at most 10 periods; prints the milliseconds it took. The first
# probe comes a period after the call, as when the kubelet probed just before
# the change: the slowest it would see it.
probe_until() {
  local want=$1 start run=0 i began
  start=$(date +%s%N)
  began=$start
  for ((i = 0; i < 10; i++)); do
    sleep "$(awk -v p="$period" -v b="$began" -v n="$(date +%s%N)" 'BEGIN {s = p - (n - b) / 1e9; print (s > 0 ? s : 0)}')"
    began=$(date +%s%N)
    if probe_ok; then [ "$want" = ready ] && run=$((run + 1)) || run=0
    else [ "$want" = unready ] && run=$((run + 1)) || run=0; fi
    if { [ "$want" = ready ] && [ "$run" -ge "$successes" ]; } || { [ "$want" = unready ] && [ "$run" -ge "$failures" ]; }; then
      echo "$(( ($(date +%s%N) - start) / 1000000 ))"
      return 0
    fi
  done
  return 1
}
pid=$(podman inspect -f '{{.State.Pid}}' "$container")
probe_until ready >/dev/null || fail "the readiness probe never passed"
kill -STOP "$pid"
ms=$(probe_until unready) || { kill -CONT "$pid"; fail "stopped, the server still passed the readiness probe after 10 periods"; }
connects=no
(exec 3<>"/dev/tcp/$ip/8080") 2>/dev/null && connects=yes
kill -CONT "$pid"
[ "$ms" -le $((2 * period * 1000)) ] || fail "stopped, the server turned unready after $ms ms, over two periods"
[ "$connects" = yes ] || fail "stopped, the server refused a TCP connect (expected the kernel to accept for it)"
echo "SIGSTOP: unready after $ms ms (a TCP connect still succeeded, so a TCP probe would have passed)"
ms=$(probe_until ready) || fail "after SIGCONT the server never passed the readiness probe again"
[ "$ms" -le $((2 * period * 1000)) ] || fail "after SIGCONT the server turned ready after $ms ms, over two periods"
echo "SIGCONT: ready again after $ms ms"

podman kube down "$play" >/dev/null 2>&1 || fail "podman kube down failed"
# Why the README's lines take the probes out: played as it is, the
# Deployment's liveness probe becomes a health check podman runs inside the
# container, from a shell the image doesn't have, and it fails while the
# server answers. (A podman that probed from outside would let the README
# play the probes too; this says when that day comes.)
raw=$GREETING_DEPLOY_RUN/play-as-is.yaml
# As it is but for the image's tag, which names this build as the README's
# lines do: the release's tag is not in a fresh image store.
tag=$(cmake -DFORM=tag -P packaging/version.cmake)
{ sed "s|image: localhost/greeting:.*|image: localhost/greeting:$tag|" "$dir/deployment.yaml"; echo ---; cat "$dir/service.yaml"; } >"$raw"
podman kube play "$raw" >"$GREETING_DEPLOY_RUN/play-as-is.log" 2>&1 || { cat "$GREETING_DEPLOY_RUN/play-as-is.log"; fail "podman kube play of the manifests as they are failed"; }
raw_container=$(podman ps --filter label=app.kubernetes.io/name=greeting --format '{{.Names}}' | grep -v -- '-infra$' | head -1)
check=$(podman inspect -f '{{join .Config.Healthcheck.Test " "}}' "$raw_container")
[ "$check" = "CMD-SHELL curl -f http://localhost:8080/ || exit 1" ] \
  || { podman kube down "$raw" >/dev/null 2>&1; fail "podman turned the liveness probe into '$check'"; }
wait_for 10 greets "http://$(container_ip "$(podman pod inspect -f '{{.InfraContainerID}}' "$(podman pod ps --format '{{.Name}}' | head -1)")"):8080/" \
  || { podman kube down "$raw" >/dev/null 2>&1; fail "the pod played as it is never answered"; }
health_ok=yes
podman healthcheck run "$raw_container" >"$GREETING_DEPLOY_RUN/health.log" 2>&1 || health_ok=no
podman kube down "$raw" >/dev/null 2>&1 || fail "podman kube down of the manifests as they are failed"
[ "$health_ok" = no ] || fail "podman's health check passed in the image: the README's lines could keep the probes"
echo "played as it is: podman's health check is '$check', run inside the image, and fails while the server answers"

left=$(podman ps -a --format '{{.Names}}'; podman pod ps --format '{{.Name}}')
[ -z "$left" ] || fail "left after kube down: $left"
! curl -s --max-time 2 -o /dev/null "http://$ip:8080/" || fail "$ip:8080 still answers after kube down"
echo "kube down removed the pod and its containers"
