#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reads what run.sh measured and prints it.

  report.py wrk FILE        one wrk run's output -> "req/s p50_ms p99_ms errors requests"
  report.py micro FILE      engine_bench JSON -> "name ns_per_request" lines
  report.py table FILE      the results file -> the tables, medians with min-max
  report.py wrk-latency FILE  one wrk run's output -> "req/s p50_ms p99_ms max_ms errors"
  report.py fairness FILE   fairness.sh's results file -> its table
  report.py profile-run SERVER DIR   one profile.sh run's files -> result lines
  report.py profile FILE    profile.sh's results file -> its table
"""
import json
import re
import statistics
import sys

UNITS = {"us": 0.001, "ms": 1.0, "s": 1000.0}


def parse_wrk(text):
    rps = re.search(r"^Requests/sec:\s+([\d.]+)", text, re.M)
    total = re.search(r"^\s*(\d+) requests in ", text, re.M)
    pct = {m.group(1): float(m.group(2)) * UNITS[m.group(3)]
           for m in re.finditer(r"^\s+(50|99)(?:\.0+)?%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)}
    errors = 0
    sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if sock:
        errors += sum(int(g) for g in sock.groups())
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if non2xx:
        errors += int(non2xx.group(1))
    if not rps:
        return None
    return (float(rps.group(1)), pct.get("50", float("nan")), pct.get("99", float("nan")), errors,
            int(total.group(1)) if total else 0)


def rate(v):
    if v >= 1e6:
        return f"{v / 1e6:.2f}M"
    if v >= 1e3:
        return f"{v / 1e3:.0f}k"
    return f"{v:.0f}"


def ms(v):
    return f"{v:.2f}" if v < 10 else f"{v:.1f}"


def kib(v):
    return f"{v:.2f}"


def us(v):
    return f"{v:.2f}" if v < 10 else f"{v:.1f}"


def med(values):
    values = [v for v in values if v == v]  # drop NaN
    return statistics.median(values) if values else None


def spread(values, fmt):
    values = [v for v in values if v == v]
    if not values:
        return "-"
    if len(values) == 1:
        return fmt(values[0])
    return f"{fmt(min(values))}-{fmt(max(values))}"


def with_ratio(values, anchor, fmt, is_anchor):
    """The median, and beside it the median over the anchor's median."""
    m = med(values)
    if m is None:
        return "-"
    a = med(anchor)
    if is_anchor or not a:
        return fmt(m)
    return f"{fmt(m)} ({m / a:.2f})"


def table(path):
    rows = [line.rstrip("\n").split("\t") for line in open(path) if line.strip()]
    info = {r[1]: r[2] for r in rows if r[0] == "info"}
    data = {}
    for r in rows:
        if r[0] in ("main", "scaling"):
            data.setdefault((r[0], r[1], r[2], r[3]), []).append(float(r[4]))
    micro = [(r[1], float(r[2])) for r in rows if r[0] == "micro"]

    def get(server, metric, kind="main", section="-"):
        return data.get((kind, section, server, metric), [])

    servers = info.get("servers", "ours nginx").split()
    anchor = "limit" if "limit" in servers else None
    if info:
        print(info.get("setup", ""))
        if "load_start" in info:
            # Anything else running shares the CPUs, the loopback and so the figures.
            busy = float(info["load_start"]) > 1.0
            print(f"load average (1 min) before the build: {info['load_start']}"
                  + ("  <-- the machine was busy with other work: figures are unreliable" if busy else ""))
        if "load_end" in info:
            print(f"load average (1, 5, 15 min) at the end: {info['load_end']}")
        print()
    n_idle = info.get("idle", "10000")
    cols = [
        (f"keep-alive, {info.get('conns', '256')} conns (req/s)", "keepalive_rps", rate),
        ("pipelined x16 (req/s)", "pipeline_rps", rate),
        ("new conn per request (req/s)", "close_rps", rate),
        ("p50 keep-alive (ms)", "keepalive_p50_ms", ms),
        ("p99 keep-alive (ms)", "keepalive_p99_ms", ms),
        ("CPU/req keep-alive (us)", "keepalive_cpu_us", us),
        ("CPU/req pipelined (us)", "pipeline_cpu_us", us),
        ("CPU/req new conn (us)", "close_cpu_us", us),
        ("moderate -t2 -c32 (req/s)", "moderate_rps", rate),
        ("p99 moderate (ms)", "moderate_p99_ms", ms),
        ("CPU/req moderate (us)", "moderate_cpu_us", us),
        (f"KiB per idle conn ({n_idle})", "idle_kib", kib),
    ]
    if anchor:
        print("Medians; in brackets each over the limit's median (rates: higher is better;"
              " latency, CPU and memory: lower is better).")
        print()
    print("| server | " + " | ".join(c[0] for c in cols) + " |")
    print("|---" * (len(cols) + 1) + "|")
    for s in servers:
        print(f"| {s} | " + " | ".join(
            with_ratio(get(s, m), get(anchor, m) if anchor else [], f, s == anchor) for _, m, f in cols) + " |")
    print()

    many = info.get("many", "0")
    if many != "0" and any(get(s, "many_rps") for s in servers):
        many = f"{int(many):,}"
        print(f"Many keep-alive connections: 1,000, then {many}; the {many}-connection rate also over"
              " the same server's 1,000-connection rate.")
        print()
        print(f"| server | 1,000 conns (req/s) | p99 (ms) | {many} conns (req/s) | of its 1,000 | p99 (ms) |")
        print("|---|---|---|---|---|---|")
        for s in servers:
            k1, kn = get(s, "conns1k_rps"), get(s, "many_rps")
            share = f"{med(kn) / med(k1):.2f}" if k1 and kn and med(k1) > 0 else "-"
            print(f"| {s} | {rate(med(k1)) if k1 else '-'} | {ms(med(get(s, 'conns1k_p99_ms'))) if get(s, 'conns1k_p99_ms') else '-'}"
                  f" | {rate(med(kn)) if kn else '-'} | {share} | {ms(med(get(s, 'many_p99_ms'))) if get(s, 'many_p99_ms') else '-'} |")
        print()

    runs = max((len(get(s, "keepalive_rps")) for s in servers), default=0)
    if runs > 1:
        print(f"Spread over the {runs} runs (lowest-highest):")
        print()
        print("| server | " + " | ".join(c[0] for c in cols) + " |")
        print("|---" * (len(cols) + 1) + "|")
        for s in servers:
            print(f"| {s} | " + " | ".join(spread(get(s, m), f) for _, m, f in cols) + " |")
        print()

    notes = []
    for s in servers:
        held = get(s, "idle_answered_again")
        if held:
            want = int(n_idle)
            worst = int(min(held))
            notes.append(f"{s}: {worst}/{want} idle connections still answered in the worst run"
                         + ("" if worst == want else "  <-- NOT ALL"))
        errs = sum(get(s, "errors"))
        notes.append(f"{s}: {int(errs)} wrk socket errors or non-2xx answers over all runs")
        # A rate the client set says little of the server: wrk near fully busy.
        busy = []
        for label, test in (("keep-alive", "keepalive"), ("pipelined", "pipeline"), ("new conn", "close"),
                            ("1,000 conns", "conns1k"), ("many conns", "many")):
            v = [x for x in get(s, f"{test}_wrk_busy") if x == x]  # nan: too short to tell
            if v:
                busy.append(f"{label} {med(v):.2f}" + (" <-- the client set the rate" if med(v) >= 0.9 else ""))
        if busy:
            notes.append(f"{s}: wrk's CPUs busy (medians): " + ", ".join(busy))
    for n in notes:
        print(n)

    scaling = sorted({k[1] for k in data if k[0] == "scaling"}, key=int)
    if scaling:
        sservers = [s for s in servers if any(get(s, "keepalive_rps", "scaling", k) for k in scaling)]
        print()
        print("Scaling, keep-alive throughput by server CPUs"
              + (f" ({info['scaling_setup']})" if "scaling_setup" in info else ""))
        print("vs linear: the median at k CPUs over k times the median at 1 CPU")
        print()
        head = ["server CPUs"]
        for s in sservers:
            head += [f"{s} (req/s)", f"{s} vs linear", f"{s} CPU/req (us)"]
        if anchor in sservers and len(sservers) > 1:
            head += [f"{s} / limit" for s in sservers if s != anchor]
        print("| " + " | ".join(head) + " |")
        print("|---" * len(head) + "|")
        base = {s: med(get(s, "keepalive_rps", "scaling", "1")) for s in sservers}
        for k in scaling:
            line = [k]
            for s in sservers:
                v = get(s, "keepalive_rps", "scaling", k)
                line.append(rate(med(v)) if v else "-")
                line.append(f"{med(v) / (int(k) * base[s]):.2f}" if v and base[s] else "-")
                c = get(s, "keepalive_cpu_us", "scaling", k)
                line.append(us(med(c)) if med(c) is not None else "-")
            if anchor in sservers and len(sservers) > 1:
                a = med(get(anchor, "keepalive_rps", "scaling", k))
                for s in sservers:
                    if s == anchor:
                        continue
                    v = med(get(s, "keepalive_rps", "scaling", k))
                    line.append(f"{v / a:.2f}" if v and a else "-")
            print("| " + " | ".join(line) + " |")

    if micro:
        print()
        print("In-process cost (engine_bench, one core): "
              + ", ".join(f"{name} {ns:.0f} ns/request" for name, ns in micro))


def micro(path):
    doc = json.load(open(path))
    for b in doc.get("benchmarks", []):
        if "per_request" in b and b.get("run_type", "iteration") == "iteration":
            print(f"{b['name'].removeprefix('BM_')}\t{b['per_request'] * 1e9:.1f}")


def wrk_max_ms(text):
    m = re.search(r"^\s+Latency\s+\S+\s+\S+\s+([\d.]+)(us|ms|s)\s", text, re.M)
    return float(m.group(1)) * UNITS[m.group(2)] if m else float("nan")


def fairness(path):
    rows = [line.rstrip("\n").split("\t") for line in open(path) if line.strip()]
    info = {r[2]: r[3] for r in rows if r[0] == "info"}
    data = {}
    for r in rows:
        if r[0] != "info":
            data.setdefault((int(r[0]), r[1], r[2]), []).append(float(r[3]))
    print(info.get("setup", ""))
    print(f"before: {info.get('before', '?')}; after: {info.get('after', '?')}")
    print(f"load average (1, 5, 15 min) at the start: {info.get('load_start', '?')}, "
          f"at the end: {info.get('load_end', '?')}")
    print()
    cols = [
        ("keep-alive client (req/s)", "ka_rps", rate),
        ("keep-alive p50 (ms)", "ka_p50", ms),
        ("keep-alive p99 (ms)", "ka_p99", ms),
        ("keep-alive max (ms)", "ka_max", ms),
        ("fresh conn p50 (ms)", "probe_p50", ms),
        ("fresh conn p99 (ms)", "probe_p99", ms),
        ("fresh conn max (ms)", "probe_max", ms),
        ("fresh conns timed out", "probe_timeouts", lambda v: f"{v:.0f}"),
        ("flooders (answers/s)", "flood_rps", rate),
    ]
    print("| flooders | server | " + " | ".join(c[0] for c in cols) + " |")
    print("|---" * (len(cols) + 2) + "|")
    for n in sorted({k[0] for k in data}):
        for which in ("before", "after"):
            cells = []
            for _, m, f in cols:
                v = med(data.get((n, which, m), []))
                cells.append("-" if v is None else f(v))
            print(f"| {n} | {which} | " + " | ".join(cells) + " |")
        cells = []
        for _, m, _ in cols:
            a, b = med(data.get((n, "after", m), [])), med(data.get((n, "before", m), []))
            cells.append(f"{a / b:.2f}" if a is not None and b else "-")
        print(f"| {n} | after / before | " + " | ".join(cells) + " |")
    print()
    runs = max((len(v) for k, v in data.items() if k[2] == "ka_p99"), default=0)
    if runs > 1:
        print(f"Spread over the {runs} runs (lowest-highest):")
        print()
        print("| flooders | server | " + " | ".join(c[0] for c in cols) + " |")
        print("|---" * (len(cols) + 2) + "|")
        for n in sorted({k[0] for k in data}):
            for which in ("before", "after"):
                print(f"| {n} | {which} | "
                      + " | ".join(spread(data.get((n, which, m), []), f) for _, m, f in cols) + " |")
        print()
    errs = sum(sum(v) for k, v in data.items() if k[2] == "ka_errors")
    failed = sum(sum(v) for k, v in data.items() if k[2] == "flood_failed")
    print(f"wrk socket errors or non-2xx answers over all runs: {errs:.0f}; flooder connections that ended early: {failed:.0f}")
    print("Fresh connections: one connect, one GET and its whole answer each, spread evenly over the"
          " measurement; one not answered in time counts as the time-out (5000 ms).")


def perf_stat(path):
    """perf stat -x, output -> {event: count}."""
    out = {}
    for line in open(path):
        parts = line.strip().split(",")
        if len(parts) > 3 and parts[0] and parts[0][0].isdigit():
            out[parts[2]] = float(parts[0])
    return out


def perf_shares(path, children=False):
    """perf report -q output -> {name: percent}; with children, the first (inclusive) column."""
    out = {}
    for line in open(path):
        m = re.match(r"\s*([\d.]+)%\s+(?:([\d.]+)%\s+)?(?:\[[k.]\]\s+)?(.+?)\s*$", line)
        if m:
            out.setdefault(m.group(3), float(m.group(1)))
    return out


def profile_run(server, d):
    st = perf_stat(f"{d}/stat.txt")
    ws = perf_stat(f"{d}/wrkstat.txt")
    dso = perf_shares(f"{d}/dso.txt")
    sym = perf_shares(f"{d}/sym.txt", children=True)
    own = "limit" if server == "limit" else "greeting"
    sc = lambda name: st.get(f"syscalls:sys_enter_{name}", 0.0)
    answers = sc("write") + sc("sendto")
    if not answers:
        return
    cpu = st.get("task-clock", 0.0) * 1000 / answers  # task-clock is in ms
    total = sum(dso.values()) or 100.0
    kernel = sum(v for k, v in dso.items() if "kernel" in k)
    wake = sym.get("sock_def_readable", 0.0)
    r = parse_wrk(open(f"{d}/wrk.txt").read())
    rows = {
        "rps": r[0] if r else float("nan"),
        "cpu_us": cpu,
        "own_us": cpu * dso.get(own, 0.0) / total,
        "libc_us": cpu * dso.get("libc.so.6", 0.0) / total,
        "wake_us": cpu * wake / total,
        "kernel_rest_us": cpu * (kernel - wake) / total,
        "read": sc("read") / answers,
        "send": answers / answers,
        "epoll_wait": sc("epoll_wait") / answers,
        "epoll_ctl": sc("epoll_ctl") / answers,
        "accept4": sc("accept4") / answers,
        "setsockopt": sc("setsockopt") / answers,
        "syscalls": st.get("raw_syscalls:sys_enter", 0.0) / answers,
        "wrk_sleeps": ws.get("context-switches", 0.0) / answers,
    }
    for k, v in rows.items():
        print(f"{server}\t{k}\t{v}")


def profile(path):
    rows = [line.rstrip("\n").split("\t") for line in open(path) if line.strip()]
    info = {r[1]: r[2] for r in rows if r[0] == "info"}
    data = {}
    for r in rows:
        if r[0] != "info":
            data.setdefault((r[0], r[1]), []).append(float(r[2]))
    print(info.get("setup", ""))
    print(f"load average (1, 5, 15 min): {info.get('load', '?')}")
    print()
    lines = [
        ("requests/s (wrk)", "rps", rate),
        ("server CPU per answer (us)", "cpu_us", us),
        ("  its own code (us)", "own_us", us),
        ("  libc, syscall wrappers included (us)", "libc_us", us),
        ("  kernel: waking the client's reader (sock_def_readable and below) (us)", "wake_us", us),
        ("  kernel: the rest (us)", "kernel_rest_us", us),
        ("read calls per answer", "read", lambda v: f"{v:.3f}"),
        ("epoll_wait calls per answer", "epoll_wait", lambda v: f"{v:.3f}"),
        ("epoll_ctl calls per answer", "epoll_ctl", lambda v: f"{v:.3f}"),
        ("accept4 calls per answer", "accept4", lambda v: f"{v:.3f}"),
        ("setsockopt calls per answer", "setsockopt", lambda v: f"{v:.3f}"),
        ("system calls per answer", "syscalls", lambda v: f"{v:.3f}"),
        ("wrk context switches per answer", "wrk_sleeps", lambda v: f"{v:.3f}"),
    ]
    print("| per answer | limit | ours | ours - limit |")
    print("|---|---|---|---|")
    for label, m, f in lines:
        a, b = med(data.get(("limit", m), [])), med(data.get(("ours", m), []))
        diff = "-" if a is None or b is None else (f"{b - a:+.2f}" if m.endswith("_us") else
                                                   f"{b / a:.2f}x" if m == "rps" and a else f"{b - a:+.3f}")
        print(f"| {label} | {'-' if a is None else f(a)} | {'-' if b is None else f(b)} | {diff} |")
    print()
    print("CPU per answer from task-clock over the answers sent (write or send calls) in the same window;")
    print("its split from cpu-clock samples of the server's threads (user samples just after a system")
    print("call land in libc's wrapper).")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "profile-run":
        profile_run(sys.argv[2], sys.argv[3])
        return
    if len(sys.argv) != 3 or sys.argv[1] not in ("wrk", "wrk-latency", "micro", "table", "fairness", "profile"):
        sys.exit(__doc__)
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "wrk":
        r = parse_wrk(open(path).read())
        if r is None:
            sys.exit(f"no result in {path}")
        rps, p50, p99, errors, total = r
        print(f"{rps:.1f} {p50:.6g} {p99:.6g} {errors} {total}")
    elif kind == "wrk-latency":
        text = open(path).read()
        r = parse_wrk(text)
        if r is None:
            sys.exit(f"no result in {path}")
        rps, p50, p99, errors, _ = r
        print(f"{rps:.1f} {p50:.6g} {p99:.6g} {wrk_max_ms(text):.6g} {errors}")
    elif kind == "fairness":
        fairness(path)
    elif kind == "profile":
        profile(path)
    elif kind == "micro":
        micro(path)
    else:
        table(path)


if __name__ == "__main__":
    main()
