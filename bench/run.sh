#!/usr/bin/env bash
# Measures the greeting server beside nginx on this machine and prints one table
# (bench/README.md says what each column means).
#
#   bash bench/run.sh [--runs N] [--duration S] [--idle N] [--scaling] [--no-micro]
#                     [--server-cpus LIST --wrk-cpus LIST]
#
# Builds a Release binary in build-bench/, installs wrk and nginx when missing,
# and runs both servers in turn, pinned to the same CPUs with the same number of
# workers, against wrk pinned to other CPUs. Runs are interleaved (ours, nginx,
# ours, nginx, ...); each cell is the median with the min-max over the runs.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=$root/bench
build=$root/build-bench

runs=3
duration=10
conns=256
depth=16
idle=10000
scaling=0
micro=1
server_cpus=""
wrk_cpus=""
ours_port=8080
nginx_port=8081

usage() { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit "${1:-0}"; }
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    --scaling) scaling=1; shift ;;
    --no-micro) micro=0; shift ;;
    --server-cpus) server_cpus=$2; shift 2 ;;
    --wrk-cpus) wrk_cpus=$2; shift 2 ;;
    -h|--help) usage 0 ;;
    *) echo "unknown option: $1" >&2; usage 2 ;;
  esac
done

log() { echo "bench: $*" >&2; }

# Before anything of ours adds to it: what else keeps this machine busy.
load_start=$(cut -d' ' -f1 /proc/loadavg)

# --- What it needs -------------------------------------------------------------

need=()
command -v wrk >/dev/null || need+=(wrk)
[ -x /usr/sbin/nginx ] || need+=(nginx)
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
command -v python3 >/dev/null || need+=(python3)
command -v taskset >/dev/null || need+=(util-linux)
command -v ps >/dev/null || need+=(procps)
dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null | grep -q "install ok installed" || need+=(libbenchmark-dev)
if [ ${#need[@]} -gt 0 ]; then
  log "installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq </dev/null
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${need[@]}" </dev/null >/dev/null
fi

log "building Release in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target greeting engine_bench >/dev/null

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

# --- Descriptors -----------------------------------------------------------------

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((idle + 256)) ]; then
  log "the descriptor limit $(ulimit -n) is too low for $idle idle connections"
  idle=$(( ($(ulimit -n) - 256) / 100 * 100 ))
  log "holding $idle instead"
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

for port in $ours_port $nginx_port; do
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

server_pid=""
server_pids=()  # the processes that serve connections, for their memory
port=""

start_server() {  # ours|nginx
  local i
  case $1 in
    ours)
      taskset -c "$server_set" "$build/greeting" >"$tmp/ours.out" 2>&1 &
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
    kill -0 "$server_pid" 2>/dev/null || { echo "bench: $1 did not start" >&2; cat "$tmp/ours.out" "$tmp/nginx/logs/error.log" 2>/dev/null >&2; exit 1; }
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
}

results=$tmp/results.tsv
: >"$results"

# run_wrk OUTFILE SECONDS [wrk arguments...]
run_wrk() {
  local out=$1 secs=$2 pid
  shift 2
  taskset -c "$wrk_set" wrk -t"$threads" -c"$conns" -d"${secs}s" "$@" >"$out" 2>&1 &
  pid=$!
  started+=("$pid")
  wait "$pid" || true
  forget "$pid"
}

record() {  # kind section server metric value
  printf '%s\t%s\t%s\t%s\t%s\n' "$@" >>"$results"
}

# One wrk test; records its rate (and, for keep-alive, the latencies).
measure() {  # server test [wrk arguments...]
  local server=$1 test=$2 out rps p50 p99 errors
  shift 2
  out=$tmp/wrk-$server-$test.txt
  # wrk wants the URL after its options and before the script's arguments.
  local opts=() script_args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
  script_args=("$@")
  run_wrk "$out" "$duration" "${opts[@]}" "http://127.0.0.1:$port/" "${script_args[@]}"
  if ! read -r rps p50 p99 errors < <(python3 "$bench/report.py" wrk "$out"); then
    log "$server $test: wrk gave no figures:"; cat "$out" >&2; return 0
  fi
  record main - "$server" "${test}_rps" "$rps"
  record main - "$server" errors "$errors"
  if [ "$test" = keepalive ]; then
    record main - "$server" p50_ms "$p50"
    record main - "$server" p99_ms "$p99"
  fi
  if [ "$test" = keepalive ]; then
    log "$server $test: $rps req/s, p50 $p50 ms, p99 $p99 ms, $errors errors"
  else
    log "$server $test: $rps req/s, $errors errors"
  fi
}

record info setup "$(date -u '+%Y-%m-%d %H:%M UTC'), $n CPUs allowed; servers on CPUs $server_set (workers: $workers each), wrk -t$threads -c$conns on CPUs $wrk_set, ${duration} s per test, $runs interleaved runs; median (min-max)"
record info load_start "$load_start"
record info idle "$idle"
record info conns "$conns"

for run in $(seq "$runs"); do
  for server in ours nginx; do
    log "run $run/$runs: $server"
    start_server "$server"
    # Idle connections first, while nothing else has grown the server's pools.
    if out=$(taskset -c "$wrk_set" python3 "$bench/idle_conns.py" --port "$port" --conns "$idle" "${server_pids[@]}"); then
      record main - "$server" idle_kib "$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["kib_per_conn"])' "$out")"
      record main - "$server" idle_answered_again "$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["answered_again"])' "$out")"
      log "$server idle: $out"
    else
      log "$server idle: the idle-connection client failed"
    fi
    run_wrk "$tmp/warm.txt" 2 "http://127.0.0.1:$port/"
    measure "$server" keepalive --latency
    measure "$server" pipeline -s "$bench/pipeline.lua" -- "$depth"
    measure "$server" close -s "$bench/close.lua"
    stop_server
  done
done

if [ "$scaling" = 1 ]; then
  for run in $(seq "$runs"); do
    for k in 1 2 4; do
      [ "$k" -le "${#server_list[@]}" ] || continue
      for server in ours nginx; do
        log "scaling run $run/$runs: $server on $k CPUs"
        full_set=$server_set full_workers=$workers
        server_set=$(join "${server_list[@]:0:k}") workers=$k
        sed -i "s/^worker_processes .*/worker_processes $k;/" "$tmp/nginx/nginx.conf"
        start_server "$server"
        run_wrk "$tmp/warm.txt" 2 "http://127.0.0.1:$port/"
        out=$tmp/wrk-scaling.txt
        run_wrk "$out" "$duration" "http://127.0.0.1:$port/"
        if read -r rps _ < <(python3 "$bench/report.py" wrk "$out"); then
          record scaling "$k" "$server" keepalive_rps "$rps"
          log "$server on $k CPUs: $rps req/s"
        fi
        stop_server
        server_set=$full_set workers=$full_workers
        sed -i "s/^worker_processes .*/worker_processes $workers;/" "$tmp/nginx/nginx.conf"
      done
    done
  done
fi

if [ "$micro" = 1 ]; then
  log "in-process benchmark on CPU ${server_list[0]}"
  taskset -c "${server_list[0]}" "$build/bench/engine_bench" --benchmark_format=json \
    --benchmark_min_time=1 >"$tmp/micro.json" 2>/dev/null
  python3 "$bench/report.py" micro "$tmp/micro.json" | while IFS=$'\t' read -r name ns; do
    record micro "$name" "$ns" - -
  done
fi

python3 "$bench/report.py" table "$results"
