#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command in a network namespace of its own, so that the server under
# test can take port 8080 whatever else the machine runs, and tests running
# side by side never meet on it. Loopback is brought up here when ip is at
# hand; the test binary brings it up itself otherwise.
PATH="$PATH:/usr/sbin:/sbin"
exec unshare --net -- sh -c '
if command -v ip >/dev/null 2>&1; then ip link set lo up || exit 1; fi
GREETING_E2E_PRIVATE_NETWORK=1 exec "$@"' sh "$@"
