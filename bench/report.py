#!/usr/bin/env python3
"""bench/report.py - turns the result lines of bench/run.sh into docs/performance.md and
docs/performance.png.

    report.py RESULTS VERSIONS DOCS_DIR [ROOMS_RESULTS [ATTACKERS_MD]]

ROOMS_RESULTS are bench/rooms.sh's result lines, ATTACKERS_MD the table bench/attackers.py
printed; both are judged in the targets table and shown in their own sections.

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


def times(r):
    return "-" if r is None else f"{r:,.2f}x"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def verdict(ok):
    if ok is None:
        return "not measured"
    return "met" if ok else "**MISSED**"


ROOM_PER_CLIENT_LIMIT_B = 10 * 1024
ROOM_GROWTH_SHARE = 0.01  # growth over the run under 1 % of the connected RSS counts as none


def room_targets(rooms):
    """Targets for the large rooms (bench/rooms.sh lines): order, rate against the epoll
    baseline at the same size, memory per client and growth."""
    rows = []
    for r in rooms:
        if r.get("server") != "polyrelay":
            continue
        n, kind = r.get("clients"), r.get("kind")
        label = f"room of {int(n):,} ({'WebSocket' if kind == 'ws' else kind})"
        base = next((e for e in rooms if e.get("server") == "epoll" and e.get("clients") == n), {})
        rows.append((f"{label}: every byte in order", r.get("verified", "no result"), None, None,
                     r.get("verified") == "ok"))
        # A rate reached by dropping receivers is not a delivered rate.
        whole = r.get("verified") == "ok"
        a, b = num(r, "delivered_MBps"), num(base, "delivered_MBps")
        rows.append((f"{label}: delivered >= 0.8x epoll raw",
                     f"{fmt(a, 1)} vs {fmt(b, 1)} MB/s" + ("" if whole else
                                                         " (not every receiver got the stream)"),
                     ratio(a, b), None, check(a, ">=", b, 0.8) and whole))
        per = num(r, "rss_per_client_B")
        rows.append((f"{label}: RSS per client <= 10 KiB beyond the arena", f"{fmt(per)} B",
                     ratio(per, ROOM_PER_CLIENT_LIMIT_B), None,
                     check(per, "<=", ROOM_PER_CLIENT_LIMIT_B, 1)))
        growth, connected = num(r, "rss_growth_kib"), num(r, "rss_connected_kib")
        limit = None if connected is None else ROOM_GROWTH_SHARE * connected
        # Samples taken after receivers were dropped say nothing about growth.
        rows.append((f"{label}: no RSS growth while sending (< 1 % of the connected RSS)",
                     f"{fmt(growth)} KiB of {fmt(connected)} KiB" + ("" if whole else
                                                                    ", stream not whole"),
                     None, None, check(growth, "<=", limit, 1) if whole else None))
    return rows


def attacker_rows(path):
    """The pattern rows of bench/attackers.py's table, as lists of cells."""
    if not path:
        return []
    rows = []
    for line in open(path):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("|") and cells[0] not in ("pattern", "---") and len(cells) >= 8:
            rows.append(cells)
    return rows


def attacker_targets(path):
    """Healthy receivers keep >= 90 % of the offered rate: at most one 1-second bin below it,
    and the whole stream in order."""
    rows = []
    for cells in attacker_rows(path):
        pattern, lowest, held, healthy = cells[0], cells[1], cells[2], cells[5]
        try:
            held_secs = int(held.split()[0])
            ok = held_secs <= 1 and healthy.startswith("every byte")
            low = float(lowest)
        except ValueError:
            ok, low = False, None
        rows.append((f"attacker {pattern}, 2 MB/s source: healthy receivers keep >= 90 %",
                     f"lowest 1 s {lowest} of the source, {held} s below 90 %; {healthy}",
                     low, None, ok))
    return rows


def check(a, op, b, factor):
    if a is None or b is None:
        return None
    return a >= factor * b if op == ">=" else a <= factor * b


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
    rooms = load(sys.argv[4]) if len(sys.argv) > 4 and os.path.exists(sys.argv[4]) else []
    attackers = sys.argv[5] if len(sys.argv) > 5 and os.path.exists(sys.argv[5]) else None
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
    for kind, size in [("raw", 4096), ("raw", 64), ("tls", 4096), ("ws", 4096), ("ws", 64),
                       ("wss", 4096)]:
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
                rel = "" if variant == HEADLINE else times(ratio(ours, got))
                rel_tuned = "" if variant == TUNED else times(ratio(tuned, got))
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

    if rooms:
        w("## Large rooms")
        w("")
        room_secs = sorted({r.get("secs", "?") for r in rooms})
        w(f"From `bench/rooms.sh` ({', '.join(room_secs)} s per run, the sender "
          "offering as fast as the server takes them): one sender of 64-byte messages, every "
          "other client receives and checks every byte. polyrelay runs with its default "
          "options plus `-c N` above 1024 clients; the epoll baseline (raw) at the same size. "
          "Per client is the server's RSS after everyone connected minus before, over N; "
          "growth is the last sample while sending over the one after connecting. Kernel "
          "socket buffers are not in RSS.")
        w("")
        w("| server | kind | clients | connect s | delivered MB/s | / epoll raw | min receiver MB/s "
          "| RSS before / connected MiB | per client B | growth KiB | max MiB | load | verified |")
        w("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        for r in rooms:
            base = next((e for e in rooms if e.get("server") == "epoll"
                         and e.get("clients") == r.get("clients")), {})
            rel = "" if r.get("server") == "epoll" else \
                fmt(ratio(num(r, "delivered_MBps"), num(base, "delivered_MBps")), 2) + "x"
            mib = 1 / 1024
            w(f"| {r.get('server')} | {r.get('kind')} | {r.get('clients')} | "
              f"{fmt(num(r, 'connect_s'), 2)} | {fmt(num(r, 'delivered_MBps'), 1)} | {rel} | "
              f"{fmt(num(r, 'min_rx_MBps'), 3)} | {fmt(num(r, 'rss_before_kib'), 1, mib)} / "
              f"{fmt(num(r, 'rss_connected_kib'), 1, mib)} | {fmt(num(r, 'rss_per_client_B'))} | "
              f"{fmt(num(r, 'rss_growth_kib'))} | {fmt(num(r, 'rss_max_kib'), 1, mib)} | "
              f"{r.get('load1', '-')} | {r.get('verified', '-')} |")
        w("")
        w("RSS samples while sending (KiB):")
        w("")
        for r in rooms:
            if "rss_series_kib" in r:
                w(f"- {r['server']} {r.get('kind')} {r.get('clients')}: "
                  f"{r['rss_series_kib'].replace(',', ', ')}")
        w("")
    if attackers:
        w("## One bad receiver against a paced source")
        w("")
        w("From `bench/attackers.py`: per pattern a fresh relay at its default options except "
          "`--send-timeout`, healthy raw receivers that check every byte, a source offering "
          "2 MB/s. Its header line and table as printed:")
        w("")
        for line in open(attackers):
            w(line.rstrip("\n"))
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

    # (target, measured, ratio, -L 65507 ratio, met): polyrelay at its default options is
    # judged; the epoll baseline ran interleaved with it, run by run.
    rows = []
    for size in [4096, 64]:
        for kind, label in [("raw", "raw"), ("ws", "WebSocket")]:
            for n in [2, 8, 32]:
                a, b = fan("polyrelay", kind, n, size), fan("epoll", "raw", n, size)
                d = fan("polyrelay", kind, n, size, variant=TUNED)
                q = dict(server="polyrelay", variant=HEADLINE, scenario="fanout", kind=kind,
                         clients=n, size=size)
                whole = sum(r.get("verified") == "ok" for r in res.runs(**q))
                rows.append((f"{label} fan-out, {n} clients, {size} B: >= 0.9x epoll raw",
                             f"{fmt(a, 1)} vs {fmt(b, 1)} MB/s; whole stream in "
                             f"{whole}/{len(res.runs(**q))} runs", ratio(a, b), ratio(d, b),
                             check(a, ">=", b, 0.9) and whole == len(res.runs(**q))))
    for n in [2, 32]:
        for kind, label in [("raw", "raw"), ("ws", "WebSocket")]:
            a, b = lat("polyrelay", kind, n), lat("epoll", "raw", n)
            rows.append((f"{label} round trip p99, {n} clients: <= epoll raw",
                         f"{fmt(a, 1)} vs {fmt(b, 1)} us", ratio(a, b), None, check(a, "<=", b, 1)))
    base_conn = res.median("conn_per_s", server="epoll", scenario="connect", kind="raw")
    for kind, label in [("raw", "raw"), ("ws", "WebSocket")]:
        a = res.median("conn_per_s", server="polyrelay", variant=HEADLINE, scenario="connect",
                       kind=kind)
        rows.append((f"{label} connections per second: >= 0.8x epoll raw",
                     f"{fmt(a)} vs {fmt(base_conn)}/s", ratio(a, base_conn), None,
                     check(a, ">=", base_conn, 0.8)))
    for n in [8, 32]:
        for kind, plain, label in [("tls", "raw", "TLS"), ("wss", "ws", "WSS")]:
            a, b = fan("polyrelay", kind, n, 4096), fan("polyrelay", plain, n, 4096)
            q = dict(server="polyrelay", variant=HEADLINE, scenario="fanout", kind=kind,
                     clients=n, size=4096)
            whole = sum(r.get("verified") == "ok" for r in res.runs(**q))
            rows.append((f"{label} fan-out, {n} clients: >= 0.5x {plain}",
                         f"{fmt(a)} vs {fmt(b)} MB/s; whole stream in {whole}/"
                         f"{len(res.runs(**q))} runs", ratio(a, b), None,
                         check(a, ">=", b, 0.5)))
    rows += room_targets(rooms)
    rows += attacker_targets(attackers)

    summary = ["## Targets", "",
               "Judged at polyrelay's default options; the -L 65507 column is the tuned second "
               "column where it was measured. Ratios are polyrelay over the target's reference.",
               "", "| target | measured | ratio | -L 65507 | result |", "|---|---|---|---|---|"]
    for what, value, rel, rel_tuned, ok in rows:
        summary.append(f"| {what} | {value} | {'-' if rel is None else fmt(rel, 2) + 'x'} | "
                       f"{'-' if rel_tuned is None else fmt(rel_tuned, 2) + 'x'} | {verdict(ok)} |")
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
