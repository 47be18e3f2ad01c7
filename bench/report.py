#!/usr/bin/env python3
"""bench/report.py - turns the result lines of bench/run.sh into docs/performance.md and
docs/performance.png.

    report.py RESULTS VERSIONS DOCS_DIR

Every result line is key=value pairs: the server, its variant, the run number, the
server's CPU seconds during the run, then the load generator's own line. Tables show the
median of the runs; CPU per delivered GB is the median of the runs' ratios. The findings
of the profiling (bench/findings.md, written by hand) are copied into the page as they
are.
"""
import os
import statistics
import subprocess
import sys


def load(path):
    rows = []
    with open(path) as f:
        for line in f:
            fields = dict(p.split("=", 1) for p in line.split() if "=" in p)
            if fields:
                rows.append(fields)
    return rows


def num(row, key):
    try:
        return float(row[key])
    except (KeyError, ValueError):
        return None


class results:
    def __init__(self, rows):
        self.rows = rows

    def runs(self, **want):
        out = []
        for r in self.rows:
            if all(str(r.get(k)) == str(v) for k, v in want.items()):
                out.append(r)
        return out

    def median(self, key, **want):
        values = [num(r, key) for r in self.runs(**want)]
        values = [v for v in values if v is not None]
        return statistics.median(values) if values else None

    def verified(self, **want):
        runs = self.runs(**want)
        if not runs:
            return "-"
        bad = [r.get("verified", "FAILED") for r in runs if r.get("verified") != "ok"]
        return "ok" if not bad else f"{len(bad)}/{len(runs)} failed: {bad[0]}"

    def gen_per_gb(self, **want):
        return self.cpu_per_gb(key="gen_cpu_s", **want)

    def cpu_per_gb(self, key="server_cpu_s", **want):
        ratios = []
        for r in self.runs(**want):
            cpu, got = num(r, key), num(r, "delivered_bytes")
            if cpu is not None and got:
                ratios.append(cpu / (got / 1e9))
        return statistics.median(ratios) if ratios else None


def fmt(v, digits=0, scale=1.0):
    if v is None:
        return "-"
    return f"{v * scale:,.{digits}f}"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def verdict(ok):
    if ok is None:
        return "not measured"
    return "met" if ok else "**MISSED**"


# polyrelay's headline rows run with its default options, as users run it; the -L 65507
# rows (a larger packet length and the socket buffers that come with it) are the tuned
# second column.
HEADLINE = "default"
TUNED = "L65507"
FANOUT_SERVERS = [
    ("polyrelay", HEADLINE, "polyrelay (default options)"),
    ("polyrelay", TUNED, "polyrelay -L 65507"),
    ("epoll", "-", "C++ epoll baseline"),
    ("node", "-", "Node ws"),
    ("python", "-", "Python websockets"),
]


def main():
    res = results(load(sys.argv[1]))
    versions = dict(line.rstrip("\n").split("=", 1) for line in open(sys.argv[2]) if "=" in line)
    docs = sys.argv[3]
    os.makedirs(docs, exist_ok=True)
    out = []
    w = out.append

    limits = dict(server="machine", variant="limits")
    loopback = res.median("loopback_MBps", **limits)
    memcpy_bw = res.median("memcpy_MBps", **limits)

    w("# Performance")
    w("")
    w("Written by `bench/run.sh`; do not edit by hand (the findings section comes from "
      "`bench/findings.md`). Every number is the median of "
      f"{versions.get('runs', '?')} runs on this machine, {versions.get('secs', '?')} s of "
      "sending per fan-out run. MB is 10^6 bytes, GB 10^9. polyrelay runs with its default "
      "options wherever a row does not say otherwise (the targets are judged there); rows and "
      "columns marked -L 65507 show it with a larger packet length, as a second column.")
    w("")
    w("## Machine and versions")
    w("")
    w("| what | value |")
    w("|---|---|")
    for key in ["cpu", "cores", "kernel", "compiler", "openssl", "node", "ws", "python",
                "websockets", "polyrelay", "started"]:
        w(f"| {key} | {versions.get(key, '-')} |")
    w(f"| load average (1, 5, 15 min) before / after | {versions.get('load_before', '-')} / "
      f"{versions.get('load_after', '-')} |")
    w("")
    w("The load generator and every server share the same 2 cores, so each number is what "
      "server and clients reach together; a server that needs less CPU leaves more to the "
      "clients. Load from anything else on the machine shows in the load average above; "
      "round-trip times in particular move with it.")
    w("")

    w("## Machine limits and the generator's ceiling")
    w("")
    w("| measure | value |")
    w("|---|---|")
    w(f"| single-stream loopback TCP (256 KiB writes) | {fmt(loopback)} MB/s |")
    w(f"| memcpy, 64 MiB buffers | {fmt(memcpy_bw)} MB/s |")
    w(f"| 64-byte round trip over one loopback connection, p50 / p99 | "
      f"{fmt(res.median('pingpong_p50_us', **limits), 1)} / "
      f"{fmt(res.median('pingpong_p99_us', **limits), 1)} us |")
    w("")
    w("A fan-out server moves every byte once in and once per receiver, so with R receivers "
      "each stream can have at most loopback / (R + 1); the fan-out tables give delivered "
      "throughput as a fraction of that limit, R x loopback / (R + 1).")
    w("")
    w("The generator's ceiling is measured against `bench/peers/sink`, which relays nothing: "
      "it writes its own record stream to every receiver as fast as they read it, making "
      "each piece once for all of them; the generator's sender stays silent, its receivers "
      "check every byte as they do everywhere. The sink itself takes most of a core, as any "
      "server does, so this is what one receiver thread of the generator absorbs on this "
      "machine while a server is busy beside it. A sender alone reaches at least the "
      "single-stream loopback rate above. The fan-out tables also give the generator's own "
      "CPU per delivered GB.")
    w("")
    w("| kind | clients | receivers together, MB/s | generator CPU s/GB |")
    w("|---|---|---|---|")
    for kind in ["raw", "ws"]:
        for n in [8, 32]:
            q = dict(server="sink", scenario="fanout", kind=kind, clients=n)
            w(f"| {kind} | {n} | {fmt(res.median('delivered_MBps', **q))} | "
              f"{fmt(res.gen_per_gb(**q), 2)} |")
    w("")

    # Fan-out tables.
    w("## Fan-out")
    w("")
    w("One client sends messages of S bytes as fast as the server takes them, handing whole "
      "messages to the kernel in batches of up to 64 KiB; every other client receives and "
      "checks every byte in order (a stream of 64-byte records carrying their sequence "
      "number). Delivered is the bytes all receivers got divided by the time until the last "
      "of them had everything; min receiver is the slowest receiver's rate. The ratios "
      "compare polyrelay at its default options with each server, and in the last column "
      "polyrelay at -L 65507.")
    w("")
    for kind, size in [("raw", 4096), ("tls", 4096), ("ws", 4096), ("ws", 64), ("wss", 4096)]:
        w(f"### {kind}, {size}-byte messages")
        w("")
        w("| server | clients | sender MB/s | delivered MB/s | min receiver MB/s | of limit | "
          "server CPU s/GB | generator CPU s/GB | polyrelay / this | verified | "
          "polyrelay -L 65507 / this |")
        w("|---|---|---|---|---|---|---|---|---|---|---|")
        for n in [2, 4, 8, 16, 32]:
            ours = res.median("delivered_MBps", server="polyrelay", variant=HEADLINE,
                              scenario="fanout", kind=kind, clients=n, size=size)
            tuned = res.median("delivered_MBps", server="polyrelay", variant=TUNED,
                               scenario="fanout", kind=kind, clients=n, size=size)
            for server, variant, label in FANOUT_SERVERS:
                q = dict(server=server, variant=variant, scenario="fanout", kind=kind,
                         clients=n, size=size)
                if not res.runs(**q):
                    continue
                got = res.median("delivered_MBps", **q)
                limit = None
                if loopback and got is not None:
                    limit = got * n / ((n - 1) * loopback)
                rel = "" if variant == HEADLINE else fmt(ratio(ours, got), 2) + "x"
                rel_tuned = "" if variant == TUNED else fmt(ratio(tuned, got), 2) + "x"
                w(f"| {label} | {n} | {fmt(res.median('sent_MBps', **q))} | {fmt(got)} | "
                  f"{fmt(res.median('min_rx_MBps', **q))} | {fmt(limit, 0, 100)}% | "
                  f"{fmt(res.cpu_per_gb(**q), 2)} | {fmt(res.gen_per_gb(**q), 2)} | {rel} | "
                  f"{res.verified(**q)} | {rel_tuned} |")
        w("")

    w("### WebSocket, 1 MiB messages, default -L")
    w("")
    w("The relay runs with its default packet length (4096); the sender's WebSocket "
      "messages are 1,048,576 bytes each, and every receiver checks every byte in order.")
    w("")
    w("| clients | sender MB/s | delivered MB/s | min receiver MB/s | server CPU s/GB | verified |")
    w("|---|---|---|---|---|---|")
    for n in [8, 32]:
        q = dict(server="polyrelay", variant=HEADLINE, scenario="fanout", kind="ws", clients=n,
                 size=1048576)
        if not res.runs(**q):
            continue
        w(f"| {n} | {fmt(res.median('sent_MBps', **q))} | {fmt(res.median('delivered_MBps', **q))} | "
          f"{fmt(res.median('min_rx_MBps', **q), 1)} | {fmt(res.cpu_per_gb(**q), 2)} | "
          f"{res.verified(**q)} |")
    w("")

    w("## One stalled receiver")
    w("")
    w("The relay runs with the default packet length and `--send-timeout 5`. Eight clients: "
      "one sends 4096-byte messages for 12 s, six read everything, and one stops reading "
      "2 s in and never reads again. The drop is the moment the relay's end of the stalled "
      "connection leaves the established state, counted from the stall. Rates are per "
      "healthy receiver: before is from the start to the stall, during from the stall to "
      "the drop, after from the drop to the end of sending. One run per kind.")
    w("")
    w("| kind | before MB/s | during MB/s | after MB/s | dropped after s | healthy receivers verified |")
    w("|---|---|---|---|---|---|")
    for kind in ["raw", "ws"]:
        q = dict(server="polyrelay", variant="stall5", scenario="fanout", kind=kind, clients=8)
        if not res.runs(**q):
            continue
        def opt(key, digits=1):
            v = res.median(key, **q)
            return "-" if v is None or v < 0 else fmt(v, digits)
        w(f"| {kind} | {opt('before_MBps')} | {opt('during_MBps')} | {opt('after_MBps')} | "
          f"{opt('dropped_after_s', 2)} | {res.verified(**q)} |")
    w("")

    w("## Round trips")
    w("")
    w("Two clients bounce a 64-byte message (client A sends, B answers each complete message, "
      "A times the round trip); the other clients only read. 2000 timed trips after a "
      "warm-up. Microseconds.")
    w("")
    w("| server | kind | clients | p50 | p90 | p99 | max | polyrelay p99 / this | verified |")
    w("|---|---|---|---|---|---|---|---|---|")
    for kind, peers in [("raw", ["epoll"]), ("ws", ["node", "python"])]:
        for n in [2, 32]:
            ours = res.median("p99_us", server="polyrelay", variant=HEADLINE, scenario="latency",
                              kind=kind, clients=n)
            for server in ["polyrelay"] + peers:
                q = dict(server=server, scenario="latency", kind=kind, clients=n)
                if server == "polyrelay":
                    q["variant"] = HEADLINE
                if not res.runs(**q):
                    continue
                rel = "" if server == "polyrelay" else fmt(ratio(ours, res.median("p99_us", **q)), 2) + "x"
                w(f"| {server} | {kind} | {n} | {fmt(res.median('p50_us', **q), 1)} | "
                  f"{fmt(res.median('p90_us', **q), 1)} | {fmt(res.median('p99_us', **q), 1)} | "
                  f"{fmt(res.median('max_us', **q), 1)} | {rel} | {res.verified(**q)} |")
    w("")

    w("## Connections")
    w("")
    w("Four threads each connect, complete the kind's handshakes (TLS, the WebSocket upgrade "
      "with its accept value checked), send a close frame or close_notify where the kind has "
      "one and close, 1000 cycles in all. A stall is a cycle that waited a whole second for "
      "a retransmitted SYN because the server's accept queue was full: it accepted more "
      "slowly than the clients connected, for the length of its listen backlog.")
    w("")
    w("| server | kind | connections/s | stalls | cycle p50 us | cycle p99 us | "
      "server CPU ms per connection | verified |")
    w("|---|---|---|---|---|---|---|---|")
    for kind, servers in [("raw", ["polyrelay", "epoll"]), ("tls", ["polyrelay"]),
                          ("ws", ["polyrelay", "node", "python"]),
                          ("wss", ["polyrelay", "node", "python"])]:
        for server in servers:
            q = dict(server=server, scenario="connect", kind=kind)
            if not res.runs(**q):
                continue
            per = None
            cpus = [(num(r, "server_cpu_s"), num(r, "cycles")) for r in res.runs(**q)]
            cpus = [c / k * 1e3 for c, k in cpus if c is not None and k]
            if cpus:
                per = statistics.median(cpus)
            w(f"| {server} | {kind} | {fmt(res.median('conn_per_s', **q))} | "
              f"{fmt(res.median('stalls', **q))} | {fmt(res.median('cycle_p50_us', **q), 1)} | "
              f"{fmt(res.median('cycle_p99_us', **q), 1)} | {fmt(per, 3)} | {res.verified(**q)} |")
    w("")

    # Targets.
    def fan(server, kind, n, size, key="delivered_MBps", variant=None):
        q = dict(server=server, scenario="fanout", kind=kind, clients=n, size=size)
        if variant:
            q["variant"] = variant
        elif server == "polyrelay":
            q["variant"] = HEADLINE
        return res.median(key, **q)

    def cpu(server, kind, n, size, variant=None):
        q = dict(server=server, scenario="fanout", kind=kind, clients=n, size=size)
        if server == "polyrelay":
            q["variant"] = variant or HEADLINE
        return res.cpu_per_gb(**q)

    def lat(server, kind, n):
        q = dict(server=server, scenario="latency", kind=kind, clients=n)
        if server == "polyrelay":
            q["variant"] = HEADLINE
        return res.median("p99_us", **q)

    def check(a, op, b, factor):
        if a is None or b is None:
            return None
        return a >= factor * b if op == ">=" else a <= factor * b

    rows = []
    for n in [8, 32]:
        a, b = fan("polyrelay", "ws", n, 4096), fan("node", "ws", n, 4096)
        rows.append((f"WebSocket fan-out, {n} clients, 4096 B: >= 3x Node ws",
                     f"{fmt(a)} vs {fmt(b)} MB/s ({fmt(ratio(a, b), 2)}x)", check(a, ">=", b, 3)))
    for n in [8, 32]:
        a, b = fan("polyrelay", "ws", n, 64), fan("node", "ws", n, 64)
        rows.append((f"WebSocket fan-out, {n} clients, 64 B: >= Node ws",
                     f"{fmt(a, 1)} vs {fmt(b, 1)} MB/s ({fmt(ratio(a, b), 2)}x)", check(a, ">=", b, 1)))
    for n in [8, 32]:
        a, b = fan("polyrelay", "raw", n, 4096), fan("epoll", "raw", n, 4096)
        d = fan("polyrelay", "raw", n, 4096, variant=TUNED)
        rows.append((f"raw fan-out, {n} clients: >= 0.8x epoll",
                     f"{fmt(a)} vs {fmt(b)} MB/s ({fmt(ratio(a, b), 2)}x); -L 65507: {fmt(d)} MB/s "
                     f"({fmt(ratio(d, b), 2)}x)", check(a, ">=", b, 0.8)))
    for n in [2, 32]:
        a, b = lat("polyrelay", "ws", n), lat("node", "ws", n)
        rows.append((f"WebSocket round trip p99, {n} clients: <= 0.5x Node ws",
                     f"{fmt(a, 1)} vs {fmt(b, 1)} us", check(a, "<=", b, 0.5)))
        a, b = lat("polyrelay", "raw", n), lat("epoll", "raw", n)
        rows.append((f"raw round trip p99, {n} clients: <= 1.5x epoll",
                     f"{fmt(a, 1)} vs {fmt(b, 1)} us", check(a, "<=", b, 1.5)))
    for n in [8, 32]:
        a = cpu("polyrelay", "ws", n, 4096)
        others = [cpu(s, "ws", n, 4096) for s in ["node", "python"]]
        others = [o for o in others if o is not None]
        ok = None if a is None or not others else a <= min(others)
        rows.append((f"CPU per delivered GB, WebSocket, {n} clients: lowest of the WebSocket servers",
                     f"{fmt(a, 2)} vs " + ", ".join(fmt(o, 2) for o in others) + " s/GB", ok))
        a, b = cpu("polyrelay", "raw", n, 4096), cpu("epoll", "raw", n, 4096)
        rows.append((f"CPU per delivered GB, raw, {n} clients: <= 2x epoll",
                     f"{fmt(a, 2)} vs {fmt(b, 2)} s/GB", check(a, "<=", b, 2)))
    for n in [8, 32]:
        a, b = fan("polyrelay", "tls", n, 4096), fan("polyrelay", "raw", n, 4096)
        rows.append((f"TLS fan-out, {n} clients: >= 0.5x raw", f"{fmt(a)} vs {fmt(b)} MB/s",
                     check(a, ">=", b, 0.5)))
        a, b = fan("polyrelay", "wss", n, 4096), fan("polyrelay", "ws", n, 4096)
        rows.append((f"WSS fan-out, {n} clients: >= 0.5x WebSocket", f"{fmt(a)} vs {fmt(b)} MB/s",
                     check(a, ">=", b, 0.5)))
    for n in [8, 32]:
        q = dict(server="polyrelay", variant=HEADLINE, scenario="fanout", kind="ws", clients=n,
                 size=1048576)
        runs_1m = res.runs(**q)
        rows.append((f"WebSocket fan-out, {n} clients, 1 MiB messages, default -L: every byte "
                     "delivered", f"{fmt(res.median('delivered_MBps', **q))} MB/s",
                     None if not runs_1m else res.verified(**q) == "ok"))
    q = dict(server="polyrelay", variant="stall5", scenario="fanout", kind="ws", clients=8)
    before, during, after = (res.median(k, **q) for k in ["before_MBps", "during_MBps", "after_MBps"])
    stall_ok = None
    if res.runs(**q):
        stall_ok = (res.verified(**q) == "ok" and before is not None and after is not None
                    and after >= 0.8 * before)
    rows.append(("one stalled receiver (WebSocket, 8 clients): healthy rate recovers after the "
                 "drop (>= 0.8x before)",
                 f"before {fmt(before, 1)}, during {fmt(during, 1)}, after {fmt(after, 1)} MB/s",
                 stall_ok))
    a = res.median("conn_per_s", server="polyrelay", scenario="connect", kind="ws")
    b = res.median("conn_per_s", server="node", scenario="connect", kind="ws")
    rows.append(("connections per second with the WebSocket handshake: >= Node ws",
                 f"{fmt(a)} vs {fmt(b)}/s", check(a, ">=", b, 1)))

    summary = ["## Targets", "", "| target | measured (polyrelay vs peer) | result |",
               "|---|---|---|"]
    for what, value, ok in rows:
        summary.append(f"| {what} | {value} | {verdict(ok)} |")
    summary.append("")
    # The targets come right after the versions, where a reader looks first.
    at = out.index("## Machine limits and the generator's ceiling")
    out[at:at] = summary

    w("## Delivered throughput against client count")
    w("")
    w("![delivered throughput against client count](performance.png)")
    w("")
    findings = os.path.join(os.path.dirname(os.path.abspath(__file__)), "findings.md")
    if os.path.exists(findings):
        w(open(findings).read().rstrip("\n"))
        w("")

    with open(os.path.join(docs, "performance.md"), "w") as f:
        f.write("\n".join(out))
    plot(res, docs)


def plot(res, docs):
    series = [
        ("polyrelay raw (default options)", dict(server="polyrelay", variant=HEADLINE, kind="raw")),
        ("polyrelay ws (default options)", dict(server="polyrelay", variant=HEADLINE, kind="ws")),
        ("polyrelay raw (-L 65507)", dict(server="polyrelay", variant=TUNED, kind="raw")),
        ("polyrelay ws (-L 65507)", dict(server="polyrelay", variant=TUNED, kind="ws")),
        ("epoll raw baseline", dict(server="epoll", kind="raw")),
        ("Node ws", dict(server="node", kind="ws")),
        ("Python websockets", dict(server="python", kind="ws")),
    ]
    data = os.path.join(docs, ".performance.dat")
    blocks = []
    with open(data, "w") as f:
        for title, q in series:
            points = []
            for n in [2, 4, 8, 16, 32]:
                v = res.median("delivered_MBps", scenario="fanout", clients=n, size=4096, **q)
                if v is not None:
                    points.append((n, v / 1000))
            if not points:
                continue
            f.write(f"# {title}\n")
            for n, v in points:
                f.write(f"{n} {v}\n")
            f.write("\n\n")
            blocks.append(title)
    plots = ", ".join(f"'{data}' index {i} with linespoints lw 2 pt 7 title '{t}'"
                      for i, t in enumerate(blocks))
    script = f"""
set terminal pngcairo size 900,560 font 'sans,11'
set output '{os.path.join(docs, "performance.png")}'
set title 'Fan-out: delivered throughput, 4096-byte messages (median of runs)'
set xlabel 'clients (1 sender + receivers)'
set ylabel 'delivered GB/s (all receivers)'
set logscale x 2
set logscale y 10
set xtics (2, 4, 8, 16, 32)
set grid
set key outside right
plot {plots}
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    os.remove(data)


if __name__ == "__main__":
    main()
