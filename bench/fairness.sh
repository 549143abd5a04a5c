#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fairness under flooding: what a well-behaved keep-alive client and fresh
# connections see while connections that pipeline as fast as they can share
# the server's loops, for two builds of the server side by side in one run.
#
#   bash bench/fairness.sh [--baseline REV] [--runs N] [--duration S] [--flooders N]
#                          [--server-cpus LIST] [--flood-cpus LIST] [--client-cpus LIST]
#                          [--mss BYTES] [--pad BYTES]
#
# "before" is the server built from revision REV (default 6c05344) in a folder
# of its own under build-bench/, "after" the work tree as it is now. Each run
# measures, with 0 flooders and then with N (6), before and after in turn (the
# order alternating between runs), each server started afresh, pinned to the
# server CPUs (0-3: 4 loops). Per measurement: the flooders start, after 1 s
# wrk -t2 -c32 --latency and 200 fresh-connection probes run for S seconds
# (5) beside them. The flooders' segments are at most 1448 bytes, as over an
# Ethernet path (--mss 0: loopback's own 64 KiB); each of their requests
# carries a 2,000-byte header field (--pad, 0 for plain GETs), so their input,
# not their answers, keeps the server busy. Prints one table of medians
# over the runs (3).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=$root/bench
build=$root/build-bench

source "$(dirname "$0")/baselines.sh"
baseline=$fairness_baseline
runs=3
duration=5
flooders=6
server_cpus=0-3
flood_cpus=4-9
client_cpus=10-11
probes=200
probe_timeout_ms=5000
settle=1
mss=1448
pad=2000
port=8080

usage() { sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit "${1:-0}"; }
while [ $# -gt 0 ]; do
  case $1 in
    --baseline) baseline=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --flooders) flooders=$2; shift 2 ;;
    --server-cpus) server_cpus=$2; shift 2 ;;
    --flood-cpus) flood_cpus=$2; shift 2 ;;
    --client-cpus) client_cpus=$2; shift 2 ;;
    --mss) mss=$2; shift 2 ;;
    --pad) pad=$2; shift 2 ;;
    -h|--help) usage 0 ;;
    *) echo "unknown option: $1" >&2; usage 2 ;;
  esac
done

log() { echo "fairness: $*" >&2; }
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

bash "$root/scripts/setup.sh" wrk cmake g++ gcc make python3 util-linux git >&2

# --- The two servers and the client -----------------------------------------

rev=$(git -C "$root" rev-parse --short=12 "$baseline^{commit}")
before_binary=$(bash "$bench/build-revision.sh" "$rev")
log "building the work tree in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j4 --target greeting >/dev/null
gcc -O2 -pthread -o "$build/fairness_client" "$bench/fairness_client.c"

declare -A binary=([before]="$before_binary" [after]="$build/greeting")
after_desc="work tree at $(git -C "$root" rev-parse --short=12 HEAD)"
git -C "$root" diff --quiet HEAD -- http main.cpp CMakeLists.txt 2>/dev/null || after_desc+=" with uncommitted changes"

# --- Processes ----------------------------------------------------------------

tmp=$(mktemp -d /tmp/greeting-fairness.XXXXXX)
started=()
forget() {
  local pid keep=()
  for pid in "${started[@]}"; do [ "$pid" = "$1" ] || keep+=("$pid"); done
  started=("${keep[@]}")
}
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
if answering "$port"; then
  echo "fairness: something already listens on port $port; stop it first" >&2
  exit 1
fi

server_pid=""
start_server() {  # binary
  local i
  taskset -c "$server_cpus" "$1" >"$tmp/server.out" 2>&1 &
  server_pid=$!
  started+=("$server_pid")
  for i in $(seq 100); do
    answering "$port" && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "fairness: $1 did not start" >&2
  cat "$tmp/server.out" >&2
  exit 1
}
stop_server() {
  local i
  kill -TERM "$server_pid" 2>/dev/null || true
  for i in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  forget "$server_pid"
  # The port is free again before the next server binds it.
  for i in $(seq 50); do answering "$port" || break; sleep 0.1; done
}

results=$tmp/results.tsv
: >"$results"
record() { printf '%s\t%s\t%s\t%s\n' "$@" >>"$results"; }  # flooders build metric value

# One measurement: N flooders, and beside them wrk and the probes.
measure() {  # build flooders
  local which=$1 n=$2 fpid="" wpid ppid out
  local rps="" p50="" p99="" max="" errors="" pn="" pt="" pp50="" pp99="" pmax="" ffailed=""
  start_server "${binary[$which]}"
  if [ "$n" -gt 0 ]; then
    taskset -c "$flood_cpus" "$build/fairness_client" flood "$port" "$n" \
      "$(python3 -c "print($settle + $duration + 0.5)")" "$settle" "$mss" "$pad" >"$tmp/flood.txt" 2>&1 &
    fpid=$!
    started+=("$fpid")
  fi
  sleep "$settle"
  taskset -c "$client_cpus" wrk -t2 -c32 -d"${duration}s" --latency --timeout 10s \
    "http://127.0.0.1:$port/" >"$tmp/wrk.txt" 2>&1 &
  wpid=$!
  started+=("$wpid")
  taskset -c "$client_cpus" "$build/fairness_client" probe "$port" "$probes" "$duration" "$probe_timeout_ms" \
    >"$tmp/probe.txt" 2>&1 &
  ppid=$!
  started+=("$ppid")
  wait "$wpid" || true; forget "$wpid"
  wait "$ppid" || true; forget "$ppid"
  if [ -n "$fpid" ]; then wait "$fpid" || true; forget "$fpid"; fi
  stop_server

  out=$(python3 "$bench/report.py" wrk-latency "$tmp/wrk.txt" || true)
  if [ -n "$out" ]; then
    read -r rps p50 p99 max errors <<<"$out"
    record "$n" "$which" ka_rps "$rps"
    record "$n" "$which" ka_p50 "$p50"
    record "$n" "$which" ka_p99 "$p99"
    record "$n" "$which" ka_max "$max"
    record "$n" "$which" ka_errors "$errors"
  else
    log "wrk gave no figures:"; cat "$tmp/wrk.txt" >&2
  fi
  # "probes N timeouts T p50_ms X p99_ms Y max_ms Z"
  read -r _ pn _ pt _ pp50 _ pp99 _ pmax <"$tmp/probe.txt" || true
  record "$n" "$which" probe_n "${pn:-0}"
  record "$n" "$which" probe_timeouts "${pt:-0}"
  record "$n" "$which" probe_p50 "${pp50:-nan}"
  record "$n" "$which" probe_p99 "${pp99:-nan}"
  record "$n" "$which" probe_max "${pmax:-nan}"
  local frate="-"
  if [ -n "$fpid" ]; then
    # "answers_per_s A answers N conns C failed F"
    read -r _ frate _ _ _ _ _ ffailed <"$tmp/flood.txt" || true
    record "$n" "$which" flood_rps "${frate:-nan}"
    record "$n" "$which" flood_failed "${ffailed:-0}"
  fi
  log "$which, $n flooders: keep-alive ${rps:-?} req/s p50 ${p50:-?} p99 ${p99:-?} max ${max:-?} ms;" \
    "fresh p50 ${pp50:-?} p99 ${pp99:-?} max ${pmax:-?} ms (${pt:-?} time-outs); flooders $frate answers/s"
}

record info - setup "$(date -u '+%Y-%m-%d %H:%M UTC'); server on CPUs $server_cpus, flooders on $flood_cpus (segments of at most $mss bytes, requests padded by $pad bytes), wrk -t2 -c32 and the probes on $client_cpus; ${duration} s per measurement; $runs interleaved runs; medians"
record info - before "$rev ($baseline)"
record info - after "$after_desc"
record info - load_start "$load_start"

for run in $(seq "$runs"); do
  if [ $((run % 2)) = 1 ]; then order=(before after); else order=(after before); fi
  for n in 0 "$flooders"; do
    for which in "${order[@]}"; do
      log "run $run/$runs: $which with $n flooders"
      measure "$which" "$n"
    done
  done
done

record info - load_end "$(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$bench/report.py" fairness "$results"
