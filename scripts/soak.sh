#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Soak: the Release server under well-behaved wrk load and a mix of abusive
# clients at once, for a bounded time (default 60 s): among them clients that
# pipeline without pause, clients holding unfinished 1 MiB header blocks past
# the memory budget, framing a proxy could read differently, and the attacks on
# the memory held for a client: 1 MiB targets not in clean form whose 301 is
# read or not, requests of 200,000 empty fields awaiting a body that never
# comes, and clients with a small receive buffer that pipeline and don't read.
#
#   scripts/soak.sh [seconds]
#
# It reports the requests served, the wrong answers (every answer's bytes are
# checked, Date masked; there must be none), the extra answers (more answers
# on a connection than it sent requests; there must be none), whether the process is alive at
# the end, and its resident memory at start, at peak and at the end, once the
# abusive clients are gone (the end must be back near the start). It runs in a
# network namespace of its own when it can (root), else on the host's port
# 8080 if that is free. Exit status 0 only when every check passed.
set -euo pipefail

seconds=${1:-60}
case $seconds in '' | *[!0-9]*) echo "usage: $0 [seconds]" >&2; exit 2 ;; esac
[ "$seconds" -ge 5 ] || { echo "soak: at least 5 seconds" >&2; exit 2; }
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-soak
# Resident memory at the end may exceed the start by this much. Each event loop
# (one per CPU) keeps input buffers and connection records for reuse, and the
# allocator keeps freed memory in one arena per loop thread; a leak grows with
# the run's length, which this margin does not.
rss_margin_kib=${SOAK_RSS_MARGIN_KIB:-$((16384 + 2048 * $(nproc)))}

if [ -z "${SOAK_INSIDE:-}" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" --target greeting -j"$(nproc)" >/dev/null
  bash scripts/setup.sh wrk
  command -v python3 >/dev/null || { echo "soak: python3 is needed for the abusive clients" >&2; exit 1; }
  # Server and load in a namespace of their own, so port 8080 is ours.
  if unshare --net -- true 2>/dev/null; then
    exec env SOAK_INSIDE=netns unshare --net -- bash "$0" "$seconds"
  fi
  if (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then
    echo "soak: no network namespace and port 8080 is in use" >&2
    exit 1
  fi
  exec env SOAK_INSIDE=host bash "$0" "$seconds"
fi

[ "$SOAK_INSIDE" = netns ] && ip link set lo up

work=$(mktemp -d)
server_pid=
sampler_pid=
cleanup() {
  [ -n "$sampler_pid" ] && kill "$sampler_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
  [ -n "$cgroup" ] && rmdir "$cgroup" 2>/dev/null || true
}
trap cleanup EXIT

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

# A memory cgroup of its own, when one can be made: its limit sets the budget
# for unfinished requests (a quarter of it), small enough for the holders below
# to go past it.
cgroup=
holders=0
memory_limit_mib=256
for base in /sys/fs/cgroup/memory"$(sed -n 's/^[0-9]*:[^:]*memory[^:]*://p' /proc/self/cgroup | head -n 1)" \
            /sys/fs/cgroup"$(sed -n 's/^0:://p' /proc/self/cgroup | head -n 1)"; do
  dir=${base%/}/greeting-soak-$$
  if mkdir "$dir" 2>/dev/null; then
    if echo $((memory_limit_mib << 20)) >"$dir/memory.limit_in_bytes" 2>/dev/null ||
       echo $((memory_limit_mib << 20)) >"$dir/memory.max" 2>/dev/null; then
      cgroup=$dir
      break
    fi
    rmdir "$dir" 2>/dev/null || true
  fi
done

if [ -n "$cgroup" ]; then
  # 64 MiB of budget takes about 60 blocks; hold twice that many.
  holders=120
  sh -c 'echo $$ >"$1/cgroup.procs" && exec "$2"' sh "$cgroup" "$build/greeting" >"$work/stdout" 2>"$work/stderr" &
else
  echo "soak: no memory cgroup could be made; no header-block holders"
  "$build/greeting" >"$work/stdout" 2>"$work/stderr" &
fi
server_pid=$!
for _ in $(seq 1 100); do
  (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break
  sleep 0.05
done
(exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null || { echo "soak: the server did not start" >&2; cat "$work/stderr" >&2; exit 1; }
rss_start=$(rss_kib "$server_pid")

( while kill -0 "$server_pid" 2>/dev/null; do rss_kib "$server_pid"; sleep 0.2; done ) >"$work/rss" &
sampler_pid=$!

# wrk checks every answer it gets: status, headers and body.
cat >"$work/check.lua" <<'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) wrong = 0; checked = 0 end
function response(status, headers, body)
  checked = checked + 1
  if status ~= 200 or body ~= "Hello World!" or headers["Content-Length"] ~= "12"
     or headers["Content-Type"] ~= "text/plain; charset=utf-8" or headers["Connection"] ~= nil
     or headers["Date"] == nil or #headers["Date"] ~= 29 then
    wrong = wrong + 1
  end
end
function done(summary, latency, requests)
  local w, c = 0, 0
  for _, t in ipairs(threads) do w = w + t:get("wrong"); c = c + t:get("checked") end
  io.write(string.format("wrk_checked %d\nwrk_wrong %d\n", c, w))
end
LUA

cat >"$work/abuse.py" <<'PY'
# Abusive clients, each checking the exact answer it is owed.
import random, re, socket, sys, threading, time

PORT = 8080
deadline = time.monotonic() + float(sys.argv[1])
DATE = re.compile(rb"\r\nDate: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT")
GET = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
GREETING = (b"HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 12\r\n"
            b"Content-Type: text/plain; charset=utf-8\r\n\r\nHello World!")
GREETING_CLOSE = GREETING.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n")
def refusal(status, body):
    return (b"HTTP/1.1 " + status + b"\r\nContent-Type: text/plain; charset=utf-8\r\n"
            b"Connection: close\r\n\r\n" + body)
BAD = refusal(b"400 Bad Request", b"400 Bad Request")
TOO_LARGE = refusal(b"431 Request Header Fields Too Large", b"431 Request Header Fields Too Large")
NOT_IMPLEMENTED = refusal(b"501 Not Implemented", b"Unsupported transfer encoding")
LIMIT = 1048576 + 4096
HIDDEN = b"GET /smuggled/./ HTTP/1.1\r\nHost: x\r\n\r\n"
POST = b"POST / HTTP/1.1\r\nHost: x\r\n"
CHUNK = b"%x\r\n%s\r\n0\r\n\r\n" % (len(HIDDEN), HIDDEN)

def mask(b): return DATE.sub(b"\r\nDate: <date>", b)

lock = threading.Lock()
stats = {"answers": 0, "wrong": 0, "extra": 0, "events": {}}
problems = []
held = []  # clients that vanished: kept open, silent, until the end

def note(event, answers=0, wrong=0, why=None, extra=0):
    with lock:
        stats["answers"] += answers
        stats["wrong"] += wrong
        stats["extra"] += extra
        stats["events"][event] = stats["events"].get(event, 0) + 1
        if why and len(problems) < 10: problems.append(event + ": " + why)

def connect():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s

def read_to_end(s, limit=1 << 30):
    out = b""
    try:
        while len(out) < limit:
            d = s.recv(65536)
            if not d: break
            out += d
    except ConnectionResetError:
        pass
    return out

def read_n(s, n):
    out = b""
    while len(out) < n:
        d = s.recv(65536)
        if not d: break
        out += d
    return out

def wire(masked): return len(masked) + masked.count(b"<date>") * 23

STATUS_LINE = re.compile(rb"HTTP/1\.[01] \d{3} ")

def answer_count(b):
    # Status lines at the start of what came or right after a body: the
    # bodies here never hold one.
    return len(STATUS_LINE.findall(b))

def expect(event, got, want):
    # More answers than requests would be answers to requests nobody sent.
    extra = max(0, answer_count(got) - answer_count(want))
    if mask(got) == want: note(event, answers=max(1, want.count(b"HTTP/1.")))
    else: note(event, wrong=1, why="got %r" % mask(got)[:200], extra=extra)

def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()

def close(s): s.close()

def reset_mid_request():
    s = connect()
    s.sendall(random.choice([b"GET / HTTP/1.1\r\nHo", POST + b"Content-Length: 100\r\n\r\nabc",
                             POST + b"Transfer-Encoding: chunked\r\n\r\n10\r\nab", GET]))
    time.sleep(random.random() * 0.01)
    reset(s); note("reset_mid_request")

def reset_mid_response():
    s = connect()
    s.sendall(GET * 3000)
    got = read_n(s, random.randint(1000, 100000))
    if not mask(got).startswith(GREETING): note("reset_mid_response", wrong=1, why="got %r" % got[:200])
    else: note("reset_mid_response", answers=1)
    reset(s)

def half_close():
    s = connect()
    s.sendall(GET * 3); s.shutdown(socket.SHUT_WR)
    expect("half_close", read_to_end(s), GREETING * 3); s.close()

def body_cut_short():
    # The end of input inside a body: answered, on this connection, then closed.
    s = connect()
    s.sendall(random.choice([POST + b"Content-Length: 10\r\n\r\nabc",
                             POST + b"Transfer-Encoding: chunked\r\n\r\n5\r\nab"]))
    s.shutdown(socket.SHUT_WR)
    expect("body_cut_short", read_to_end(s), GREETING_CLOSE); s.close()

def trickle():
    s = connect()
    req = POST + b"Transfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\n\r\n"
    for i in range(len(req)):
        s.send(req[i:i + 1]); time.sleep(0.002)
    expect("one_byte_at_a_time", read_n(s, wire(GREETING)), GREETING); s.close()

def header_block(size):
    block = b"GET / HTTP/1.1\r\nHost: x\r\n"
    line = b"X-Fill: " + b"v" * 1000 + b"\r\n"
    while len(block) + len(line) + 2 + 16 <= size: block += line
    rest = size - len(block) - 2 - len(b"X-Last: \r\n")
    return block + b"X-Last: " + b"v" * rest + b"\r\n\r\n"

BLOCK_OVER = header_block(LIMIT + 1)
BLOCK_AT = header_block(LIMIT)
assert len(BLOCK_OVER) == LIMIT + 1 and len(BLOCK_AT) == LIMIT

def big_headers():
    over = random.random() < 0.5
    block = BLOCK_OVER if over else BLOCK_AT
    s = connect()
    for i in range(0, len(block), 65536):
        s.sendall(block[i:i + 65536]); time.sleep(0.002)
    if over: expect("megabyte_of_headers_431", read_to_end(s), TOO_LARGE)
    else:
        got = read_n(s, wire(GREETING))
        # Past the memory budget, the largest unfinished block is refused, and a
        # block at the limit is larger than every holder's.
        if HOLDERS > 0 and got == TOO_LARGE: note("megabyte_of_headers_at_limit_past_budget_431", answers=1)
        else: expect("megabyte_of_headers_at_limit", got, GREETING)
    s.close()

STALLS = [b"", b"GET / HTTP/1.1\r\nHo", b"GET / HTTP/1.1\r\nX: " + b"a" * 200000, GET, GET * 20000,
          POST + b"Content-Length: 100\r\n\r\nab", POST + b"Transfer-Encoding: chunked\r\n\r\n100\r\nab"]

def vanish():
    s = connect()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(0)
    stall = random.choice(STALLS)
    # How it finally leaves: its end of input, or a reset.
    leave = random.choice([close, reset])
    try:
        s.send(stall)
    except BlockingIOError:
        pass
    with lock:
        held.append((s, leave))
        old = held.pop(0) if len(held) > 300 else None
    if old: old[1](old[0])
    note("vanish")

def pipeliner():
    n = 5000
    s = connect()
    # Sent from a thread of its own: once the buffers are full the server stops
    # reading, and the sender waits until the answers are read.
    requests = b"".join(b"GET /p/%d/. HTTP/1.1\r\nHost: x\r\n\r\n" % i for i in range(n))
    sender = threading.Thread(target=lambda: s.sendall(requests))
    sender.start()
    time.sleep(0.2)  # not reading meanwhile
    want = []
    for i in range(n):
        body = b'<a href="/p/%d">Moved Permanently</a>.\n\n' % i
        want.append(b"HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
                    b"Location: /p/%d\r\nDate: <date>\r\nContent-Length: %d\r\n\r\n%s" % (i, len(body), body))
    want = b"".join(want)
    got = read_n(s, wire(want))
    sender.join()
    if mask(got) == want: note("pipeliner", answers=n)
    else: note("pipeliner", wrong=1, extra=max(0, answer_count(got) - n), why="answers differ from byte %d" % next(
        (i for i, (a, b) in enumerate(zip(mask(got), want)) if a != b), min(len(got), len(want))))
    s.close()

SMUGGLING = [
    (POST + b"Content-Length: 4\r\nContent-Length: 38\r\n\r\n" + CHUNK, BAD),
    (POST + b"Transfer-Encoding: chunked, chunked\r\n\r\n" + CHUNK, BAD),
    (POST + b"Transfer-Encoding: chunked, gzip\r\n\r\n" + CHUNK, NOT_IMPLEMENTED),
    (POST + b"Content-Length : 38\r\n\r\n" + HIDDEN, BAD),
    (POST + b"X: a\r\n b\r\n\r\n" + HIDDEN, BAD),
    (POST + b"Transfer-Encoding: chunked\r\n\r\n10000000000000026\r\n" + HIDDEN, GREETING_CLOSE),
    # Chunked beside Content-Length: answered, then the connection ends, so the
    # request after it is never read, whichever framing a proxy in front used.
    (POST + b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" + CHUNK +
     b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", GREETING_CLOSE),
    (POST + b"Transfer-Encoding: chunked\r\nContent-Length: 38\r\n\r\n0\r\n\r\n" + HIDDEN, GREETING_CLOSE),
    (POST + b"Transfer-Encoding: chunked, identity\r\n\r\n" + CHUNK + HIDDEN, GREETING_CLOSE),
    (b"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + CHUNK + HIDDEN,
     GREETING_CLOSE.replace(b"HTTP/1.1", b"HTTP/1.0")),
    # An empty Content-Length is a bad one, not "no body".
    (POST + b"Content-Length:\r\n\r\n" + HIDDEN, BAD),
    (POST + b"Content-Length:  \r\n\r\n" + HIDDEN, BAD),
]

def smuggling():
    req, want = random.choice(SMUGGLING)
    s = connect(); s.sendall(req)
    expect("smuggling", read_to_end(s), want); s.close()

PAD = b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * 2000 + b"\r\n\r\n"

def flooder():
    # Pipelines without pause for a second and reads every answer as fast as it
    # comes: the input, not the answers, keeps the server busy.
    s = connect()
    stop = time.monotonic() + 1.0
    sent = [0]
    def send():
        batch = PAD * 64
        try:
            while time.monotonic() < stop:
                s.sendall(batch); sent[0] += 64
        finally:
            s.shutdown(socket.SHUT_WR)
    sender = threading.Thread(target=send)
    sender.start()
    got = mask(read_to_end(s))
    sender.join()
    n = got.count(GREETING)
    if n == sent[0] and len(got) == n * len(GREETING): note("flooder", answers=n)
    else: note("flooder", wrong=1, why="%d answers for %d requests, %d bytes" % (n, sent[0], len(got)),
               extra=max(0, answer_count(got) - sent[0]))
    s.close()

# Header blocks of about 1 MiB that never end. The server runs in a memory
# cgroup whose limit gives it a budget of a few dozen such blocks; far more are
# held here at once, so past the budget the ones holding the most are refused.
HOLD = b"GET / HTTP/1.1\r\nHost: x\r\nX-Hold: " + b"h" * 1000000
holders = []

def holder():
    for _ in range(8):
        hold_one()

def hold_one():
    s = connect()
    s.settimeout(10)
    try:
        s.sendall(HOLD)
    except OSError:
        pass  # refused and closed before all of it was sent
    with lock:
        holders.append(s)
        old = holders.pop(0) if len(holders) > HOLDERS else None
    if old is None:
        note("holder"); return
    old.settimeout(0.5)
    try:
        got = read_to_end(old)
    except socket.timeout:
        got = None  # still held: never refused
    old.close()
    if got is None: note("holder_kept")
    elif got == TOO_LARGE: note("holder_refused_431", answers=1)
    else: note("holder", wrong=1, why="got %r" % got[:200])

# The attacks on the memory the server holds for a client. Each checks every
# answer it gets and that it never gets more answers than it sent requests.
REDIRECT_HEAD = re.compile(rb"HTTP/1\.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
                           rb"Location: ([^\r\n]*)\r\nDate: <date>\r\n"
                           rb"(?:Content-Length: (\d+)|Transfer-Encoding: (chunked))\r\n\r\n")

def html_escape(b):
    return (b.replace(b"&", b"&amp;").replace(b"<", b"&lt;").replace(b">", b"&gt;")
            .replace(b'"', b"&#34;").replace(b"'", b"&#39;"))

def dechunk(data, at):
    body = []
    while True:
        m = re.compile(rb"([0-9a-f]+)\r\n").match(data, at)
        if not m: return None, 0
        n = int(m.group(1), 16)
        at = m.end()
        if n == 0: return (b"".join(body), at + 2) if data[at:at + 2] == b"\r\n" else (None, 0)
        if data[at + n:at + n + 2] != b"\r\n": return None, 0
        body.append(data[at:at + n])
        at += n + 2

def split_answers(got, location=None):
    """(answers, rest) of a masked stream: greetings, whole 301s to location,
    the 431 refusal (which ends it); rest is what is no whole answer."""
    n = 0
    while got:
        if got.startswith(TOO_LARGE): return n + 1, got[len(TOO_LARGE):]
        if got.startswith(GREETING):
            n += 1; got = got[len(GREETING):]; continue
        m = REDIRECT_HEAD.match(got)
        if not m: return n, got
        if m.group(2) is not None:
            end = m.end() + int(m.group(2)); body = got[m.end():end]
        else:
            body, end = dechunk(got, m.end())
        if body != b'<a href="' + html_escape(m.group(1)) + b'">Moved Permanently</a>.\n\n' or \
                (location is not None and m.group(1) != location):
            return n, got
        n += 1; got = got[end:]
    return n, b""

def redirect_cut(got, location):
    """Whether got is the beginning of the 301 to location, cut off."""
    body = b'<a href="' + html_escape(location) + b'">Moved Permanently</a>.\n\n'
    head = (b"HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " +
            location + b"\r\nDate: <date>\r\n")
    before_date = head[:-len(b"<date>\r\n")]
    if len(got) <= len(head):
        return head.startswith(got) or (got.startswith(before_date) and len(got) - len(before_date) <= 31)
    if not got.startswith(head): return False
    got = got[len(head):]
    if got.startswith(b"Content-Length: %d\r\n\r\n" % len(body)):
        return body.startswith(got[len(b"Content-Length: %d\r\n\r\n" % len(body)):])
    framing = b"Transfer-Encoding: chunked\r\n\r\n"
    if len(got) <= len(framing): return framing.startswith(got)
    if not got.startswith(framing): return False
    at, sent = len(framing), b""
    while at < len(got):
        m = re.compile(rb"([0-9a-f]+)\r\n").match(got, at)
        if not m: return len(got) - at < 18 and re.fullmatch(rb"[0-9a-f]*\r?", got[at:]) is not None
        n = int(m.group(1), 16)
        chunk = got[m.end():m.end() + n]
        sent += chunk
        if not body.startswith(sent): return False
        at = m.end() + n
        if at >= len(got): return True
        if not b"\r\n".startswith(got[at:at + 2]): return False
        at += 2
    return True

DIRTY_QUERY = b"&" * 1000000
DIRTY = b"GET /a/../b?" + DIRTY_QUERY + b" HTTP/1.1\r\nHost: x\r\n\r\n"

def dirty_redirect():
    # A 1 MiB target not in clean form: its 301 is about 6 MiB if made whole.
    # Read to the end, or not read at all for a moment.
    reading = random.random() < 0.5
    s = connect()
    start = time.monotonic()
    sent = 0
    try:
        for i in range(0, len(DIRTY), 65536):
            s.sendall(DIRTY[i:i + 65536]); sent = i + len(DIRTY[i:i + 65536])
    except OSError:
        pass  # refused and closed before all of it was read
    if not reading: time.sleep(random.random() * 0.5)
    s.settimeout(10)
    got = b""
    try:
        # To its end, or until its answer is whole and a moment more has shown
        # whether another follows.
        while len(got) < len(DIRTY) * 7:
            d = s.recv(1 << 20)
            if not d: break
            got += d
            n, rest = split_answers(mask(got), b"/b?" + DIRTY_QUERY)
            if n >= 1 and not rest: s.settimeout(0.5)
    except ConnectionResetError:
        pass
    except socket.timeout:
        if split_answers(mask(got), b"/b?" + DIRTY_QUERY)[0] < 1:
            s.close()
            note("dirty_redirect", wrong=1, why="%d of %d bytes sent, %d received, then nothing for 10 s (%.1f s in all)"
                 % (sent, len(DIRTY), len(got), time.monotonic() - start))
            return
    s.close()
    got = mask(got)
    n, rest = split_answers(got, b"/b?" + DIRTY_QUERY)
    event = "dirty_redirect_" + ("read" if reading else "unread")
    if n > 1: note(event, wrong=1, extra=n - 1, why="%d answers for one request" % n)
    elif rest and n == 0 and redirect_cut(rest, b"/b?" + DIRTY_QUERY):
        # Past the budget, a connection holding only output is closed: what
        # was sent of its 301 is all it gets. A reader is such a connection
        # too while the rest of its 301 is being made.
        note(event + "_cut")
    elif rest: note(event, wrong=1, why="%d bytes: %r" % (len(rest), rest[:200]))
    else: note(event + ("_431" if got == TOO_LARGE else "_301" if n else "_closed"), answers=n)

EMPTY_FIELDS = POST + b"Content-Length: 100\r\n" + b"a:\r\n" * 200000 + b"\r\n"

def awaiting_body():
    # 200,000 empty header fields and a body that never comes: held, or
    # refused with 431 past the budget; never anything else.
    s = connect()
    try:
        s.sendall(EMPTY_FIELDS)
    except OSError:
        pass
    time.sleep(random.random() * 0.5)
    s.settimeout(0.5)
    try:
        got = mask(read_to_end(s))
    except socket.timeout:
        got = b""
    s.close()
    if got in (b"", TOO_LARGE): note("awaiting_body" + ("_431" if got else ""), answers=1 if got else 0)
    else: note("awaiting_body", wrong=1, extra=max(0, answer_count(got) - 1), why="got %r" % got[:200])

def slow_readers():
    # Sixteen clients with a small receive buffer pipelining GETs and not
    # reading for a second, so the answers back up in the server; then each
    # reads what has come: whole greetings, at most one per request it sent,
    # perhaps cut off at the end when the server dropped it.
    socks = []
    for _ in range(16):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        s.settimeout(10)
        s.connect(("127.0.0.1", PORT))
        s.setblocking(False)
        socks.append([s, 0])
    batch = GET * 4096
    stop = time.monotonic() + 1.0
    while time.monotonic() < stop:
        for e in socks:
            if e[1] >= len(batch): continue
            try:
                e[1] += e[0].send(batch[e[1]:])
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                e[1] = len(batch) + e[1]  # dropped by the server: sends no more
        time.sleep(0.05)
    for s, sent in socks:
        requests = (sent if sent <= len(batch) else sent - len(batch)) // len(GET)
        got = b""
        try:
            while len(got) < 64 << 10:
                d = s.recv(65536)
                if not d: break
                got += d
        except OSError:
            pass  # nothing more for now, or dropped by the server
        s.close()
        got = mask(got)
        n = 0
        while got.startswith(GREETING): n += 1; got = got[len(GREETING):]
        if n > requests: note("slow_reader", wrong=1, extra=n - requests, why="%d answers for %d requests" % (n, requests))
        elif got and not greeting_cut(got): note("slow_reader", wrong=1, why="got %r" % got[:200])
        else: note("slow_reader", answers=n)

def greeting_cut(rest):
    """Whether rest is the start of a greeting, cut off (in its Date too)."""
    head = GREETING[:GREETING.index(b"<date>")]
    if GREETING.startswith(rest) or head.startswith(rest): return True
    return rest.startswith(head) and b"<date>" not in rest and len(rest) < len(head) + 29

def memory_attack():
    # The three share one place in the mix, so the others keep their share.
    random.choice([dirty_redirect, awaiting_body, slow_readers])()

SCENARIOS = [reset_mid_request, reset_mid_response, half_close, body_cut_short, trickle, big_headers,
             vanish, pipeliner, smuggling, flooder, memory_attack]
HOLDERS = int(sys.argv[3])
if HOLDERS > 0: SCENARIOS.append(holder)

def worker():
    while time.monotonic() < deadline:
        scenario = random.choice(SCENARIOS)
        try:
            scenario()
        except OSError as e:
            note(scenario.__name__, wrong=1, why=repr(e))

threads = [threading.Thread(target=worker) for _ in range(int(sys.argv[2]))]
for t in threads: t.start()
for t in threads: t.join()
with lock:
    for s, leave in held: leave(s)
    held.clear()
    for s in holders: s.close()
    holders.clear()
print("abuse_answers", stats["answers"])
print("abuse_wrong", stats["wrong"])
print("abuse_extra", stats["extra"])
print("abuse_events", " ".join("%s=%d" % kv for kv in sorted(stats["events"].items())))
for p in problems: print("abuse_problem", p)
PY

load_seconds=$((seconds - 3))
echo "soak: ${seconds} s (${SOAK_INSIDE}); wrk and abusive clients for ${load_seconds} s"
python3 "$work/abuse.py" "$load_seconds" 6 "$holders" >"$work/abuse.out" 2>&1 &
abuse_pid=$!
wrk -t2 -c64 -d"${load_seconds}s" -s "$work/check.lua" http://127.0.0.1:8080/ >"$work/wrk.out" 2>&1 || true
abuse_status=0
wait "$abuse_pid" || abuse_status=$?
# The abusive clients are gone; half-closed connections wait out their delay.
sleep 3
rss_end=$(rss_kib "$server_pid")
alive=no
kill -0 "$server_pid" 2>/dev/null && alive=yes
kill "$sampler_pid" 2>/dev/null || true
wait "$sampler_pid" 2>/dev/null || true
sampler_pid=
rss_peak=$(sort -n "$work/rss" | tail -n 1)
[ -n "$rss_peak" ] || rss_peak=0
[ "$rss_end" -gt "$rss_peak" ] && rss_peak=$rss_end

get() { awk -v k="$1" '$1 == k { print $2 }' "$2" | tail -n 1; }
wrk_requests=$(awk '/requests in/ { print $1 }' "$work/wrk.out")
wrk_checked=$(get wrk_checked "$work/wrk.out")
wrk_wrong=$(get wrk_wrong "$work/wrk.out")
wrk_non2xx=$(awk '/Non-2xx/ { print $NF }' "$work/wrk.out")
wrk_errors=$(awk '/Socket errors/ { gsub(",", ""); print $4 + $6 + $8 + $10 }' "$work/wrk.out")
abuse_answers=$(get abuse_answers "$work/abuse.out")
abuse_wrong=$(get abuse_wrong "$work/abuse.out")
abuse_extra=$(get abuse_extra "$work/abuse.out")
: "${wrk_requests:=0}" "${wrk_checked:=0}" "${wrk_wrong:=0}" "${wrk_non2xx:=0}" "${wrk_errors:=0}"
: "${abuse_answers:=0}" "${abuse_wrong:=0}" "${abuse_extra:=unknown}"

echo "--- wrk"
sed -n '/Running/,$p' "$work/wrk.out" | grep -v '^wrk_'
echo "--- abusive clients"
grep -E '^abuse_(events|problem)' "$work/abuse.out" || cat "$work/abuse.out"
echo "--- figures"
echo "requests served:   $((wrk_requests + abuse_answers)) (wrk ${wrk_requests}, abusive clients ${abuse_answers})"
echo "wrong answers:     $((wrk_wrong + wrk_non2xx + abuse_wrong)) (wrk ${wrk_wrong} of ${wrk_checked} checked, non-2xx ${wrk_non2xx}; abusive clients ${abuse_wrong})"
echo "extra answers:     ${abuse_extra} (answers past the requests a connection sent)"
echo "wrk socket errors: ${wrk_errors}"
echo "process alive:     ${alive}"
echo "resident memory:   start ${rss_start} KiB, peak ${rss_peak} KiB, end ${rss_end} KiB (end allowed up to start + ${rss_margin_kib} KiB)"
[ -n "$cgroup" ] && echo "memory cgroup:     limit ${memory_limit_mib} MiB, so a budget of $((memory_limit_mib / 4)) MiB; ${holders} header blocks held at once"

failed=0
fail() { echo "soak FAILED: $*"; failed=1; }
[ "$alive" = yes ] || fail "the server died"
[ "$wrk_requests" -gt 0 ] && [ "$wrk_checked" -gt 0 ] || fail "wrk served nothing"
[ "$abuse_answers" -gt 0 ] || fail "the abusive clients got no answers"
[ "$abuse_status" -eq 0 ] || fail "the abusive clients exited with status $abuse_status"
[ $((wrk_wrong + wrk_non2xx + abuse_wrong)) -eq 0 ] || fail "wrong answers"
[ "$abuse_extra" = 0 ] || fail "connections got more answers than they sent requests"
[ "$wrk_errors" -eq 0 ] || fail "wrk saw socket errors"
[ "$rss_end" -le $((rss_start + rss_margin_kib)) ] || fail "resident memory did not come back down"
if [ -n "$cgroup" ]; then
  # The budget, and room for everything else the server holds.
  [ "$rss_peak" -le $(((memory_limit_mib / 4 + 48) * 1024)) ] || fail "resident memory went past the budget"
  grep -q 'holder_refused_431=' "$work/abuse.out" || fail "no holder was refused past the budget"
fi
[ "$(cat "$work/stdout")" = "listening port 8080" ] || fail "unexpected standard output: $(head -c 500 "$work/stdout")"
[ ! -s "$work/stderr" ] || fail "unexpected standard error: $(head -c 500 "$work/stderr")"
[ "$failed" -eq 0 ] && echo "soak passed"
exit "$failed"
