#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The figures the Kubernetes sizing rests on, measured on the image in a
# container limited as deploy/kubernetes/deployment.yaml limits the pod (one
# CPU, 32 MiB):
#   - keep-alive requests a second for one CPU: wrk on other CPUs, 3 runs;
#   - memory per idle connection as the container's memory cgroup counts it,
#     kernel socket memory included, at several counts of connections held
#     open after one request each, and so how many a 32 MiB pod holds.
# It runs where the deployment tests run, in their private namespaces, after
# their set-up (root; the image localhost/greeting:deploy-test built):
#
#   GREETING_DEPLOY_TESTS=bench/pod-sizing.sh bash scripts/test.d/60-deploy.sh
#
# Traffic goes only to the container, in the namespace. Bounded: each wrk run
# lasts DURATION seconds; the connections are opened in batches, each given
# 20 s to answer.
set -euo pipefail
source tests/deploy/lib.sh
image=localhost/greeting:deploy-test
name=greeting-sizing
duration=${DURATION:-10}
counts=${COUNTS:-2000 5000 10000 15000 19000}
work=$GREETING_DEPLOY_RUN/sizing
mkdir -p "$work"
cleanup() { podman rm -f -t 0 "$name" >/dev/null 2>&1 || true; }
trap cleanup EXIT

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs (a shared machine: figures vary from run to run)"
# The pod's limits; CPU 1 for the server, CPUs 2-5 for wrk.
podman run -d --name "$name" --cpus 1 --cpuset-cpus 1 --memory 32m "$image" >/dev/null
ip=$(container_ip "$name")
wait_for 10 greets "http://$ip:8080/" || fail "the container never answered"
pid=$(podman inspect -f '{{.State.Pid}}' "$name")
echo "event loops: $(($(ls /proc/$pid/task | wc -l) - 1)) (the server's threads less the main one)"

# The CPU time the container's group used, in ns (cgroup v1's cpuacct or
# v2's cpu.stat): on a busy machine the server may get less than its one CPU,
# so the requests are also counted per CPU second it did get.
cpu_ns() {
  local v1 v2
  v1=$(awk -F: '$2 ~ /(^|,)cpuacct(,|$)/ {print $3}' "/proc/$pid/cgroup")
  v2=$(awk -F: '$2 == "" {print $3}' "/proc/$pid/cgroup")
  if [ -n "$v1" ] && [ -r "/sys/fs/cgroup/cpuacct$v1/cpuacct.usage" ]; then
    cat "/sys/fs/cgroup/cpuacct$v1/cpuacct.usage"
  else
    awk '$1 == "usage_usec" {print $2 * 1000}' "/sys/fs/cgroup$v2/cpu.stat" 2>/dev/null ||
      awk '$1 == "usage_usec" {print $2 * 1000}' "/sys/fs/cgroup/unified$v2/cpu.stat"
  fi
}
rates=() per_cpu=()
for run in 1 2 3; do
  before=$(cpu_ns)
  out=$(taskset -c 2-5 wrk -t4 -c64 -d"${duration}s" "http://$ip:8080/")
  used=$(( $(cpu_ns) - before ))
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  rate=$(awk '/^Requests\/sec/ {print int($2)}' <<<"$out")
  cpu_rate=$(awk -v r="$requests" -v u="$used" 'BEGIN {print int(r / (u / 1e9))}')
  echo "run $run: $rate requests a second; the server used $(awk -v u="$used" -v d="$duration" 'BEGIN {printf "%.2f", u / 1e9 / d}') CPU, $cpu_rate requests per CPU second"
  rates+=("$rate") per_cpu+=("$cpu_rate")
done
median=$(printf '%s\n' "${rates[@]}" | sort -n | sed -n 2p)
median_cpu=$(printf '%s\n' "${per_cpu[@]}" | sort -n | sed -n 2p)
echo "one CPU, keep-alive, wrk -t4 -c64: median $median requests a second, $median_cpu per CPU second used"

# The container's memory cgroup (cgroup v1 or v2), as podman made it.
cg=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ || $2 == "" {print $3; exit}' "/proc/$pid/cgroup")
for f in /sys/fs/cgroup/memory$cg/memory.usage_in_bytes /sys/fs/cgroup$cg/memory.current /sys/fs/cgroup/unified$cg/memory.current; do
  [ -r "$f" ] && { usage=$f; break; }
done
[ -n "${usage:-}" ] || fail "no memory cgroup file found for $cg"
kmem=$(dirname "$usage")/memory.kmem.usage_in_bytes
[ -r "$kmem" ] || kmem=
echo "memory cgroup: $usage"

cat >"$work/hold.py" <<'PY'
import json, resource, selectors, socket, sys, time
host, counts, usage, kmem = sys.argv[1], [int(c) for c in sys.argv[2].split()], sys.argv[3], sys.argv[4]
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
read = lambda f: int(open(f).read()) if f else 0
REQUEST = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
socks, base = [], (read(usage), read(kmem))
print(json.dumps({"connections": 0, "usage_mib": round(base[0] / 2**20, 2), "kmem_mib": round(base[1] / 2**20, 2)}), flush=True)
for target in counts:
    while len(socks) < target:
        batch = []
        for _ in range(min(200, target - len(socks))):
            s = socket.create_connection((host, 8080), timeout=20)
            s.sendall(REQUEST)
            batch.append(s)
        for s in batch:
            got = b""
            deadline = time.monotonic() + 20
            while not got.endswith(b"Hello World!") and time.monotonic() < deadline:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            if not got.endswith(b"Hello World!"):
                print(json.dumps({"connections": len(socks), "failed": "no greeting"}), flush=True)
                sys.exit(0)
        socks += batch
    time.sleep(1)
    u, k = read(usage), read(kmem)
    print(json.dumps({"connections": target, "usage_mib": round(u / 2**20, 2), "kmem_mib": round(k / 2**20, 2),
                      "bytes_per_connection": round((u - base[0]) / target)}), flush=True)
PY
python3 "$work/hold.py" "$ip" "$counts" "$usage" "$kmem" || echo "holding connections stopped: $?"
echo "the server: $(podman inspect -f '{{.State.Status}} (OOM killed: {{.State.OOMKilled}})' "$name")"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
