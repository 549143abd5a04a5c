#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Where a keep-alive request's CPU goes, ours beside the limit anchor: per
# answer, the server's CPU split into its own code, libc, the kernel's wake-up
# of the client, and the rest of the kernel; its system calls; the events each
# epoll_wait returns; and how often wrk had to sleep and be woken.
#
#   bash bench/profile.sh [--runs N] [--duration S] [--test keepalive|close]
#                         [--server-cpus LIST --wrk-cpus LIST] [--limit-source FILE]
#
# Needs perf (linux-perf) with the syscalls tracepoints; the software clock is
# sampled, so it works where hardware counters don't. Builds like run.sh
# (build-bench/greeting, build-bench/limit from ../shared/bench/limit.c).
# Interleaved runs (limit, ours, limit, ...); the table has medians.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=$root/bench
build=$root/build-bench
runs=3
duration=5
test=keepalive
server_cpus=0-3
wrk_cpus=4-11
limit_src=$root/../shared/bench/limit.c
ours_port=8080
limit_port=8083

usage() { sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit "${1:-0}"; }
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --test) test=$2; shift 2 ;;
    --server-cpus) server_cpus=$2; shift 2 ;;
    --wrk-cpus) wrk_cpus=$2; shift 2 ;;
    --limit-source) limit_src=$2; shift 2 ;;
    -h|--help) usage 0 ;;
    *) echo "unknown option: $1" >&2; usage 2 ;;
  esac
done
log() { echo "profile: $*" >&2; }

bash "$root/scripts/setup.sh" linux-perf wrk cmake gcc >&2
if ! perf stat -e syscalls:sys_enter_read true >/dev/null 2>&1; then
  echo "profile: perf can't count the syscalls tracepoints here" >&2
  exit 1
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j4 --target greeting >/dev/null
gcc -O2 -pthread -o "$build/limit" "$limit_src"
workers=$(taskset -c "$server_cpus" nproc)
threads=$(taskset -c "$wrk_cpus" nproc)

tmp=$(mktemp -d /tmp/greeting-profile.XXXXXX)
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  sleep 0.3
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
answering() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for port in $ours_port $limit_port; do
  if answering "$port"; then echo "profile: something already listens on port $port" >&2; exit 1; fi
done

script=()
[ "$test" != close ] || script=(-s "$bench/close.lua")
results=$tmp/results.tsv
: >"$results"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

for run in $(seq "$runs"); do
  for server in limit ours; do
    log "run $run/$runs: $server"
    if [ "$server" = ours ]; then
      taskset -c "$server_cpus" "$build/greeting" >/dev/null 2>&1 &
      port=$ours_port
    else
      taskset -c "$server_cpus" "$build/limit" "$limit_port" "$workers" >/dev/null 2>&1 &
      port=$limit_port
    fi
    spid=$!
    started+=("$spid")
    for i in $(seq 100); do answering "$port" && break; sleep 0.05; done
    taskset -c "$wrk_cpus" wrk -t"$threads" -c256 -d"$((duration + 3))s" "${script[@]}" \
      "http://127.0.0.1:$port/" >"$tmp/wrk.txt" 2>&1 &
    wpid=$!
    started+=("$wpid")
    sleep 1.5
    # The same window for all three: samples, counts, and wrk's sleeps.
    perf record -q -o "$tmp/perf.data" -e cpu-clock -F 1999 -g -p "$spid" -- sleep "$duration" >/dev/null 2>&1 &
    rpid=$!
    perf stat -x, -o "$tmp/wrkstat.txt" -e context-switches -p "$wpid" -- sleep "$duration" >/dev/null 2>&1 &
    wspid=$!
    perf stat -x, -o "$tmp/stat.txt" -e task-clock,syscalls:sys_enter_read,syscalls:sys_enter_write,syscalls:sys_enter_sendto,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_epoll_ctl,syscalls:sys_enter_accept4,syscalls:sys_enter_setsockopt,raw_syscalls:sys_enter \
      -p "$spid" -- sleep "$duration" >/dev/null 2>&1
    wait "$rpid" "$wspid" || true
    wait "$wpid" || true
    kill -TERM "$spid" 2>/dev/null || true
    wait "$spid" 2>/dev/null || true
    perf report -i "$tmp/perf.data" --no-children --sort dso -q -g none 2>/dev/null >"$tmp/dso.txt" || true
    perf report -i "$tmp/perf.data" --children --sort sym -q -g none 2>/dev/null >"$tmp/sym.txt" || true
    python3 "$bench/report.py" profile-run "$server" "$tmp" >>"$results"
  done
done

printf 'info\tsetup\t%s\n' "$(date -u '+%Y-%m-%d %H:%M UTC'); $test test; servers on CPUs $server_cpus ($workers loops or threads), wrk -t$threads -c256 on $wrk_cpus; ${duration} s sampled per run, $runs interleaved runs; medians" >>"$results"
printf 'info\tload\t%s at the start, %s at the end\n' "$load_start" "$(cut -d' ' -f1-3 /proc/loadavg)" >>"$results"
python3 "$bench/report.py" profile "$results"
