#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The VM's cases on this machine, in cgroup v1 (or v2, where the host has it)
# memory cgroups: for each line of PLAN ("ID MIB CPUS SERVER CASE ARGS"),
# the server in a memory cgroup of its own, pinned to CPUS, in network,
# mount and PID namespaces of the case's own, and bed beside it on CPUs 4-5.
# Prints the same lines as the VM's console (init.sh).
#
#   host.sh PLAN BINARY BED SECONDS
set -euo pipefail
plan=$1 binary=$2 bed=$3 seconds=$4

if [ -z "${GREETING_VM_HOST_INSIDE:-}" ]; then
  while read -r id mib cpus server name args; do
    [ -n "$id" ] || continue
    echo "BEGIN $id"
    start=$SECONDS
    # shellcheck disable=SC2086 # the case's words
    GREETING_VM_HOST_INSIDE=1 timeout --kill-after=5 $((seconds * 3 + 150)) \
      unshare --net --mount --pid --fork --kill-child --mount-proc \
      bash "$0" "$plan" "$binary" "$bed" "$seconds" "$mib" "$cpus" "$server" "$name" $args || true
    echo "END $id $((SECONDS - start)) s"
  done <"$plan"
  exit 0
fi

shift 4
mib=$1 cpus=$2 server=$3 name=$4
shift 4
[ "$server" = greeting ] || { echo "VERDICT FAIL: only the greeting server runs on the host"; exit 0; }
ip link set lo up
sysctl -qw net.ipv4.ip_local_port_range="10000 65535"
sysctl -qw net.ipv4.ip_local_reserved_ports=8080
sysctl -qw net.ipv4.tcp_tw_reuse=1
ulimit -n 1048576 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# A memory cgroup below this process's own: v1's memory hierarchy, else v2.
cgroup=
v1=$(sed -n 's/^[0-9]*:[^:]*\bmemory\b[^:]*:\(.*\)$/\1/p' /proc/self/cgroup | head -n 1)
v2=$(sed -n 's/^0::\(.*\)$/\1/p' /proc/self/cgroup | head -n 1)
for base in ${v1:+"/sys/fs/cgroup/memory$v1"} ${v2:+"/sys/fs/cgroup$v2"}; do
  dir=${base%/}/greeting-vm-host-$$
  mkdir "$dir" 2>/dev/null || continue
  if echo $((mib << 20)) >"$dir/memory.limit_in_bytes" 2>/dev/null || echo $((mib << 20)) >"$dir/memory.max" 2>/dev/null; then
    cgroup=$dir
    break
  fi
  rmdir "$dir"
done
[ -n "$cgroup" ] || { echo "VERDICT FAIL: no memory cgroup could be made here"; exit 0; }
# No swap for the pod, where the controller takes it.
echo $((mib << 20)) >"$cgroup/memory.memsw.limit_in_bytes" 2>/dev/null || echo 0 >"$cgroup/memory.swap.max" 2>/dev/null || true

sh -c 'echo $$ >"$1/cgroup.procs" && exec taskset -c "$2" "$3"' sh "$cgroup" "$cpus" "$binary" >/dev/null 2>&1 &
pid=$!
taskset -c 4-5 "$bed" "$name" "$@" --cgroup "$cgroup" --pid "$pid" --seconds "$seconds" || true
kill -9 "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
for _ in $(seq 50); do rmdir "$cgroup" 2>/dev/null && break; sleep 0.1; done
