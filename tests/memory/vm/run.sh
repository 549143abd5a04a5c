#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The server in 32 MiB pods of a cgroup v2 kernel, under the attacks on the
# kernel's share of its connections, with a verdict per case. The kernel is
# Debian's cloud kernel in a software-emulated VM (qemu, TCG: no KVM needed),
# its root a busybox initramfs holding the static server, the attack client
# (bed.c) and the cases; its console says what each case found. --host runs
# the same cases on this machine instead, in cgroup v1 memory cgroups, each in
# network, mount and PID namespaces of its own.
#
#   run.sh [options] [CASE...]
#
# CASE is one of the names --list shows (default: all of them; --ci: the
# CI set). Options:
#   --loops "1 4"        the server's loop counts (CPUs given with taskset)
#   --servers LIST       greeting (default), nginx, or "greeting nginx"
#   --binary PATH        the server binary, statically linked (default: a
#                        static build of the source tree in WORK/server)
#   --source DIR         the source tree to build it from (default: this one)
#   --work DIR           where it builds, caches and logs (default: build-vm
#                        in this tree); one run at a time uses it
#   --seconds S          how long the attackers hold (default 10; --ci 6)
#   --host               the cases on this machine, cgroup v1
#   --ci                 the CI set, shorter holds
#   --list               the cases and exit
# A case that fails and is listed in known-failures beside this script is
# reported as a known failure; any other failure fails the run. nginx's
# figures are for comparison only: its verdicts never fail the run.
# Needs root. Everything it fetches and builds is kept in WORK.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
source_dir=$root
work=$root/build-vm

# name | bed's words | pod MiB. The canary's pod is large enough for four
# 301s of 1 MiB 0xff targets at once (a quarter of the pod is the clients'
# budget; each such request holds about 3.2 MiB while it is answered): the
# case measures the loop, not the budget.
cases_table() {
  cat <<'TABLE'
slow8 slow 8 | 32
slow64 slow 64 | 32
slow512 slow 512 | 32
flood16 flood 16 | 32
flood64 flood 64 | 32
idle30000 idle 30000 | 32
idle_headers idle_headers 14200 600 | 32
redirect redirect | 32
canary canary | 1024
TABLE
}
# The canary's p99 is a timed goal: a run by hand judges it, CI doesn't.
ci_cases="slow8 slow64 slow512 flood16 flood64 idle30000 idle_headers redirect"

loops="1 4"
servers=greeting
binary=
seconds=
host=
ci=
chosen=()
while [ $# -gt 0 ]; do
  case $1 in
    --loops) loops=$2; shift 2 ;;
    --servers) servers=$2; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    --source) source_dir=$(cd "$2" && pwd); shift 2 ;;
    --work) work=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --host) host=1; shift ;;
    --ci) ci=1; shift ;;
    --list) cases_table | awk -F'|' '{ split($1, w, " "); sub(/^[^ ]* /, "", $1); printf "%-14s bed %-24s in a pod of%s MiB\n", w[1], $1, $2 }'; exit 0 ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    *) chosen+=("$1"); shift ;;
  esac
done
[ -n "$seconds" ] || { [ -n "$ci" ] && seconds=6 || seconds=10; }
if [ ${#chosen[@]} -eq 0 ]; then
  if [ -n "$ci" ]; then read -ra chosen <<<"$ci_cases"; else read -ra chosen <<<"$(cases_table | cut -d' ' -f1 | tr '\n' ' ')"; fi
fi
[ "$(id -u)" -eq 0 ] || { echo "run.sh: needs root (packages, cgroups, namespaces)" >&2; exit 1; }
mkdir -p "$work"
work=$(cd "$work" && pwd)
cache=$work/cache
mkdir -p "$cache"
# Two runs in one folder would write over each other's root and console.
exec 9>"$work/.lock"
flock -n 9 || { echo "run.sh: another run is using $work; wait for it, or give --work DIR" >&2; exit 1; }

say() { echo "vm: $*"; }

# What it needs: qemu and busybox from Debian; the kernel and nginx are
# fetched as packages and unpacked here, never installed.
bash "$root/scripts/setup.sh" qemu-system-x86 busybox-static cpio gcc libc6-dev >/dev/null
fetch() {  # fetch PACKAGE DIR: the package unpacked into DIR, once
  local pkg=$1 dir=$2
  [ -e "$dir/.done" ] && return 0
  rm -rf "$dir" && mkdir -p "$dir"
  (cd "$cache" && rm -f "${pkg}"_*.deb && apt-get download "$pkg" >/dev/null 2>"$dir.log") || {
    apt-get -o DPkg::Lock::Timeout=600 update -qq </dev/null
    (cd "$cache" && apt-get download "$pkg" >/dev/null)
  }
  dpkg -x "$cache/${pkg}"_*.deb "$dir"
  touch "$dir/.done"
}
if [ -z "$host" ]; then
  # The cloud kernel the meta-package points at now.
  kpkg=$(apt-cache depends linux-image-cloud-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*-cloud-amd64\)$/\1/p' | head -n 1)
  if [ -z "$kpkg" ]; then
    apt-get -o DPkg::Lock::Timeout=600 update -qq </dev/null
    kpkg=$(apt-cache depends linux-image-cloud-amd64 | sed -n 's/^ *Depends: \(linux-image-[^ ]*-cloud-amd64\)$/\1/p' | head -n 1)
  fi
  [ -n "$kpkg" ] || { echo "run.sh: no cloud kernel package found" >&2; exit 1; }
  fetch "$kpkg" "$cache/$kpkg"
  kernel=$(echo "$cache/$kpkg"/boot/vmlinuz-*)
  [ -f "$kernel" ] || { echo "run.sh: no kernel in $kpkg" >&2; exit 1; }
  if [[ " $servers " == *" nginx "* ]]; then
    fetch nginx "$cache/nginx"
  fi
fi

# The server: a static build of this tree unless one is given.
if [ -z "$binary" ]; then
  tree=$work/server
  [ "$source_dir" = "$root" ] || tree=$work/server-$(basename "$source_dir")
  cmake -S "$source_dir" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DGREETING_STATIC=ON >"$work/server-configure.log" 2>&1 \
    || { cat "$work/server-configure.log"; exit 1; }
  cmake --build "$tree" --target greeting -j6 >"$work/server-build.log" 2>&1 || { cat "$work/server-build.log"; exit 1; }
  binary=$tree/greeting
fi
[ -x "$binary" ] || { echo "run.sh: no server binary at $binary" >&2; exit 1; }
gcc -O2 -Wall -Wextra -Werror -static -pthread -o "$work/bed" "$here/bed.c"

# The table's lines for the cases and servers chosen: "ID MIB CPUS SERVER CASE ARGS".
plan=$work/cases
: >"$plan"
for c in "${chosen[@]}"; do
  line=$(cases_table | awk -v c="$c" '$1 == c')
  [ -n "$line" ] || { echo "run.sh: no case $c (--list shows them)" >&2; exit 2; }
  words=$(echo "$line" | cut -d'|' -f1 | cut -d' ' -f2-)
  mib=$(echo "$line" | cut -d'|' -f2 | tr -d ' ')
  for l in $loops; do
    cpus=0
    [ "$l" -gt 1 ] && cpus=0-$((l - 1))
    for s in $servers; do
      # nginx answers neither the 301s nor the same greeting: the pod cases only.
      [ "$s" = nginx ] && { [ "$c" = redirect ] || [ "$c" = canary ]; } && continue
      echo "$c.${l}loop.$s $mib $cpus $s $words" >>"$plan"
    done
  done
done

log=$work/console.log
[ -n "$host" ] && log=$work/host.log
if [ -z "$host" ]; then
  # The initramfs: busybox, the server, the client, the cases.
  rootfs=$work/rootfs
  rm -rf "$rootfs"
  mkdir -p "$rootfs"/{bin,proc,sys,dev,tmp,etc}
  cp /bin/busybox "$rootfs/bin/"
  for applet in $(/bin/busybox --list); do [ "$applet" = busybox ] || ln -s busybox "$rootfs/bin/$applet"; done
  cp "$here/init.sh" "$rootfs/init"
  chmod +x "$rootfs/init"
  cp "$binary" "$rootfs/greeting"
  cp "$work/bed" "$rootfs/bed"
  cp "$plan" "$rootfs/cases"
  # The server on CPUs 0-3 at most; the clients on the four after them.
  echo 4-7 >"$rootfs/client-cpus"
  echo "--seconds $seconds" >"$rootfs/bed-options"
  echo "root:x:0:0:root:/:/bin/sh" >"$rootfs/etc/passwd"
  echo "root:x:0:" >"$rootfs/etc/group"
  if [[ " $servers " == *" nginx "* ]]; then
    bash "$here/nginx-root.sh" "$cache/nginx" "$rootfs"
  fi
  (cd "$rootfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"
  # Each case gets a bound; the whole VM the sum of them.
  per_case=$((seconds * 2 + 90))
  bound=$((30 + per_case * $(wc -l <"$plan")))
  say "$(wc -l <"$plan") runs in one VM ($(basename "$kernel"), 8 CPUs, 3 GiB, at most $bound s); console in $log"
  # It boots in about 3 s; on a loaded machine an emulated boot has been
  # seen to stall before the kernel's first line, so a VM whose init hasn't
  # spoken within 60 s is ended and booted once more.
  for try in 1 2; do
    started=$SECONDS
    status=0
    timeout --kill-after=10 "$bound" qemu-system-x86_64 -accel tcg,thread=multi -cpu max -smp 8 -m 3072 -nic none \
      -nographic -no-reboot -kernel "$kernel" -initrd "$work/initrd.gz" \
      -append "console=ttyS0 quiet loglevel=1 panic=-1" </dev/null >"$log" 2>&1 &
    vm=$!
    while kill -0 "$vm" 2>/dev/null && ! grep -q 'VM up:' "$log" && [ $((SECONDS - started)) -lt 60 ]; do sleep 1; done
    if ! grep -q 'VM up:' "$log" && kill -0 "$vm" 2>/dev/null; then
      say "try $try: the VM said nothing in 60 s; ended"
      kill "$vm" 2>/dev/null || true
      wait "$vm" 2>/dev/null || true
      continue
    fi
    wait "$vm" || status=$?
    break
  done
  tr -d '\r' <"$log" >"$log.txt" && mv "$log.txt" "$log"
  say "the VM ran $((SECONDS - started)) s (exit status $status)"
else
  bash "$here/host.sh" "$plan" "$binary" "$work/bed" "$seconds" >"$log" 2>&1 || true
fi

# The verdicts, with the known failures of today's server held apart.
known=$(grep -v '^#' "$here/known-failures" | awk 'NF { print $1 }' || true)
failed=0 passed=0 known_failed=0 fixed=()
printf '\n| run | verdict | oom_kill | alive | peak KiB | max sock KiB | probe fails | figures |\n|---|---|---|---|---|---|---|---|\n'
while read -r id _; do
  result=$(sed -n "/^BEGIN $id\$/,/^END $id /p" "$log" | grep '^RESULT' | head -n 1 || true)
  verdict=$(sed -n "/^BEGIN $id\$/,/^END $id /p" "$log" | grep '^VERDICT' | head -n 1 || true)
  [ -n "$verdict" ] || verdict="VERDICT FAIL: no verdict (the VM or the case ran out of time)"
  get() { echo "$result" | tr ' ' '\n' | sed -n "s/^$1=//p" | head -n 1; }
  v=PASS
  [[ $verdict == "VERDICT PASS" ]] || v=FAIL
  # A run with no verdict says nothing about the server: never a known failure.
  missing=
  [ -n "$result" ] && [[ $result != *" started=no"* ]] || missing=1
  where=${host:+v1}
  where=${where:-v2}
  key="$where:$id"
  mark=$v
  if [[ $id == *.nginx ]]; then
    mark="$v (comparison)"
  elif [ "$v" = FAIL ]; then
    if [ -z "$missing" ] && grep -qxF "$key" <<<"$known"; then
      mark="FAIL (known)"
      known_failed=$((known_failed + 1))
    else
      failed=$((failed + 1))
    fi
  else
    passed=$((passed + 1))
    grep -qxF "$key" <<<"$known" && fixed+=("$key")
  fi
  peak=$(get peak_kib)
  [ "$(get over_limit)" = yes ] && peak="$peak (over the limit)"
  printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$key" "$mark" "$(get oom_kill)" "$(get alive)" "$peak" \
    "$(get max_sock_kib)" "$(get probe_failures)/$(get probes)" \
    "$(echo "$result" | tr ' ' '\n' | grep -E '^(opened|answered|waiting|attackers_200|attackers_431|idle_200|holders_431|dots|amp|ff|alone_p99_ms|beside_p99_ms|streamed_301|streamed_431|sent_mib)=' | tr '\n' ' ')"
  [ "$v" = FAIL ] && echo "    $key: ${verdict#VERDICT }"
done <"$plan"
echo
for k in ${fixed[@]+"${fixed[@]}"}; do echo "vm: $k passed, though tests/memory/vm/known-failures lists it: remove it once it passes every time"; done
echo "vm: runs passed $passed, failed $failed, known failures $known_failed"
[ "$failed" -eq 0 ]
