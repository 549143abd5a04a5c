#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One attack on the memory the server holds for clients, against the binary
# in a memory cgroup of its own, in private network, mount and PID namespaces
# (the fixed port 8080 is ours there, and every process dies with the test).
#   run.sh <greeting binary> <attack> <cgroup MiB> <CPUs for taskset -c> [clients]
# Needs root; exit status 77 is a skip, and under CI=true a skip fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../packaging/lib.sh"
bin=$1
[ -x "$bin" ] || fail "no binary at $bin"
enter_private_netns "$@"
command -v python3 >/dev/null || skip "python3 is missing"
command -v taskset >/dev/null || skip "taskset (util-linux) is missing"
# Four loops need four CPUs; with fewer, as many as there are.
cpus=$4
last=$(($(nproc) - 1))
[ "$cpus" = 0-3 ] && [ "$last" -lt 3 ] && cpus=0-$last
status=0
python3 "$here/attacks.py" "$bin" "$2" "$3" "$cpus" ${5:+"$5"} || status=$?
[ "$status" -eq 77 ] && skip "no memory cgroup can be made here"
exit "$status"
