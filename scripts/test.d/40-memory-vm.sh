# SPDX-License-Identifier: MIT
# The attacks on the kernel's share of the server's connections: slow
# readers, body flooders, idle connections and unfinished header blocks in
# 32 MiB pods of a cgroup v2 kernel (an emulated VM, tests/memory/vm), then
# the same in cgroup v1 memory cgroups here, with 1 loop and 4, and the exact
# 301 for 1 MiB targets not in clean form. Runs listed in
# tests/memory/vm/known-failures fail on today's server and are reported
# without failing the stage; any other failure fails it. The canary's
# latency beside streams of long 301s is a timed goal, left to a run by hand
# (run.sh canary).
set -euo pipefail
status=0
bash tests/memory/vm/run.sh --ci || status=1
bash tests/memory/vm/run.sh --ci --host || status=1
exit "$status"
