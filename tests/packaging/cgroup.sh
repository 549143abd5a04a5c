#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The server inside control groups that limit it, as a container's limits do:
# a CPU quota of two CPUs gives it two event loops whatever the CPUs it may run
# on, and a memory limit of 64 MiB gives it a 32 MiB budget for unfinished
# requests, so clients holding unfinished 1 MB header blocks past it are
# refused with 431 while the server stays alive and well under its limit.
#   cgroup.sh <greeting binary>
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=$1
[ -x "$bin" ] || fail "no binary at $bin"
enter_private_netns "$@"
command -v python3 >/dev/null || skip "python3 is missing"

made=()
cleanup() {
  [ -n "${pid:-}" ] && kill -KILL "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  for d in "${made[@]}"; do rmdir "$d" 2>/dev/null || true; done
  rm -rf "${work:-}"
}
trap cleanup EXIT
work=$(mktemp -d)

# make_group <v1 controller> <v2 file>: a group of our own where <v2 file> (or
# the v1 controller's equivalent) can be written; prints its directory.
make_group() {
  local controller=$1 file=$2 base dir
  for base in /sys/fs/cgroup/"$controller$(sed -n "s/^[0-9]*:\([^:]*,\)\{0,1\}$controller\(,[^:]*\)\{0,1\}://p" /proc/self/cgroup | head -n 1)" \
              /sys/fs/cgroup"$(sed -n 's/^0:://p' /proc/self/cgroup | head -n 1)"; do
    dir=${base%/}/greeting-test-$$-$controller
    mkdir "$dir" 2>/dev/null || continue
    if [ -e "$dir/$file" ] || [ "$controller" = memory -a -e "$dir/memory.limit_in_bytes" ] ||
       [ "$controller" = cpu -a -e "$dir/cpu.cfs_quota_us" ]; then
      echo "$dir"
      return 0
    fi
    rmdir "$dir" 2>/dev/null || true
  done
  return 1
}

cpu=$(make_group cpu cpu.max) || skip "no CPU cgroup can be made here"
made+=("$cpu")
memory=$(make_group memory memory.max) || skip "no memory cgroup can be made here"
[ "$memory" = "$cpu" ] || made+=("$memory")
if [ -e "$cpu/cpu.max" ]; then
  echo "200000 100000" >"$cpu/cpu.max"
else
  echo 100000 >"$cpu/cpu.cfs_period_us" && echo 200000 >"$cpu/cpu.cfs_quota_us"
fi
if [ -e "$memory/memory.max" ]; then echo $((64 << 20)) >"$memory/memory.max"; else echo $((64 << 20)) >"$memory/memory.limit_in_bytes"; fi

sh -c 'for g; do echo $$ >"$g/cgroup.procs"; done; exec "$0"' "$bin" "$cpu" "$memory" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8080/ && break; sleep 0.1; done
curl -s http://127.0.0.1:8080/ | grep -qx 'Hello World!' || fail "the server did not answer in its groups"

# The main thread and one loop per CPU of the quota (fewer when it may run on fewer).
cpus=$(nproc)
loops=$((cpus < 2 ? cpus : 2))
threads=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status")
[ "$threads" -eq $((loops + 1)) ] || fail "$threads threads under a quota of 2 CPUs; expected $((loops + 1))"
echo "2-CPU quota: $threads threads"

python3 - "$pid" <<'PY' || fail "holders past the budget"
import socket, sys, time
pid = sys.argv[1]
block = b"GET / HTTP/1.1\r\nHost: x\r\nX-Hold: " + b"h" * 1000000
refusal = (b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
           b"Connection: close\r\n\r\n431 Request Header Fields Too Large")
def rss_mib():
    for line in open("/proc/%s/status" % pid):
        if line.startswith("VmRSS:"): return int(line.split()[1]) / 1024
held, peak = [], 0
for i in range(48):
    s = socket.create_connection(("127.0.0.1", 8080), timeout=5)
    try: s.sendall(block)
    except OSError: pass
    held.append(s)
    peak = max(peak, rss_mib())
time.sleep(0.3)
refused = kept = 0
for s in held:
    s.settimeout(0.3)
    try:
        got = b""
        while True:
            d = s.recv(65536)
            if not d: break
            got += d
    except socket.timeout:
        kept += 1; continue
    except ConnectionResetError:
        got = b"<reset>"
    if got != refusal: sys.exit("a holder got %r" % got[:120])
    refused += 1
print("48 holders: %d refused with 431, %d held; resident memory at most %.1f MiB" % (refused, kept, peak))
if refused < 10 or kept < 10: sys.exit("expected about 30 held within 32 MiB and the rest refused")
if peak > 48: sys.exit("resident memory went past the budget")
s = socket.create_connection(("127.0.0.1", 8080), timeout=5)
s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
if not s.recv(4096).endswith(b"Hello World!"): sys.exit("a well-behaved client was not answered")
PY
kill -0 "$pid" || fail "the server died"
echo "ok"
