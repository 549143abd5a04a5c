# SPDX-License-Identifier: MIT
"""The server binary in a memory cgroup of its own, under one attack on the
memory it holds for clients, over real sockets.

    attacks.py BINARY ATTACK MIB CPUS [CLIENTS]

BINARY runs pinned to CPUS (taskset -c: "0" is one event loop, "0-3" four)
in a new memory cgroup limited to MIB MiB, in the caller's network namespace
(run.sh makes a private one), with the attack's own number of clients or
CLIENTS. While the attackers hold, the process must stay
alive and a fresh client must get the exact greeting; every answer the
attackers got must be well-formed, no connection may get more answers than the
requests it sent, no OOM kill may be counted in the cgroup, and once they
leave the resident memory must come back within 8 MiB of where it started.
Prints one line of figures, then "ok" or each failure; exit status 0, 1, or
77 when no memory cgroup can be made here.
"""
import os, random, re, resource, selectors, socket, struct, subprocess, sys, threading, time

PORT = 8080
DATE = re.compile(rb"\r\nDate: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT\r\n")
GET = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
GREETING = (b"HTTP/1.1 200 OK\r\nDate: <29 bytes>\r\nContent-Length: 12\r\n"
            b"Content-Type: text/plain; charset=utf-8\r\n\r\nHello World!")
TOO_LARGE = (b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
             b"Connection: close\r\n\r\n431 Request Header Fields Too Large")
REDIRECT_HEAD = re.compile(rb"HTTP/1\.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
                           rb"Location: ([^\r\n]*)\r\nDate: [^\r\n]{29}\r\n"
                           rb"(?:Content-Length: (\d+)|Transfer-Encoding: (chunked))\r\n\r\n")
CHUNK_SIZE = re.compile(rb"([0-9a-f]+)\r\n")
# Resident memory once the attackers are gone may exceed the start by this much.
RSS_MARGIN_KIB = 8 << 10
# A sanitizer's build: its shadow memory and quarantine make the resident set
# say nothing about what the server keeps, so that check is left out.
INSTRUMENTED = os.environ.get("MEMORY_TEST_INSTRUMENTED") == "1"
if INSTRUMENTED:
    # The server watches what its cgroup counts for it and stops accepting
    # near the limit: freed memory must go back to the system as it would
    # without the sanitizer, not wait in its quarantine and caches.
    os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [
        os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=8", "allocator_release_to_os_interval_ms=50"]))


def mask(b):
    return DATE.sub(b"\r\nDate: <29 bytes>\r\n", b)


def html_escape(b):
    return (b.replace(b"&", b"&amp;").replace(b"<", b"&lt;").replace(b">", b"&gt;")
            .replace(b'"', b"&#34;").replace(b"'", b"&#39;"))


def dirty_get(n):
    """A GET whose target is about n bytes and not in clean form: a dot
    segment and a query of n ampersands. Its 301 points at /b with the query
    as it came, and its body escapes every ampersand: about 6n bytes built."""
    return b"GET /a/../b?" + b"&" * n + b" HTTP/1.1\r\nHost: x\r\n\r\n", b"/b?" + b"&" * n


def answers(data, location=None):
    """Splits what a connection received into answers. Returns (kinds, rest):
    kinds lists "200", "301" and "431" in order; rest is b"" when the stream
    ended on an answer's end, else the bytes that are no answer (a cut-off
    answer's beginning or something malformed)."""
    kinds = []
    while data:
        if data.startswith(TOO_LARGE):
            kinds.append("431")
            data = data[len(TOO_LARGE):]
            # The refusal ends the connection: nothing may follow it.
            return kinds, data
        if data.startswith(b"HTTP/1.1 200 OK\r\n"):
            m = mask(data[:len(GREETING) + 64])
            if not m.startswith(GREETING):
                return kinds, data
            kinds.append("200")
            data = data[len(GREETING) - len(b"<29 bytes>") + 29:]
            continue
        m = REDIRECT_HEAD.match(data)
        if m:
            want = b'<a href="' + html_escape(m.group(1)) + b'">Moved Permanently</a>.\n\n'
            if m.group(2) is not None:
                end = m.end() + int(m.group(2))
                body = data[m.end():end]
            else:
                body, end = dechunk(data, m.end())
            if (location is not None and m.group(1) != location) or body != want:
                return kinds, data
            kinds.append("301")
            data = data[end:]
            continue
        return kinds, data
    return kinds, b""


def dechunk(data, at):
    """The body of a chunked answer starting at data[at:] and where it ends;
    (None, 0) when it is cut off or malformed."""
    body = []
    while True:
        m = CHUNK_SIZE.match(data, at)
        if not m: return None, 0
        n = int(m.group(1), 16)
        at = m.end()
        if n == 0:
            return (b"".join(body), at + 2) if data[at:at + 2] == b"\r\n" else (None, 0)
        if data[at + n:at + n + 2] != b"\r\n": return None, 0
        body.append(data[at:at + n])
        at += n + 2


def is_prefix_of_answer(rest):
    """Whether rest could be the first bytes of a greeting, of the refusal or
    of a 301, cut off by a close."""
    if rest.startswith(b"HTTP/1.1 301 Moved Permanently\r\n"): return True
    date_at = len(b"HTTP/1.1 200 OK\r\nDate: ")
    greeting = GREETING.replace(b"<29 bytes>", b"?" * 29)
    if len(rest) < len(greeting) and all(
            a == b or date_at <= i < date_at + 29 for i, (a, b) in enumerate(zip(rest, greeting))):
        return True
    return len(rest) < len(TOO_LARGE) and TOO_LARGE.startswith(rest)


class Server:
    def __init__(self, binary, mib, cpus):
        self.cgroup = make_cgroup(mib)
        self.proc = subprocess.Popen(
            ["sh", "-c", 'echo $$ >"$1/cgroup.procs" && exec taskset -c "$2" "$3"', "sh",
             self.cgroup, cpus, binary], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None: break
                time.sleep(0.05)
        raise SystemExit("the server did not start: " + repr(self.proc.stderr.read() if self.proc.poll() is not None else b""))

    def alive(self):
        return self.proc.poll() is None

    def rss_kib(self):
        try:
            for line in open("/proc/%d/status" % self.pid):
                if line.startswith("VmRSS:"): return int(line.split()[1])
        except OSError:
            pass
        return 0

    def oom_kills(self):
        for name, key in (("memory.events", "oom_kill"), ("memory.oom_control", "oom_kill")):
            try:
                for line in open(os.path.join(self.cgroup, name)):
                    k, v = line.split()
                    if k == key: return int(v)
            except OSError:
                pass
        return 0

    def usage(self):
        """The cgroup's peak memory use and, on v1, its kernel memory's, in KiB."""
        out = []
        for name in ("memory.max_usage_in_bytes", "memory.peak", "memory.kmem.max_usage_in_bytes"):
            try:
                out.append("%s %d KiB" % (name, int(open(os.path.join(self.cgroup, name)).read()) >> 10))
            except (OSError, ValueError):
                pass
        return ", ".join(out)

    def stop(self):
        if self.alive():
            self.proc.kill()
        self.proc.wait()
        for _ in range(50):
            try:
                os.rmdir(self.cgroup)
                return
            except OSError:
                time.sleep(0.1)


def make_cgroup(mib):
    """A memory cgroup of our own, v1 or v2, below the one this process is in."""
    bases = []
    for line in open("/proc/self/cgroup"):
        _, controllers, path = line.rstrip("\n").split(":", 2)
        if "memory" in controllers.split(","):
            bases.append("/sys/fs/cgroup/memory" + path)
        elif controllers == "":
            bases.append("/sys/fs/cgroup" + path)
            bases.append("/sys/fs/cgroup/unified" + path)
    for base in bases:
        d = os.path.join(base, "greeting-memory-test-%s" % os.urandom(6).hex())
        try:
            os.mkdir(d)
        except OSError:
            continue
        for f in ("memory.max", "memory.limit_in_bytes"):
            try:
                with open(os.path.join(d, f), "w") as out: out.write(str(mib << 20))
                return d
            except OSError:
                pass
        os.rmdir(d)
    print("SKIP: no memory cgroup can be made here")
    sys.exit(77)


def greeting_ok():
    try:
        # An instrumented server is many times slower at what the attackers left it.
        s = socket.create_connection(("127.0.0.1", PORT), timeout=40 if INSTRUMENTED else 10)
        s.sendall(GET)
        got = b""
        while len(got) < len(GREETING) + 19:
            d = s.recv(4096)
            if not d: break
            got += d
        s.close()
        return mask(got) == GREETING, got
    except OSError as e:
        return False, repr(e).encode()


def read_answers(s, requests, location, seconds):
    """What s receives until its end, or until it has an answer for each of
    its requests and a moment more has shown whether any other follows; for
    at most seconds."""
    out = b""
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            s.settimeout(max(0.01, end - time.monotonic()))
            d = s.recv(1 << 20)
            if not d: return out, True
            out += d
            if len(answers(out, location)[0]) >= requests:
                end = min(end, time.monotonic() + 0.5)
    except socket.timeout:
        return out, False
    except OSError:
        return out, True
    return out, False


def read_all(s, seconds):
    """Everything s receives until its end or for at most seconds."""
    out = b""
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            s.settimeout(max(0.01, end - time.monotonic()))
            d = s.recv(1 << 20)
            if not d: return out, True
            out += d
    except socket.timeout:
        return out, False
    except OSError:
        return out, True
    return out, False


class Attack:
    """Clients of one kind. hold() starts them and returns once they hold what
    they hold; leave() collects what each got and closes it. Each connection's
    outcome is (requests sent, bytes received, whether it ended)."""

    def __init__(self):
        self.results = []  # (requests, data, ended, location)
        self.problems = []  # what an attack with checks of its own found
        self.lock = threading.Lock()

    def record(self, requests, data, ended, location=None):
        with self.lock:
            self.results.append((requests, data, ended, location))


class Redirects(Attack):
    """GETs of about 1 MiB whose targets are not in clean form, one per
    connection, `at_once` connections sending at the same moment; readers read
    every byte of the answer, the others read nothing while they hold."""

    def __init__(self, count, at_once, reading, size=1000000):
        super().__init__()
        self.count, self.at_once, self.reading = count, at_once, reading
        self.request, self.location = dirty_get(size)
        self.held = []

    def one(self, barrier):
        try:
            s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        except OSError:
            s = None
        try:
            barrier.wait(10)
        except threading.BrokenBarrierError:
            pass
        if s is None:
            self.record(0, b"", True, self.location)
            return
        try:
            s.sendall(self.request)
            sent = 1
        except OSError:
            sent = 0  # refused before all of it was read
        if self.reading:
            data, ended = read_answers(s, sent, self.location, 20)
            s.close()
            self.record(sent, data, ended, self.location)
        else:
            with self.lock: self.held.append((s, sent))

    def hold(self):
        done = 0
        while done < self.count:
            n = min(self.at_once, self.count - done)
            barrier = threading.Barrier(n)
            threads = [threading.Thread(target=self.one, args=(barrier,), daemon=True) for _ in range(n)]
            for t in threads: t.start()
            for t in threads: t.join(30)
            done += n
        if not self.reading: time.sleep(1)

    def leave(self):
        # A 301 of megabytes takes a while over loopback's small socket
        # buffers: read until it is whole, as the readers do.
        for s, sent in self.held:
            data, ended = read_answers(s, sent, self.location, 20)
            self.record(sent, data, ended, self.location)
            s.close()


class AwaitingBody(Attack):
    """Requests of about 200,000 empty header fields and Content-Length: 100
    whose body never comes, each on a connection of its own."""

    def __init__(self, count, fields=200000):
        super().__init__()
        self.count = count
        self.request = (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n" + b"a:\r\n" * fields + b"\r\n")
        self.held = []

    def one(self):
        try:
            s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
            s.sendall(self.request)
        except OSError:
            pass
        else:
            with self.lock: self.held.append(s)

    def hold(self):
        for i in range(0, self.count, 8):
            threads = [threading.Thread(target=self.one, daemon=True) for _ in range(min(8, self.count - i))]
            for t in threads: t.start()
            for t in threads: t.join(30)
        time.sleep(1)

    def leave(self):
        for s in self.held:
            data, ended = read_all(s, 0.05)
            # Its body never came: no answer is owed, and the request counts as
            # one only for the refusal.
            self.record(1, data, ended)
            s.close()


class SlowReaders(Attack):
    """Clients with a small receive buffer that pipeline GETs and never read,
    so the server's answers back up: each sends what the kernel takes of
    `per_client` bytes of requests for a few seconds."""

    def __init__(self, count, per_client=256 << 10, seconds=3):
        super().__init__()
        self.count, self.per_client, self.seconds = count, per_client, seconds
        self.socks = []  # [socket, bytes sent]

    def hold(self):
        requests = GET * (self.per_client // len(GET))
        for _ in range(self.count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
            s.settimeout(10)
            try:
                s.connect(("127.0.0.1", PORT))
            except OSError:
                s.close()
                continue
            s.setblocking(False)
            self.socks.append([s, 0])
        sel = selectors.DefaultSelector()
        for entry in self.socks: sel.register(entry[0], selectors.EVENT_WRITE, entry)
        end = time.monotonic() + self.seconds
        while time.monotonic() < end and sel.get_map():
            for key, _ in sel.select(0.1):
                entry = key.data
                try:
                    entry[1] += entry[0].send(requests[entry[1]:])
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    sel.unregister(entry[0])
                    continue
                if entry[1] >= len(requests): sel.unregister(entry[0])
        sel.close()

    def leave(self):
        # What has arrived for each, up to 16 KiB; whole requests sent are
        # the count.
        for s, sent in self.socks:
            data, ended = b"", False
            try:
                while len(data) < 16 << 10:
                    d = s.recv(16 << 10)
                    if not d:
                        ended = True
                        break
                    data += d
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                ended = True
            self.record(sent // len(GET), data, ended)
            s.close()


class Churners(Attack):
    """Clients that pipeline GETs of a 1 MiB target not in clean form (a dot
    segment, then bytes 0xff) without pause, read their answers in pieces of
    any size, and now and then reset the connection and open another: each
    answer needs scratch that sheds another's connection, often while an
    event of that connection (its reset, room to send) is in the same batch.
    The server must live; what the clients get is not looked at."""

    def __init__(self, count, seconds=8, size=1040000):
        super().__init__()
        self.count, self.seconds = count, seconds
        self.request = b"GET /a/../" + b"\xff" * size + b" HTTP/1.1\r\nHost: x\r\n\r\n"

    def hold(self):
        rng = random.Random(26)
        sel = selectors.DefaultSelector()
        sent = {}

        def connect():
            try:
                s = socket.create_connection(("127.0.0.1", PORT), timeout=2)
            except OSError:
                return
            s.setblocking(False)
            sent[s] = 0
            sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)

        def drop(s, reset):
            sel.unregister(s)
            del sent[s]
            if reset: s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            connect()

        for _ in range(self.count): connect()
        end = time.monotonic() + self.seconds
        while time.monotonic() < end and sent:
            for key, events in sel.select(0.1):
                s = key.fileobj
                if s not in sent: continue
                try:
                    if events & selectors.EVENT_WRITE:
                        at = sent[s]
                        sent[s] = (at + s.send(self.request[at:at + (256 << 10)])) % len(self.request)
                    if events & selectors.EVENT_READ and not s.recv(rng.choice((16, 4096, 65536, 1 << 20))):
                        drop(s, False)
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    drop(s, False)
            if sent and rng.random() < 0.05: drop(rng.choice(list(sent)), True)
        for s in list(sent):
            sel.unregister(s)
            s.close()
        sel.close()

    def leave(self):
        pass


# The answers each attack's clients may get: a body that never comes is owed
# none but the refusal.
OWED = {"redirect_read": {"301", "431"}, "redirect_unread": {"301", "431"}, "redirect_burst": {"301", "431"},
        "redirect_mixed": {"301", "431"}, "churners": set(),
        "awaiting_body": {"431"}, "slow_readers": {"200", "431"}}


def attack_for(name, count=None):
    if count is not None:
        return {"redirect_read": lambda: Redirects(count, min(count, 24), True),
                "redirect_unread": lambda: Redirects(count, min(count, 8), False),
                "redirect_burst": lambda: Redirects(count, count, True),
                "redirect_mixed": lambda: Redirects(count, count, True, size=300000),
                "churners": lambda: Churners(count),
                "awaiting_body": lambda: AwaitingBody(count),
                "slow_readers": lambda: SlowReaders(count)}[name]()
    return {
        # A 301 of about 6 MiB each for the previous server, to readers and to
        # clients that read nothing.
        "redirect_read": lambda: Redirects(count=48, at_once=24, reading=True),
        "redirect_unread": lambda: Redirects(count=32, at_once=8, reading=False),
        # 32 at the same moment, each reading every byte: none may get an
        # answer it never asked for after its 301.
        "redirect_burst": lambda: Redirects(count=32, at_once=32, reading=True),
        # Targets of 300 kB: the 301's scratch (12 MB charged) fits the budget
        # of a 32 MiB cgroup once but not for all 32 at once, so some get the
        # 301 and others the 431, and none both.
        "redirect_mixed": lambda: Redirects(count=32, at_once=32, reading=True, size=300000),
        # Eight, in a cgroup large enough for the 301 of one at a time.
        "churners": lambda: Churners(count=8),
        "awaiting_body": lambda: AwaitingBody(count=48),
        "slow_readers": lambda: SlowReaders(count=2000),
    }[name]()


def main():
    binary, name, mib, cpus = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    problems = []
    server = Server(binary, mib, cpus)
    try:
        ok, got = greeting_ok()
        if not ok: problems.append("before the attack, a client got %r" % got[:200])
        # Every loop has served a connection before the baseline.
        for _ in range(16): greeting_ok()
        time.sleep(0.2)
        rss_start = server.rss_kib()
        rss_peak = rss_start
        attack = attack_for(name, int(sys.argv[5]) if len(sys.argv) > 5 else None)
        sampling = [True]

        def sample():
            nonlocal rss_peak
            while sampling[0]:
                rss_peak = max(rss_peak, server.rss_kib())
                time.sleep(0.05)
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        # A fresh client now and then while the attackers come and hold.
        probing = [True]
        probe_failures = []

        def probe():
            while probing[0]:
                ok, got = greeting_ok()
                if not ok and server.alive() and len(probe_failures) < 3: probe_failures.append(got)
                time.sleep(0.2)
        prober = threading.Thread(target=probe, daemon=True)
        prober.start()
        attack.hold()
        probing[0] = False
        prober.join(15)
        for got in probe_failures:
            problems.append("while the attackers came, a fresh client got %r" % mask(got)[:200])
        alive_holding = server.alive()
        if not alive_holding:
            problems.append("the server died while the attackers held")
        else:
            ok, got = greeting_ok()
            if not ok: problems.append("while the attackers held, a fresh client got %r" % mask(got)[:200])
        attack.leave()
        problems.extend(attack.problems[:5])
        counts = {"200": 0, "301": 0, "431": 0, "closed": 0, "cut": 0}
        for requests, data, ended, location in attack.results:
            kinds, rest = answers(data, location)
            for k in kinds: counts[k] += 1
            if set(kinds) - OWED[name]:
                problems.append("a connection got %s, where only %s may come" % (",".join(kinds), "/".join(sorted(OWED[name]))))
            # A refusal answers the request that was unfinished when the
            # budget ran out: nothing comes after it.
            if "431" in kinds[:-1]:
                problems.append("a connection got an answer after its 431 (%s)" % ",".join(kinds))
            if not kinds and not data and ended: counts["closed"] += 1
            if len(kinds) > requests:
                problems.append("a connection got %d answers (%s) for %d requests" %
                                (len(kinds), ",".join(kinds), requests))
            if rest:
                # Answers are cut off only when a connection holding nothing but
                # output is closed for others' room, never a 431: a greeting
                # not read, or a 301 (made whole, it is sent while others'
                # requests need the budget it holds).
                if ended and (name == "slow_readers" or name.startswith("redirect") or name == "churners") \
                        and is_prefix_of_answer(rest):
                    counts["cut"] += 1
                elif not ended and name == "slow_readers" and is_prefix_of_answer(rest):
                    pass  # still arriving when we stopped reading
                else:
                    problems.append("a connection got %d bytes that are no answer after %s, then %s: %r" %
                                    (len(rest), ",".join(kinds) or "nothing",
                                     "its end" if ended else "nothing more while it waited", mask(rest)[:120]))
        rss_end = server.rss_kib()
        deadline = time.monotonic() + 8
        while not INSTRUMENTED and server.alive() and rss_end > rss_start + RSS_MARGIN_KIB and time.monotonic() < deadline:
            time.sleep(0.2)
            rss_end = server.rss_kib()
        sampling[0] = False
        sampler.join()
        alive = server.alive()
        if not alive: time.sleep(0.5)  # the kill is counted after its signal is sent
        oom = server.oom_kills()
        if not alive and alive_holding: problems.append("the server died after the attackers left")
        if alive:
            ok, got = greeting_ok()
            if not ok: problems.append("after the attack, a client got %r" % mask(got)[:200])
        if oom: problems.append("the cgroup counted %d OOM kills" % oom)
        if alive and not INSTRUMENTED and rss_end > rss_start + RSS_MARGIN_KIB:
            problems.append("resident memory stayed at %d KiB, from %d KiB at the start" % (rss_end, rss_start))
        print("%s, %d MiB, CPUs %s: %d connections; answers 200=%d 301=%d 431=%d, closed with nothing %d, "
              "cut %d; resident memory start %d KiB, peak %d KiB, end %d KiB; alive %s; OOM kills %d; %s" %
              (name, mib, cpus, len(attack.results), counts["200"], counts["301"], counts["431"],
               counts["closed"], counts["cut"], rss_start, rss_peak, rss_end, "yes" if alive else "no", oom,
               server.usage()))
        if not alive:
            # How it ended: a signal (an OOM kill is SIGKILL), or an exit with
            # the line it prints when serving fails.
            out = server.proc.stdout.read(4096) if server.proc.stdout else b""
            err = server.proc.stderr.read(4096) if server.proc.stderr else b""
            print("the server ended with status %s; standard output %r; standard error %r" %
                  (server.proc.returncode, out, err))
    finally:
        server.stop()
    for p in problems[:20]: print("FAIL:", p)
    if problems: sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
