#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures the greeting server beside the limit anchor, nginx and h2o on this
# machine and prints one table, every figure also as a ratio to the limit's
# (bench/README.md says what each column means).
#
#   bash bench/run.sh [--runs N] [--duration S] [--idle N (0: none)] [--many N (0: none)]
#                     [--scaling] [--no-micro]
#                     [--server-cpus LIST --wrk-cpus LIST] [--servers LIST] [--before REV]
#                     [--scaling-server-cpus LIST --scaling-wrk-cpus LIST]
#
# Builds a Release binary in build-bench/ and the limit anchor from
# ../shared/bench/limit.c, installs wrk, nginx and h2o when missing, and runs
# the servers in turn, pinned to the same CPUs with the same number of workers,
# against wrk pinned to other CPUs. Runs are interleaved (limit, ours, nginx,
# h2o, limit, ...); each cell is the median over the runs.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=$root/bench
build=$root/build-bench

runs=3
duration=10
conns=256
depth=16
idle=10000
many=10000
scaling=0
micro=1
server_cpus=""
wrk_cpus=""
scaling_server_cpus=""
scaling_wrk_cpus=""
servers_wanted="limit ours nginx h2o"
before_rev=
ours_port=8080
nginx_port=8081
h2o_port=8082
limit_port=8083
limit_src=""

usage() { sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit "${1:-0}"; }
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    # Keep-alive with 1,000 connections and with N, side by side.
    --many) many=$2; shift 2 ;;
    --scaling) scaling=1; shift ;;
    --no-micro) micro=0; shift ;;
    --server-cpus) server_cpus=$2; shift 2 ;;
    --wrk-cpus) wrk_cpus=$2; shift 2 ;;
    --scaling-server-cpus) scaling_server_cpus=$2; shift 2 ;;
    --scaling-wrk-cpus) scaling_wrk_cpus=$2; shift 2 ;;
    --servers) servers_wanted=${2//,/ }; shift 2 ;;
    # The server built at revision REV, measured beside the work tree's as "before".
    --before) before_rev=$2; shift 2 ;;
    --limit-source) limit_src=$2; shift 2 ;;
    -h|--help) usage 0 ;;
    *) echo "unknown option: $1" >&2; usage 2 ;;
  esac
done

log() { echo "bench: $*" >&2; }

# Before anything of ours adds to it: what else keeps this machine busy.
load_start=$(cut -d' ' -f1 /proc/loadavg)

# --- What it needs -------------------------------------------------------------

bash "$root/scripts/setup.sh" wrk nginx h2o gcc cmake g++ make python3 util-linux procps libbenchmark-dev >&2

log "building Release in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target greeting engine_bench >/dev/null

# The limit anchor: built from the shared copy each time, never kept in the repo.
[ -n "$limit_src" ] || limit_src=$root/../shared/bench/limit.c
servers=()
if [ -n "$before_rev" ]; then
  before_bin=$(bash "$root/bench/build-revision.sh" "$before_rev")
  servers_wanted="$servers_wanted before"
fi
for server in $servers_wanted; do
  case $server in
    limit)
      if [ -r "$limit_src" ]; then
        gcc -O2 -pthread -o "$build/limit" "$limit_src"
        servers+=(limit)
      else
        log "no $limit_src: measuring without the limit anchor (no ratios)"
      fi
      ;;
    ours|nginx|h2o|before) servers+=("$server") ;;
    *) echo "bench: unknown server $server (limit, ours, nginx, h2o, before)" >&2; exit 2 ;;
  esac
done

# --- CPUs ------------------------------------------------------------------------

# "0-3,8,10-11" -> "0 1 2 3 8 10 11"
expand() {
  local part out=()
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
  done
  echo "${out[@]}"
}
join() { local IFS=,; echo "$*"; }

allowed=($(expand "$(taskset -pc $$ | sed 's/.*: //')"))
n=${#allowed[@]}
if [ -z "$server_cpus" ]; then
  # Servers get a third of the CPUs (4 at most), wrk the rest (8 at most).
  if [ "$n" -ge 12 ]; then s=4; else s=$((n / 3)); [ "$s" -ge 1 ] || s=1; fi
  w=$((n - s)); [ "$w" -le 8 ] || w=8
  if [ "$w" -lt 1 ]; then echo "bench: needs at least 2 CPUs, has $n" >&2; exit 1; fi
  server_list=("${allowed[@]:0:s}")
  wrk_list=("${allowed[@]:s:w}")
else
  server_list=($(expand "$server_cpus"))
  wrk_list=($(expand "${wrk_cpus:?--server-cpus needs --wrk-cpus}"))
fi
server_set=$(join "${server_list[@]}")
wrk_set=$(join "${wrk_list[@]}")
workers=${#server_list[@]}
threads=${#wrk_list[@]}
# New connections: wrk on every allowed CPU the servers don't use (16 at most).
close_list=($(for c in "${allowed[@]}"; do [[ " ${server_list[*]} " == *" $c "* ]] || echo "$c"; done | head -16))
[ "${#close_list[@]}" -ge "${#wrk_list[@]}" ] || close_list=("${wrk_list[@]}")
close_set=$(join "${close_list[@]}")
close_threads=${#close_list[@]}
# The moderate load: two wrk threads on wrk's first two CPUs.
mod_set=$(join "${wrk_list[@]:0:2}")
mod_threads=2
mod_conns=32

# Scaling to 8 server CPUs needs its own layout: the first half of the CPUs,
# rounded up (8 at most), for the servers, the rest (8 at most) for wrk, the
# same for every k. On 15 CPUs that is 8 and 7.
if [ -z "$scaling_server_cpus" ]; then
  s=$(((n + 1) / 2)); [ "$s" -le 8 ] || s=8; [ "$s" -lt "$n" ] || s=$((n - 1)); [ "$s" -ge 1 ] || s=1
  w=$((n - s)); [ "$w" -le 8 ] || w=8
  scaling_server_list=("${allowed[@]:0:s}")
  scaling_wrk_list=("${allowed[@]:s:w}")
else
  scaling_server_list=($(expand "$scaling_server_cpus"))
  scaling_wrk_list=($(expand "${scaling_wrk_cpus:?--scaling-server-cpus needs --scaling-wrk-cpus}"))
fi

# --- Descriptors -----------------------------------------------------------------

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((idle + 256)) ]; then
  log "the descriptor limit $(ulimit -n) is too low for $idle idle connections"
  idle=$(( ($(ulimit -n) - 256) / 100 * 100 ))
  log "holding $idle instead"
fi
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((many + 256)) ]; then
  many=$(( ($(ulimit -n) - 256) / 100 * 100 ))
  log "the descriptor limit allows $many connections for the many-connection test"
fi

# --- Processes it starts ----------------------------------------------------------

tmp=$(mktemp -d /tmp/greeting-bench.XXXXXX)
started=()   # every pid this script started and has not seen end

forget() {
  local pid keep=()
  for pid in "${started[@]}"; do [ "$pid" = "$1" ] || keep+=("$pid"); done
  started=("${keep[@]}")
}

stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || { forget "$pid"; return 0; }
  for i in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  forget "$pid"
}

cleanup() {
  local pid
  # Newest first: nginx workers are listed after their master.
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    pid=${started[i]}
    kill -TERM "$pid" 2>/dev/null || true
  done
  sleep 0.5
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

answering() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

for port in $ours_port $nginx_port $h2o_port $limit_port; do
  if answering "$port"; then
    echo "bench: something already listens on port $port; stop it first" >&2
    exit 1
  fi
done

nofile=$(ulimit -n); [ "$nofile" != unlimited ] || nofile=1048576
mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes $workers;
worker_rlimit_nofile $nofile;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log error;
events {
    worker_connections $((nofile - 64));
    use epoll;
}
http {
    access_log off;
    client_body_temp_path $tmp/nginx/body;
    proxy_temp_path $tmp/nginx/proxy;
    fastcgi_temp_path $tmp/nginx/fastcgi;
    uwsgi_temp_path $tmp/nginx/uwsgi;
    scgi_temp_path $tmp/nginx/scgi;
    keepalive_requests 1000000000;
    keepalive_timeout 600s;
    server {
        listen 127.0.0.1:$nginx_port backlog=$(cat /proc/sys/net/core/somaxconn);
        location / {
            default_type "text/plain; charset=utf-8";
            return 200 "Hello World!";
        }
    }
}
EOF

# h2o as nginx is set up: the same body and Content-Type, as many threads, no
# access log (none is configured), requests and idle time not limited.
mkdir -p "$tmp/h2o"
write_h2o_conf() {  # threads
  {
    echo "num-threads: $1"
    echo "max-connections: $((nofile - 64))"
    [ "$(id -u)" != 0 ] || echo "user: nobody"
    echo "error-log: $tmp/h2o/error.log"
    echo "http1-request-timeout: 600"
    echo "listen:"
    echo "  host: 127.0.0.1"
    echo "  port: $h2o_port"
    cat <<'EOF'
hosts:
  default:
    paths:
      /:
        mruby.handler: |
          Proc.new do |env|
            [200, {"content-type" => "text/plain; charset=utf-8"}, ["Hello World!"]]
          end
EOF
  } >"$tmp/h2o/h2o.conf"
}
write_h2o_conf "$workers"

server_pid=""
server_pids=()  # the processes that serve connections, for their memory
cpu_pids=()     # the processes whose CPU time is the server's
port=""

start_server() {  # limit|ours|nginx|h2o
  local i bin
  case $1 in
    limit)
      taskset -c "$server_set" "$build/limit" "$limit_port" "$workers" >"$tmp/limit.out" 2>&1 &
      server_pid=$!
      started+=("$server_pid")
      port=$limit_port
      ;;
    h2o)
      taskset -c "$server_set" /usr/bin/h2o -c "$tmp/h2o/h2o.conf" >"$tmp/h2o/out.log" 2>&1 &
      server_pid=$!
      started+=("$server_pid")
      port=$h2o_port
      ;;
    ours | before)
      bin=$build/greeting
      [ "$1" = before ] && bin=$before_bin
      taskset -c "$server_set" "$bin" >"$tmp/ours.out" 2>&1 &
      server_pid=$!
      started+=("$server_pid")
      port=$ours_port
      ;;
    nginx)
      taskset -c "$server_set" /usr/sbin/nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" &
      server_pid=$!
      started+=("$server_pid")
      port=$nginx_port
      ;;
  esac
  for i in $(seq 100); do
    answering "$port" && break
    kill -0 "$server_pid" 2>/dev/null || { echo "bench: $1 did not start" >&2; cat "$tmp/ours.out" "$tmp/limit.out" "$tmp/nginx/logs/error.log" "$tmp/h2o/error.log" "$tmp/h2o/out.log" 2>/dev/null >&2; exit 1; }
    sleep 0.05
  done
  server_pids=("$server_pid")
  if [ "$1" = nginx ]; then
    for i in $(seq 100); do
      server_pids=($(ps -o pid= --ppid "$server_pid"))
      [ "${#server_pids[@]}" -ge "$workers" ] && break
      sleep 0.05
    done
    started+=("${server_pids[@]}")
  fi
  cpu_pids=("${server_pids[@]}")
  [ "$1" != nginx ] || cpu_pids+=("$server_pid")
}

# CPU time (user + system, in clock ticks) of the server's processes so far:
# fields 14 and 15 of /proc/PID/stat, which count all of a process's threads.
clk_tck=$(getconf CLK_TCK)
cpu_ticks() {  # [pid...]: the server's processes unless given
  local pid line rest total=0 f pids=("$@")
  [ $# -gt 0 ] || pids=("${cpu_pids[@]}")
  for pid in "${pids[@]}"; do
    read -r line <"/proc/$pid/stat" || continue
    rest=${line##*) }  # the name may hold blanks; the fields after it don't
    read -r -a f <<<"$rest"
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}

stop_server() {
  local pid
  stop_pid "$server_pid"
  for pid in "${server_pids[@]}"; do
    [ "$pid" = "$server_pid" ] && continue
    stop_pid "$pid"  # a worker outliving its master
  done
  server_pid=""
  server_pids=()
  cpu_pids=()
}

results=$tmp/results.tsv
: >"$results"

# run_wrk OUTFILE SECONDS [wrk arguments...]: wrk on $wrk_set, -t$threads
# -c$conns. Sets ticks: the server's CPU ticks while wrk ran; and wrk_busy:
# how busy wrk kept its own CPUs over its last second but one (near 1, the
# client, not the server, set the rate).
ticks=0
wrk_busy=nan
run_wrk() {
  local out=$1 secs=$2 pid t0 w0 w1
  shift 2
  t0=$(cpu_ticks)
  taskset -c "$wrk_set" wrk -t"$threads" -c"$conns" -d"${secs}s" "$@" >"$out" 2>&1 &
  pid=$!
  started+=("$pid")
  wrk_busy=nan
  if [ "$secs" -ge 4 ]; then
    # From its first second to its last but one: not its start, not its end.
    sleep 1
    w0=$(cpu_ticks "$pid")
    sleep $((secs - 2))
    w1=$(cpu_ticks "$pid")
    wrk_busy=$(python3 -c 'import sys; d, s, n, hz = map(float, sys.argv[1:]); print(f"{d / hz / s / n:.2f}")' \
      "$((w1 - w0))" "$((secs - 2))" "$threads" "$clk_tck")
  fi
  wait "$pid" || true
  forget "$pid"
  ticks=$(( $(cpu_ticks) - t0 ))
}

# Microseconds of server CPU per request: the ticks over the requests served.
cpu_us() {  # ticks requests
  python3 -c 'import sys; t, n, hz = map(float, sys.argv[1:]); print(f"{t / hz * 1e6 / n:.3f}" if n else "nan")' "$1" "$2" "$clk_tck"
}

record() {  # kind section server metric value
  printf '%s\t%s\t%s\t%s\t%s\n' "$@" >>"$results"
}

# One wrk test; records its rate, the server's CPU per request and (for
# keep-alive and the moderate load) the latencies.
measure() {  # server test [wrk arguments...]
  local server=$1 test=$2 out rps p50 p99 errors total cpu
  shift 2
  out=$tmp/wrk-$server-$test.txt
  # wrk wants the URL after its options and before the script's arguments.
  local opts=() script_args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
  script_args=("$@")
  run_wrk "$out" "$duration" "${opts[@]}" "http://127.0.0.1:$port/" "${script_args[@]}"
  if ! read -r rps p50 p99 errors total < <(python3 "$bench/report.py" wrk "$out"); then
    log "$server $test: wrk gave no figures:"; cat "$out" >&2; return 0
  fi
  cpu=$(cpu_us "$ticks" "$total")
  record main - "$server" "${test}_rps" "$rps"
  record main - "$server" "${test}_cpu_us" "$cpu"
  record main - "$server" "${test}_wrk_busy" "$wrk_busy"
  record main - "$server" errors "$errors"
  case $test in
    keepalive|moderate|conns1k|many)
      record main - "$server" "${test}_p50_ms" "$p50"
      record main - "$server" "${test}_p99_ms" "$p99"
      log "$server $test: $rps req/s, p50 $p50 ms, p99 $p99 ms, $cpu us CPU/request, $errors errors"
      ;;
    *) log "$server $test: $rps req/s, $cpu us CPU/request, $errors errors" ;;
  esac
}

# measure_on CPUS THREADS CONNS server test [wrk arguments...]: measure with
# wrk laid out otherwise for one test.
measure_on() {
  local saved_set=$wrk_set saved_threads=$threads saved_conns=$conns
  wrk_set=$1 threads=$2 conns=$3
  shift 3
  measure "$@"
  wrk_set=$saved_set threads=$saved_threads conns=$saved_conns
}

record info setup "$(date -u '+%Y-%m-%d %H:%M UTC'), $n CPUs allowed; servers on CPUs $server_set (workers: $workers each), wrk -t$threads -c$conns on CPUs $wrk_set (new connections: -t$close_threads on $close_set; moderate load: -t$mod_threads -c$mod_conns on $mod_set), ${duration} s per test, $runs interleaved runs; medians"
record info servers "${servers[*]}"
record info load_start "$load_start"
record info idle "$idle"
record info conns "$conns"
record info many "$many"

for run in $(seq "$runs"); do
  for server in "${servers[@]}"; do
    log "run $run/$runs: $server"
    start_server "$server"
    # Idle connections first, while nothing else has grown the server's pools.
    if [ "$idle" -eq 0 ]; then
      :  # --idle 0: no idle-connection test
    elif out=$(taskset -c "$wrk_set" python3 "$bench/idle_conns.py" --port "$port" --conns "$idle" "${server_pids[@]}"); then
      record main - "$server" idle_kib "$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["kib_per_conn"])' "$out")"
      record main - "$server" idle_answered_again "$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["answered_again"])' "$out")"
      log "$server idle: $out"
    else
      log "$server idle: the idle-connection client failed"
    fi
    run_wrk "$tmp/warm.txt" 2 "http://127.0.0.1:$port/"
    measure "$server" keepalive --latency
    measure "$server" pipeline -s "$bench/pipeline.lua" -- "$depth"
    # A new connection costs the client about what it costs the server (its
    # connect runs the handshake's other half): wrk gets every CPU the
    # servers don't use, or on 8 it would set the rate itself.
    measure_on "$close_set" "$close_threads" "$conns" "$server" close -s "$bench/close.lua"
    # Far from saturating any server: what each pays per request when not busy.
    measure_on "$mod_set" "$mod_threads" "$mod_conns" "$server" moderate --latency
    # Many keep-alive clients: what the rate and the tail keep of the
    # 1,000-connection figures when each loop holds thousands.
    if [ "$many" -gt 0 ]; then
      measure_on "$wrk_set" "$threads" 1000 "$server" conns1k --latency
      measure_on "$wrk_set" "$threads" "$many" "$server" many --latency
    fi
    stop_server
  done
done

if [ "$scaling" = 1 ]; then
  full_set=$server_set full_workers=$workers full_wrk_set=$wrk_set full_threads=$threads
  wrk_set=$(join "${scaling_wrk_list[@]}") threads=${#scaling_wrk_list[@]}
  record info scaling_setup "servers on the first k of CPUs $(join "${scaling_server_list[@]}"), wrk -t$threads -c$conns on CPUs $wrk_set"
  scaling_servers=()
  for server in "${servers[@]}"; do
    case $server in limit|ours|before) scaling_servers+=("$server") ;; esac
  done
  for run in $(seq "$runs"); do
    for k in 1 2 4 8; do
      [ "$k" -le "${#scaling_server_list[@]}" ] || continue
      for server in "${scaling_servers[@]}"; do
        log "scaling run $run/$runs: $server on $k CPUs"
        server_set=$(join "${scaling_server_list[@]:0:k}") workers=$k
        start_server "$server"
        run_wrk "$tmp/warm.txt" 2 "http://127.0.0.1:$port/"
        out=$tmp/wrk-scaling.txt
        run_wrk "$out" "$duration" "http://127.0.0.1:$port/"
        if read -r rps _ _ _ total < <(python3 "$bench/report.py" wrk "$out"); then
          cpu=$(cpu_us "$ticks" "$total")
          record scaling "$k" "$server" keepalive_rps "$rps"
          record scaling "$k" "$server" keepalive_cpu_us "$cpu"
          log "$server on $k CPUs: $rps req/s, $cpu us CPU/request"
        fi
        stop_server
      done
    done
  done
  server_set=$full_set workers=$full_workers wrk_set=$full_wrk_set threads=$full_threads
fi

if [ "$micro" = 1 ]; then
  log "in-process benchmark on CPU ${server_list[0]}"
  taskset -c "${server_list[0]}" "$build/bench/engine_bench" --benchmark_format=json \
    --benchmark_min_time=1 >"$tmp/micro.json" 2>/dev/null
  python3 "$bench/report.py" micro "$tmp/micro.json" | while IFS=$'\t' read -r name ns; do
    record micro "$name" "$ns" - -
  done
fi

record info load_end "$(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$bench/report.py" table "$results"
