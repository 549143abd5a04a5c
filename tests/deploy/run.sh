# SPDX-License-Identifier: MIT
# The deployment tests, one after the other, inside the private namespaces
# scripts/test.d/60-deploy.sh made: a tmpfs over /run holds podman's state,
# its network namespaces and runc's, and goes when the namespace does.
set -euo pipefail
cd "$(dirname "$0")/../.."
run=$GREETING_DEPLOY_RUN
mount --make-rprivate /
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p "$run"
ip link set lo up

cat >"$run/containers.conf" <<CONF
[containers]
default_ulimits = ["nofile=20000:20000", "nproc=32768:32768"]

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
static_dir = "$run/libpod"
tmp_dir = "$run/tmp"
volume_path = "$run/volumes"

[network]
network_config_dir = "$run/networks"
CONF
cat >"$run/storage.conf" <<CONF
[storage]
driver = "overlay"
graphroot = "$GREETING_DEPLOY_CACHE/storage"
runroot = "$run/storage"
CONF
source tests/deploy/lib.sh

# Containers a run that was killed left in the image store are removed; the
# images stay.
for id in $(podman ps -aq --external 2>/dev/null); do podman rm -f "$id" >/dev/null 2>&1 || true; done

# The base image, imported from the cached tar once; its tag holds the tar's
# name, so a new tar is imported anew.
key=$(basename "$GREETING_DEPLOY_BASE" .tar)
if ! podman image exists "localhost/greeting-test-base:$key"; then
  echo "importing $GREETING_DEPLOY_BASE"
  podman import -q "$GREETING_DEPLOY_BASE" "localhost/greeting-test-base:$key" >/dev/null
fi
# packaging/Dockerfile builds FROM debian:12: the base stands in for it.
podman tag "localhost/greeting-test-base:$key" localhost/debian:12

# A machine that can't run a container at all (a kernel or cgroup set-up runc
# refuses) skips the tests, saying why; in CI that fails.
if ! podman run --rm --network none localhost/debian:12 true >"$run/probe.log" 2>&1; then
  if [ "${CI:-}" = true ]; then fail "required in CI, but podman can't run a container here: $(cat "$run/probe.log")"; fi
  echo "60-deploy: SKIP: podman can't run a container here: $(cat "$run/probe.log")"
  exit 0
fi

status=0
# GREETING_DEPLOY_TESTS picks some of them, to try one alone; an entry with
# a slash is a script's path (bench/pod-sizing.sh measures in the same set-up).
for test in ${GREETING_DEPLOY_TESTS:-image kube systemd balance nginx}; do
  echo "--- $test"
  start=$SECONDS
  script=tests/deploy/$test.sh
  [[ $test == */* ]] && script=$test
  if bash "$script"; then
    echo "--- $test passed in $((SECONDS - start)) s"
  else
    echo "--- $test FAILED after $((SECONDS - start)) s"
    status=1
  fi
done
# Images a day old that nothing names any more (layers of sources since
# changed) go, so the cache doesn't grow run after run.
podman image prune -f --filter until=24h >/dev/null 2>&1 || true
exit "$status"
