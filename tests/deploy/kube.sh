# SPDX-License-Identifier: MIT
# The Kubernetes Deployment and Service in deploy/kubernetes/, played by
# `podman kube play`: the pod comes up from the image the Dockerfile builds,
# with the manifest's confinement in force, answers through the pod's address
# on the port its probes check, and `podman kube down` removes all of it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
dir=deploy/kubernetes
play=$GREETING_DEPLOY_RUN/play.yaml
cleanup() { podman kube down "$play" >/dev/null 2>&1 || true; }
trap cleanup EXIT

# The image under the name the Deployment gives it (image.sh built it).
image=$(sed -n 's/^ *image: *//p' "$dir/deployment.yaml")
[ "$(echo "$image" | wc -l)" -eq 1 ] && [ -n "$image" ] || fail "the Deployment names no single image: $image"
podman tag localhost/greeting:deploy-test "$image"

# One replica: this podman starts every replica of a Deployment on the one
# machine and publishes each pod's container port there, so a second replica
# would find 8080 taken. Replicas behind a load balancer are balance.sh's.
grep -qx '  replicas: 3' "$dir/deployment.yaml" || fail "the Deployment doesn't ask for 3 replicas"
{ sed 's/^  replicas: 3$/  replicas: 1/' "$dir/deployment.yaml"; echo ---; cat "$dir/service.yaml"; } >"$play"
podman kube play "$play" >"$GREETING_DEPLOY_RUN/play.log" 2>&1 || { cat "$GREETING_DEPLOY_RUN/play.log"; fail "podman kube play failed"; }

pods=$(podman pod ps --filter label=app.kubernetes.io/name=greeting --format '{{.Name}}')
[ "$(echo "$pods" | wc -w)" -eq 1 ] || fail "expected one greeting pod, found: $pods"
pod=$pods
container=$(podman ps --filter pod="$pod" --format '{{.Names}}' | grep -v -- '-infra$')
[ -n "$container" ] || fail "the pod $pod runs no greeting container: $(podman ps -a --filter pod="$pod")"
ip=$(container_ip "$(podman pod inspect -f '{{.InfraContainerID}}' "$pod")")
[ -n "$ip" ] || fail "the pod has no address"
wait_for 10 greets "http://$ip:8080/" || fail "the pod never answered on $ip:8080: $(podman logs "$container" 2>&1)"
echo "pod $pod answers the greeting on $ip:8080"

# The probes: podman takes the liveness probe for the container's health
# check (it has no readiness gate of its own); both probe TCP 8080, which the
# kubelet checks by connecting, as here.
health=$(podman inspect -f '{{.Config.Healthcheck.Interval}} {{.Config.Healthcheck.Retries}}' "$container")
[ "$health" = "10s 3" ] || fail "the liveness probe wasn't taken up as the health check: '$health'"
[ "$(grep -c 'port: 8080' "$dir/deployment.yaml")" -eq 2 ] || fail "the probes don't both check port 8080"
exec 3<>"/dev/tcp/$ip/8080" || fail "a TCP probe of $ip:8080 fails"
exec 3>&-
echo "probes: liveness taken up as the health check; TCP $ip:8080 accepts"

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

podman kube down "$play" >/dev/null 2>&1 || fail "podman kube down failed"
left=$(podman ps -a --format '{{.Names}}'; podman pod ps --format '{{.Name}}')
[ -z "$left" ] || fail "left after kube down: $left"
! curl -s --max-time 2 -o /dev/null "http://$ip:8080/" || fail "$ip:8080 still answers after kube down"
echo "kube down removed the pod and its containers"
