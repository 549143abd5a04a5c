#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The attacks on the memory the server holds for clients, two builds side by
# side in one run: how many of each attack the server survives in a 32 MiB
# memory cgroup, its resident memory, and its keep-alive and pipelined
# throughput beside the limit anchor.
#
#   bash bench/attacks.sh [--baseline REV] [--mib N] [--loops "0 0-3"] [--duration S]
#
# "before" is the server built from revision REV (default 397dff3, before one
# budget covered every byte a client makes it hold) by bench/build-revision.sh,
# "after" the work tree. Per build, per loop layout (taskset -c; "0" is one
# loop, "0-3" four) and per attack (tests/memory/attacks.py): runs with more
# and more attackers (a fresh server in a fresh N MiB cgroup each time, 32 by
# default) until the server dies or the last step; "survived" is the largest
# count it lived through ("all N" when it lived through every step), with the
# resident memory's peak over the steps it survived and its value once the
# attackers of the last of them had left. Then wrk against each build and the
# limit anchor (../shared/bench/limit.c), no cgroup, servers on CPUs 0-3, wrk
# -t4 -c128 on CPUs 4-7 for S seconds (5): keep-alive, and 16 requests per
# write (bench/pipeline.lua). Everything runs in a network namespace of its
# own. Root only; needs 8 CPUs.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
source "$(dirname "$0")/baselines.sh"
baseline=$attacks_baseline
mib=32
loops="0 0-3"
duration=5

usage() { sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit "${1:-0}"; }
while [ $# -gt 0 ]; do
  case $1 in
    --baseline) baseline=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --loops) loops=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    -h|--help) usage 0 ;;
    *) echo "unknown option: $1" >&2; usage 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "attacks.sh: run it as root (memory cgroups, network namespace)" >&2; exit 1; }
[ "$(nproc)" -ge 8 ] || { echo "attacks.sh: needs 8 CPUs, has $(nproc)" >&2; exit 1; }

if [ -z "${ATTACKS_BENCH_INSIDE:-}" ]; then
  bash "$root/scripts/setup.sh" wrk >&2
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  nice cmake --build "$build" --target greeting -j6 >/dev/null
  before=$(bash "$root/bench/build-revision.sh" "$baseline")
  limit_src=$root/../shared/bench/limit.c
  if [ -r "$limit_src" ]; then gcc -O2 -pthread -o "$build/limit" "$limit_src"; else rm -f "$build/limit"; fi
  exec env ATTACKS_BENCH_INSIDE=1 ATTACKS_BEFORE="$before" unshare --net -- bash "$0" --baseline "$baseline" \
    --mib "$mib" --loops "$loops" --duration "$duration"
fi

ip link set lo up
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The attackers at each step, per attack.
declare -A steps=(
  [redirect_read]="1 2 4 8 16 32 64"
  [redirect_unread]="1 2 4 8 16 32 64"
  [awaiting_body]="2 4 8 16 32 64 128"
  [slow_readers]="250 500 1000 2000 4000"
)
attacks="redirect_read redirect_unread awaiting_body slow_readers"

# survival <binary> <cpus> <attack>: one table row's cells.
survival() {
  local bin=$1 cpus=$2 attack=$3 n line survived=0 peak=0 end=- last
  for n in ${steps[$attack]}; do
    line=$(python3 "$root/tests/memory/attacks.py" "$bin" "$attack" "$mib" "$cpus" "$n" 2>&1 | grep -m1 "^$attack, " || true)
    [ -n "$line" ] || { echo "attacks.sh: no figures for $attack with $n:" >&2; break; }
    if [[ $line == *"alive yes; OOM kills 0"* ]]; then
      survived=$n
      local p e
      p=$(sed -n 's/.*resident memory start [0-9]* KiB, peak \([0-9]*\) KiB.*/\1/p' <<<"$line")
      e=$(sed -n 's/.*, end \([0-9]*\) KiB;.*/\1/p' <<<"$line")
      [ "${p:-0}" -gt "$peak" ] && peak=$p
      end=$(awk -v k="$e" 'BEGIN { printf "%.1f", k / 1024 }')
    else
      break
    fi
  done
  last=${steps[$attack]##* }
  [ "$survived" = "$last" ] && survived="all $last"
  printf '%s | %s MiB | %s MiB' "$survived" "$(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }')" "$end"
}

wait_port() {
  for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

# rate <port> [wrk arguments...]: requests per second of one wrk run.
rate() {
  local port=$1
  shift
  taskset -c 4-7 wrk -t4 -c128 -d"${duration}s" "$@" "http://127.0.0.1:$port/" ${pipeline_args:-} >"$work/wrk.out" 2>&1 || true
  awk '/^Requests\/sec:/ { printf "%.0f", $2 }' "$work/wrk.out"
}

throughput() {  # throughput <name> <port> <command...>
  local name=$1 port=$2
  shift 2
  taskset -c 0-3 "$@" >/dev/null 2>&1 &
  local pid=$!
  pids+=("$pid")
  wait_port "$port" || { echo "attacks.sh: $name did not start" >&2; return 0; }
  taskset -c 4-7 wrk -t2 -c16 -d1s "http://127.0.0.1:$port/" >/dev/null 2>&1 || true  # warm the loops
  local keep pipe
  keep=$(pipeline_args= rate "$port")
  pipe=$(pipeline_args="-- 16" rate "$port" -s "$root/bench/pipeline.lua")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$name $keep $pipe" >>"$work/rates"
}

echo "memory cgroup ${mib} MiB per run; load $(cut -d' ' -f1-3 /proc/loadavg); $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
echo "| attack | loops | build | survived (attackers) | RSS peak | RSS after they left |"
echo "|---|---|---|---|---|---|"
for attack in $attacks; do
  for cpus in $loops; do
    n_loops=$(( $(taskset -c "$cpus" nproc) ))
    echo "| $attack | $n_loops | before ($baseline) | $(survival "$ATTACKS_BEFORE" "$cpus" "$attack") |"
    echo "| $attack | $n_loops | after | $(survival "$build/greeting" "$cpus" "$attack") |"
  done
done

: >"$work/rates"
[ -x "$build/limit" ] && throughput limit 8083 "$build/limit" 8083 4
throughput "before ($baseline)" 8080 "$ATTACKS_BEFORE"
throughput after 8080 "$build/greeting"
echo
echo "wrk -t4 -c128, ${duration} s, servers on CPUs 0-3 (4 loops), no cgroup; requests per second (ratio to the limit)"
echo
echo "| server | keep-alive | pipelined (16 per write) |"
echo "|---|---|---|"
read -r _ lk lp < <(grep '^limit ' "$work/rates" || echo "limit 0 0")
while read -r line; do
  name=${line% * *}
  read -r k p <<<"${line##"$name" }"
  ratio() { [ "${2:-0}" -gt 0 ] 2>/dev/null && awk -v a="$1" -v b="$2" 'BEGIN { printf " (%.2f)", a / b }'; }
  echo "| $name | ${k:-?}$(ratio "${k:-0}" "$lk") | ${p:-?}$(ratio "${p:-0}" "$lp") |"
done <"$work/rates"
