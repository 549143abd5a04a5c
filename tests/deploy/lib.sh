# SPDX-License-Identifier: MIT
# Helpers for the deployment tests (scripts/test.d/60-deploy.sh); sourced.
# Each test runs inside the private namespaces 60-deploy.sh makes: its own
# network (podman's bridge, the containers and the load balancer live there
# and nowhere else), its own mounts and its own PIDs, so every process a test
# starts ends with it.

fail() { echo "FAIL: $*" >&2; exit 1; }

# podman's set-up, written by run.sh into $GREETING_DEPLOY_RUN:
# images and build layers persist in the cache folder, the run's state
# (containers, pods, networks) lives in a tmpfs that goes with the namespace.
export CONTAINERS_CONF=$GREETING_DEPLOY_RUN/containers.conf
export CONTAINERS_STORAGE_CONF=$GREETING_DEPLOY_RUN/storage.conf

# wait_for SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds;
# fails after SECONDS.
wait_for() {
  local seconds=$1 i
  shift
  for ((i = 0; i < seconds * 10; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# greets URL: the answer to GET URL is exactly the greeting.
greets() { [ "$(curl -s --max-time 2 "$1")" = "Hello World!" ]; }

# container_ip NAME: the address podman gave the container (or its pod).
container_ip() {
  podman inspect -f '{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}' "$1"
}
