#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up, so
# that the server under test can take port 8080 whatever else the machine runs,
# and tests running side by side never meet on it.
PATH="$PATH:/usr/sbin:/sbin"
exec unshare --net -- sh -c 'ip link set lo up && GREETING_E2E_PRIVATE_NETWORK=1 exec "$@"' sh "$@"
