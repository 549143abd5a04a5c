#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Holds many idle keep-alive connections to a server and measures what they cost it.

Opens N connections in batches, sends one GET on each and reads the answer, then
leaves them all open and idle. The servers' resident memory (the Rss line of
/proc/PID/smaps_rollup, summed over the given pids) is read before and after;
the difference divided by N is the user-space cost of one idle connection.
Then every connection is asked once more, to check it still answers.

Prints one line of JSON.
"""
import argparse
import json
import resource
import selectors
import socket
import sys
import time

REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
GREETING = b"Hello World!"


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    total += int(line.split()[1])
                    break
    return total


def complete(buf):
    """The answer's length once it is all in `buf`, else None."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None
    length = 0
    for line in buf[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    total = end + 4 + length
    return total if len(buf) >= total else None


def ask(socks, timeout):
    """Sends one request on each socket and reads the answers. Returns how many were greetings."""
    sel = selectors.DefaultSelector()
    bufs = {}
    for s in socks:
        try:
            s.sendall(REQUEST)
        except OSError:
            continue
        bufs[s] = b""
        sel.register(s, selectors.EVENT_READ)
    good = 0
    deadline = time.monotonic() + timeout
    while bufs and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=max(0.0, deadline - time.monotonic())):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                del bufs[s]
                continue
            bufs[s] += data
            n = complete(bufs[s])
            if n is not None:
                answer = bufs[s][:n]
                if answer.startswith(b"HTTP/1.1 200 ") and answer.endswith(GREETING):
                    good += 1
                sel.unregister(s)
                del bufs[s]
    sel.close()
    return good


def connect(host, port, n):
    socks = []
    for _ in range(n):
        s = socket.create_connection((host, port), timeout=5)
        s.setblocking(False)
        socks.append(s)
    return socks


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--conns", type=int, default=10000)
    ap.add_argument("--batch", type=int, default=100, help="connections opened and asked at a time")
    ap.add_argument("--settle", type=float, default=1.0, help="seconds to wait before the second reading")
    ap.add_argument("--timeout", type=float, default=20.0, help="seconds a batch may take to answer")
    ap.add_argument("pids", type=int, nargs="+", help="the server processes whose memory is summed")
    a = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < a.conns + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, a.conns + 64), hard))

    # A first batch, closed again, so buffers and pools that any burst of this
    # size fills are already in the first reading.
    warm = connect(a.host, a.port, a.batch)
    ask(warm, a.timeout)
    for s in warm:
        s.close()
    time.sleep(a.settle)

    before = rss_kib(a.pids)
    socks = []
    answered = 0
    for i in range(0, a.conns, a.batch):
        batch = connect(a.host, a.port, min(a.batch, a.conns - i))
        answered += ask(batch, a.timeout)
        socks.extend(batch)
    time.sleep(a.settle)
    after = rss_kib(a.pids)

    again = 0
    for i in range(0, len(socks), a.batch):
        again += ask(socks[i:i + a.batch], a.timeout)
    for s in socks:
        s.close()

    json.dump({"conns": a.conns, "rss_before_kib": before, "rss_after_kib": after,
               "kib_per_conn": (after - before) / a.conns, "answered": answered,
               "answered_again": again}, sys.stdout)
    print()


if __name__ == "__main__":
    main()
