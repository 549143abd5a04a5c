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

# server_pid NAME: the host PID of the server in container NAME (the
# container's init, --init, is its parent).
server_pid() { podman top "$1" hpid,comm | awk '$2 == "greeting" {print $1}'; }

# outage WAY NAME URL [WRK_OPTION...]: wrk -t2 -c16 for 5 s through the load
# balancer at URL; 2 s in, the server in container NAME is stopped WAY: stop
# (SIGTERM, as systemctl stop or a pod's deletion sends), kill (SIGKILL) or
# sigstop (SIGSTOP: the kernel still accepts for it, it answers nothing).
# Every request of the 5 s is counted, from before the stop to after: sets
# $result to wrk's counts (count.lua) and $lost to the requests that got no
# answer (socket errors and time-outs) or one outside 2xx.
outage() {
  local way=$1 name=$2 url=$3 pid wrk_pid log=$GREETING_DEPLOY_RUN/outage.log
  shift 3
  pid=$(server_pid "$name")
  [ -n "$pid" ] || fail "no greeting process in $name: $(podman top "$name" hpid,comm 2>&1)"
  # Bounded: wrk ends after 5 s whatever happens.
  wrk -t2 -c16 -d5s --timeout 5s -s tests/deploy/count.lua "$@" "$url" >"$log" 2>&1 &
  wrk_pid=$!
  sleep 2
  case $way in
    stop) kill -TERM "$pid" ;;
    kill) kill -KILL "$pid" ;;
    sigstop) kill -STOP "$pid" ;;
    *) fail "no way $way to stop a replica" ;;
  esac
  wait "$wrk_pid" || true
  [ "$way" != sigstop ] || kill -CONT "$pid"
  result=$(grep '^{' "$log") || fail "wrk gave no counts: $(cat "$log")"
  lost=$(python3 -c 'import json, sys; c = json.loads(sys.argv[1]); print(sum(c[k] for k in ("connect", "read", "write", "timeout", "non2xx")))' "$result")
}

# revive NAME: the replica in container NAME answers again: a stopped or
# killed one is started again (at the address it was given with --ip).
revive() {
  [ "$(podman inspect -f '{{.State.Running}}' "$1")" = true ] || podman start "$1" >/dev/null
  local ip
  ip=$(container_ip "$1")
  wait_for 10 greets "http://$ip:8080/" || fail "replica $1 never answered again on $ip:8080"
}
