#!/usr/bin/env python3
"""Reads what run.sh measured and prints it.

  report.py wrk FILE        one wrk run's output -> "req/s p50_ms p99_ms errors"
  report.py micro FILE      engine_bench JSON -> "name ns_per_request" lines
  report.py table FILE      the results file -> the tables, medians with min-max
"""
import json
import re
import statistics
import sys

UNITS = {"us": 0.001, "ms": 1.0, "s": 1000.0}


def parse_wrk(text):
    rps = re.search(r"^Requests/sec:\s+([\d.]+)", text, re.M)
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
    return float(rps.group(1)), pct.get("50", float("nan")), pct.get("99", float("nan")), errors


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


def cell(values, fmt):
    if not values:
        return "-"
    med = statistics.median(values)
    if len(values) == 1:
        return fmt(med)
    return f"{fmt(med)} ({fmt(min(values))}-{fmt(max(values))})"


def ratio(a, b):
    if not a or not b:
        return "-"
    mb = statistics.median(b)
    return f"{statistics.median(a) / mb:.2f}" if mb else "-"


def table(path):
    rows = [line.rstrip("\n").split("\t") for line in open(path) if line.strip()]
    info = {r[1]: r[2] for r in rows if r[0] == "info"}
    data = {}
    for r in rows:
        if r[0] in ("main", "scaling"):
            _, section, server, metric, value = r[0], r[1], r[2], r[3], r[4]
            data.setdefault((r[0], section, server, metric), []).append(float(value))
    micro = [(r[1], float(r[2])) for r in rows if r[0] == "micro"]

    def get(server, metric, kind="main", section="-"):
        return data.get((kind, section, server, metric), [])

    servers = ["ours", "nginx"]
    if info:
        print(info.get("setup", ""))
        if "load_start" in info:
            # Anything else running shares the CPUs, the loopback and so the figures.
            busy = float(info["load_start"]) > 1.0
            print(f"load average (1 min) before the build: {info['load_start']}"
                  + ("  <-- the machine was busy with other work: figures are unreliable" if busy else ""))
        print()
    n_idle = info.get("idle", "10000")
    cols = [
        ("keep-alive, 256 conns (req/s)", "keepalive_rps", rate),
        ("pipelined, depth 16 (req/s)", "pipeline_rps", rate),
        ("new connection per request (req/s)", "close_rps", rate),
        ("p50, keep-alive (ms)", "p50_ms", ms),
        ("p99, keep-alive (ms)", "p99_ms", ms),
        (f"KiB per idle keep-alive conn ({n_idle})", "idle_kib", kib),
    ]
    cols[0] = (f"keep-alive, {info.get('conns', '256')} conns (req/s)",) + cols[0][1:]
    print("| server | " + " | ".join(c[0] for c in cols) + " |")
    print("|---" * (len(cols) + 1) + "|")
    for s in servers:
        print(f"| {s} | " + " | ".join(cell(get(s, m), f) for _, m, f in cols) + " |")
    print("| ours / nginx | " + " | ".join(ratio(get("ours", m), get("nginx", m)) for _, m, _ in cols) + " |")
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
    for n in notes:
        print(n)

    scaling = sorted({k[1] for k in data if k[0] == "scaling"}, key=int)
    if scaling:
        print()
        print("Scaling, keep-alive throughput by server CPUs (vs linear: req/s over CPUs x the 1-CPU median)")
        print()
        print("| server CPUs | ours (req/s) | ours vs linear | nginx (req/s) | nginx vs linear |")
        print("|---|---|---|---|---|")
        base = {s: statistics.median(get(s, "keepalive_rps", "scaling", "1") or [0]) for s in servers}
        for k in scaling:
            line = [k]
            for s in servers:
                v = get(s, "keepalive_rps", "scaling", k)
                line.append(cell(v, rate))
                line.append(f"{statistics.median(v) / (int(k) * base[s]):.2f}" if v and base[s] else "-")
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


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("wrk", "micro", "table"):
        sys.exit(__doc__)
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "wrk":
        r = parse_wrk(open(path).read())
        if r is None:
            sys.exit(f"no result in {path}")
        print(" ".join(str(x) for x in r))
    elif kind == "micro":
        micro(path)
    else:
        table(path)


if __name__ == "__main__":
    main()
