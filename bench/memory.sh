#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Memory under clients that each hold an unfinished header block of about
# 1 MiB: the server's resident memory, whether it survives, what the holders
# got, and what a well-behaved keep-alive client saw meanwhile, for two builds
# of the server side by side in one run.
#
#   bash bench/memory.sh [--baseline REV] [--counts "2000 10000"] [--limit-mib N] [--hold S]
#
# "before" is the server built from revision REV (default 6c05344, before the
# budget for unfinished requests) in a folder of its own under build-bench/,
# "after" the work tree as it is now. Each server runs alone, pinned to CPUs
# 0-3, in a memory cgroup limited to N MiB (4096), which gives "after" a budget
# of a quarter of it; everything runs in a network namespace of its own. Per
# count of holders: the holders connect and send their blocks (CPUs 4-9), and
# once every block is sent or refused they hold for S seconds (10), and 2 s
# into that wrk -t2 -c32 --latency runs for 5 s beside them (CPUs 10-11); then they
# leave, and after 2 s the resident memory is read again. Root only.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
source "$(dirname "$0")/baselines.sh"
baseline=$fairness_baseline
counts="2000 10000"
limit_mib=4096
hold=10
port=8080

usage() { sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit "${1:-0}"; }
while [ $# -gt 0 ]; do
  case $1 in
    --baseline) baseline=$2; shift 2 ;;
    --counts) counts=$2; shift 2 ;;
    --limit-mib) limit_mib=$2; shift 2 ;;
    --hold) hold=$2; shift 2 ;;
    -h|--help) usage 0 ;;
    *) echo "unknown option: $1" >&2; usage 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "memory.sh: run it as root (memory cgroup, network namespace)" >&2; exit 1; }

if [ -z "${MEMORY_BENCH_INSIDE:-}" ]; then
  bash "$root/scripts/setup.sh" wrk >&2
  # The two builds and the holders' client.
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" --target greeting -j"$(nproc)" >/dev/null
  bash "$root/bench/build-revision.sh" "$baseline" >/dev/null
  cc -O2 -o "$build/holders" "$root/bench/holders.c"
  exec env MEMORY_BENCH_INSIDE=1 unshare --net -- bash "$0" --baseline "$baseline" --counts "$counts" \
    --limit-mib "$limit_mib" --hold "$hold"
fi

ip link set lo up
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
work=$(mktemp -d)
server_pid=
cgroup=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "$cgroup" ] && rmdir "$cgroup" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A memory cgroup of our own (v1 or v2), limited to limit_mib.
make_cgroup() {
  local base dir
  for base in /sys/fs/cgroup/memory"$(sed -n 's/^[0-9]*:[^:]*memory[^:]*://p' /proc/self/cgroup | head -n 1)" \
              /sys/fs/cgroup"$(sed -n 's/^0:://p' /proc/self/cgroup | head -n 1)"; do
    dir=${base%/}/greeting-memory-bench-$$
    mkdir "$dir" 2>/dev/null || continue
    if echo $((limit_mib << 20)) >"$dir/memory.limit_in_bytes" 2>/dev/null ||
       echo $((limit_mib << 20)) >"$dir/memory.max" 2>/dev/null; then
      echo "$dir"
      return 0
    fi
    rmdir "$dir"
  done
  return 1
}

rss_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo dead; }

measure() {  # measure <name> <binary> <holders>
  local name=$1 bin=$2 n=$3
  cgroup=$(make_cgroup) || { echo "memory.sh: no memory cgroup could be made" >&2; exit 1; }
  sh -c 'echo $$ >"$1/cgroup.procs" && exec taskset -c 0-3 "$2"' sh "$cgroup" "$bin" >/dev/null 2>&1 &
  server_pid=$!
  for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done
  wrk -t1 -c4 -d1s "http://127.0.0.1:$port/" >/dev/null 2>&1 || true  # warm the loops
  local start peak=0 v
  start=$(rss_mib "$server_pid")
  ( while kill -0 "$server_pid" 2>/dev/null; do rss_mib "$server_pid"; echo; sleep 0.1; done ) >"$work/rss" &
  local sampler=$!
  rm -f "$work/ready"
  taskset -c 4-9 "$build/holders" "$port" "$n" 1000000 "$hold" "$work/ready" >"$work/holders.out" 2>"$work/holders.err" &
  local holders_pid=$!
  for _ in $(seq 1 1200); do [ -e "$work/ready" ] || ! kill -0 "$holders_pid" 2>/dev/null && break; sleep 0.1; done
  local p99=-
  # The blocks sit in the kernel's socket buffers once sent; the server reads
  # (and refuses) them a little later. The keep-alive client measures the
  # holding, not that burst.
  sleep 2
  if kill -0 "$server_pid" 2>/dev/null; then
    taskset -c 10-11 wrk -t2 -c32 -d5s --latency "http://127.0.0.1:$port/" >"$work/wrk.out" 2>&1 || true
    p99=$(awk '$1 == "99%" { print $2 }' "$work/wrk.out")
  fi
  wait "$holders_pid" || true
  sleep 2
  local alive=yes end
  kill -0 "$server_pid" 2>/dev/null || alive="no (killed)"
  end=$(rss_mib "$server_pid")
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  peak=$(sort -n "$work/rss" | grep -v dead | tail -n 1)
  read -r _ _ _ _ _ held _ refused _ closed _ _ _ _ <"$work/holders.out" || true
  printf '| %s | %d | %s | %s | %s | %s MiB | %s MiB | %s MiB | %s | %s |\n' \
    "$name" "$n" "${held:-?}" "${refused:-?}" "${closed:-?}" "$start" "${peak:-?}" "$end" "$alive" "${p99:-?}"
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  rmdir "$cgroup" 2>/dev/null || true
  cgroup=
}

echo "memory cgroup limit ${limit_mib} MiB (after: budget $((limit_mib / 4)) MiB); load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| build | holders | held | refused 431 | closed, no answer | RSS start | RSS peak | RSS 2 s after | alive | wrk p99 |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for n in $counts; do
  measure "before ($baseline)" "$(bash "$root/bench/build-revision.sh" "$baseline")" "$n"
  measure "after" "$build/greeting" "$n"
done
