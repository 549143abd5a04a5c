# SPDX-License-Identifier: MIT
"""lb-load.py URL STATS_SOCKET SERVER KILL_COMMAND...

Clients load the load balancer at URL while one of its servers is killed:
CLIENTS threads send requests over keep-alive connections (a new connection
after any failure); after KILL_AFTER seconds KILL_COMMAND kills the server
named SERVER, and the load balancer's state of it is polled on its stats
socket until it is DOWN; the load goes on for AFTER seconds more, then stops.
A request counts as after the server went DOWN when it was sent after.
Bounded: at most MAX_SECONDS and MAX_REQUESTS in all. Prints one JSON line:
the counts of good and failed answers before and after the server went DOWN.
"""
import http.client
import json
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

CLIENTS, KILL_AFTER, AFTER, MAX_SECONDS, MAX_REQUESTS = 4, 2.0, 3.0, 30.0, 500_000

url, stats, server, kill = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
target = urllib.parse.urlsplit(url)
lock = threading.Lock()
results = []          # (when the request was sent, ok)
down_at = None
stop = threading.Event()
failures = []         # the first few, for the report


def client():
    conn = None
    while not stop.is_set():
        with lock:
            if len(results) >= MAX_REQUESTS:
                return
        ok = False
        began = time.monotonic()
        try:
            if conn is None:
                conn = http.client.HTTPConnection(target.hostname, target.port, timeout=3)
            conn.request("GET", target.path or "/")
            response = conn.getresponse()
            body = response.read()
            ok = response.status == 200 and body == b"Hello World!"
            if not ok and len(failures) < 5:
                failures.append(f"{response.status} {body[:60]!r}")
        except (OSError, http.client.HTTPException) as error:
            if len(failures) < 5:
                failures.append(repr(error))
        if not ok and conn is not None:
            conn.close()
            conn = None
        with lock:
            results.append((began, ok))


def server_state():
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(2)
        s.connect(stats)
        s.sendall(b"show stat\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    for line in data.decode().splitlines():
        fields = line.split(",")
        if len(fields) > 17 and fields[1] == server:
            return fields[17]
    return None


start = time.monotonic()
threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
for t in threads:
    t.start()
time.sleep(KILL_AFTER)
killed_at = time.monotonic()
subprocess.run(kill, check=True, stdout=subprocess.DEVNULL)
while time.monotonic() - start < MAX_SECONDS - AFTER:
    if (server_state() or "").startswith("DOWN"):
        down_at = time.monotonic()
        break
    time.sleep(0.05)
end = (down_at or time.monotonic()) + AFTER
while time.monotonic() < end and time.monotonic() - start < MAX_SECONDS:
    time.sleep(0.05)
stop.set()
for t in threads:
    t.join()

cut = down_at if down_at is not None else float("inf")
before = [ok for at, ok in results if at < cut]
after = [ok for at, ok in results if at >= cut]
print(json.dumps({
    "down_after_kill_ms": None if down_at is None else round((down_at - killed_at) * 1000),
    "good_before_down": sum(before), "failed_before_down": len(before) - sum(before),
    "good_after_down": sum(after), "failed_after_down": len(after) - sum(after),
    "first_failures": failures,
}))
