#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# nginx for comparison in the test VM: Debian's binary, unpacked from its
# package into DIR, with the shared libraries it loads, and a configuration
# that answers every request with a fixed 200 on loopback port 8080 (the
# workers' and connections' counts filled in per case by the VM's init).
#
#   nginx-root.sh DIR ROOTFS
set -euo pipefail
dir=$1 rootfs=$2
bin=$dir/usr/sbin/nginx
[ -x "$bin" ] || { echo "nginx-root.sh: no nginx binary in $dir" >&2; exit 1; }
mkdir -p "$rootfs/nginx" "$rootfs/var/log/nginx" "$rootfs/var/lib/nginx" "$rootfs/etc/nginx"
cp "$bin" "$rootfs/nginx/nginx"
if ldd "$bin" | grep -q 'not found'; then
  echo "nginx-root.sh: nginx needs libraries this machine lacks:" >&2
  ldd "$bin" | grep 'not found' >&2
  exit 1
fi
for lib in $(ldd "$bin" | grep -o '/[^ ]*'); do
  mkdir -p "$rootfs$(dirname "$lib")"
  cp -L "$lib" "$rootfs$lib"
done
cat >"$rootfs/nginx/nginx.conf" <<'CONF'
worker_processes @WORKERS@;
worker_rlimit_nofile 1048576;
user root;
daemon off;
master_process on;
pid /tmp/nginx.pid;
error_log stderr crit;
events {
    worker_connections @CONNECTIONS@;
}
http {
    access_log off;
    keepalive_requests 1000000;
    keepalive_timeout 600s;
    client_body_temp_path /tmp/nginx-body;
    server {
        listen 127.0.0.1:8080 backlog=4096;
        location / {
            default_type "text/plain; charset=utf-8";
            return 200 "Hello World!";
        }
    }
}
CONF
