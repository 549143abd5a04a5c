#!/bin/sh
# SPDX-License-Identifier: MIT
# The test VM's init, in its busybox root: mounts cgroup2, then for each line
# of /cases ("ID MIB CPUS SERVER CASE ARGS...") makes the pod, a child cgroup
# with memory.max MIB MiB and no swap, starts SERVER in it pinned to CPUS,
# runs the case's clients (bed, on the CPUs the server doesn't use) and
# prints what they found between "BEGIN ID" and "END ID" on the console.
# Then it powers the VM off.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev 2>/dev/null
mount -t tmpfs tmp /tmp
mount -t cgroup2 cgroup2 /sys/fs/cgroup
ip link set lo up
# Many client connections from one address, none of them from port 8080:
# a client's socket left there would keep the next server from binding it.
sysctl -qw net.ipv4.ip_local_port_range="10000 65535"
sysctl -qw net.ipv4.ip_local_reserved_ports=8080
sysctl -qw net.ipv4.tcp_tw_reuse=1
sysctl -qw fs.nr_open=1048576
echo +memory +cpu >/sys/fs/cgroup/cgroup.subtree_control
ulimit -n 1048576
clients=$(cat /client-cpus)
# The firmware leaves its screen codes on the console's last line.
echo
echo "VM up: $(nproc) CPUs, $(awk '/MemTotal/ {print $2}' /proc/meminfo) KiB, kernel $(uname -r), $(cut -d' ' -f1 /proc/uptime) s after boot"

n=0
while read -r id mib cpus server name args; do
  [ -n "$id" ] || continue
  echo "BEGIN $id"
  # A pod of its own per case, so nothing of the last one's is counted.
  n=$((n + 1))
  pod=/sys/fs/cgroup/pod$n
  start=$(cut -d' ' -f1 /proc/uptime)
  mkdir "$pod"
  echo $((mib << 20)) >"$pod/memory.max"
  [ -e "$pod/memory.swap.max" ] && echo 0 >"$pod/memory.swap.max"
  loose=
  case $server in
    greeting)
      sh -c 'echo $$ >"$1/cgroup.procs" && exec taskset -c "$2" /greeting' sh "$pod" "$cpus" >/tmp/server.out 2>&1 &
      ;;
    nginx)
      # As many workers as the CPUs given, like the server's loops, and
      # 32,768 connections among them: each worker allocates its share up
      # front, about 450 bytes a connection, so 65,536 a worker would take
      # 28 MiB of the pod apiece before any client came.
      workers=$(taskset -c "$cpus" nproc)
      mkdir -p /tmp/nginx
      sed "s/@WORKERS@/$workers/; s/@CONNECTIONS@/$((32768 / workers))/" /nginx/nginx.conf >/tmp/nginx.conf
      sh -c 'echo $$ >"$1/cgroup.procs" && exec taskset -c "$2" /nginx/nginx -p /tmp/nginx -c /tmp/nginx.conf' \
        sh "$pod" "$cpus" >/tmp/server.out 2>&1 &
      loose=--loose
      ;;
  esac
  pid=$!
  # shellcheck disable=SC2086 # the case's words
  taskset -c "$clients" /bed "$name" $args --cgroup "$pod" --pid "$pid" $loose $(cat /bed-options)
  echo "FIGURES $id sock_line=$(grep '^sock ' "$pod/memory.stat" | cut -d' ' -f2) events=\"$(tr '\n' ' ' <"$pod/memory.events")\""
  if ! kill -0 "$pid" 2>/dev/null || grep -q '^oom_kill [1-9]' "$pod/memory.events"; then
    echo "SERVER $id output: $(head -c 300 /tmp/server.out | tr '\n' ' ')"
  fi
  kill -9 "$pid" 2>/dev/null
  # nginx's workers are in the pod too.
  for p in $(cat "$pod/cgroup.procs"); do kill -9 "$p" 2>/dev/null; done
  wait "$pid" 2>/dev/null
  for _ in $(seq 50); do rmdir "$pod" 2>/dev/null && break; sleep 0.1; done
  echo "END $id $(awk -v s="$start" '{ printf "%.1f", $1 - s }' /proc/uptime) s"
done </cases
echo "VM done"
poweroff -f
