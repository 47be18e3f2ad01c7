#!/usr/bin/python3
"""How slowly a receiver may read before the relay drops it, and what that costs the others.

    bench/slow_reader.py [--relay PATH] [--rate BYTES/S] [--secs S] [--send-timeout S]
                         [--cases 100,99,95,50,trickle] [--repeat N]

For each case a fresh relay starts on a free loopback port with the default packet length
and queue and the given --send-timeout. Three raw clients connect: a healthy receiver that
reads everything at once and checks every byte in order, a paced receiver, and a source
that offers --rate bytes a second (a tick every 10 ms, never catching up more than 50 ms
it lost while the relay was not taking its bytes). The paced receiver reads steadily at the
case's percentage of the offered rate (at most that many bytes since the start, checked
every 10 ms); "trickle" reads 6,000 bytes every 10 s. The source sends for --secs seconds.

The drop time comes from the relay's own "receiver too slow" line, timestamped as it is
printed. Rates are MB/s (10^6 bytes); "before" is from the start to the drop (or to the
end when there is none), "after" from the drop to the end. The lowest 1 s of the healthy
receiver shows how far the room slowed down while it waited for the paced receiver.
Prints a Markdown table; every case takes --secs plus a few seconds.
"""

import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
WAITING_LINE = b":: waiting for client connection..."
LABELLED_RAW = re.compile(rb"so -?\d+  RAW\n")
DROP_LINE = re.compile(rb"!! server_(\d\d)  receiver too slow")
TICK = 0.01
SOURCE_SNDBUF = 16384  # the kernel doubles it
PATTERN_PERIOD = 251
PATTERN = bytes(i % PATTERN_PERIOD for i in range(PATTERN_PERIOD * 600))  # > 64 KiB + a period


class RelayProcess:
    """The relay with its output read by a thread that timestamps each line."""

    def __init__(self, binary, port, args):
        self.dir = tempfile.TemporaryDirectory(prefix="slow-reader-")
        self.proc = subprocess.Popen([binary, "-p", str(port), *args], cwd=self.dir.name,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.out = bytearray()
        self.lines = []  # (monotonic time, line)
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        pending = b""
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return
            now = time.monotonic()
            with self.lock:
                self.out += chunk
                pending += chunk
                *done, pending = pending.split(b"\n")
                self.lines += [(now, l + b"\n") for l in done]

    def wait_for(self, predicate, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            with self.lock:
                if predicate(bytes(self.out)):
                    return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.01)
        return False

    def drop_time(self):
        with self.lock:
            for at, line in self.lines:
                if DROP_LINE.search(line):
                    return at
        return None

    def error_lines(self):
        with self.lock:
            return [l.decode(errors="replace").strip() for _, l in self.lines
                    if l.lstrip(b"\r").startswith(b"!! ") or b"^ERROR:" in l]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.reader.join(2)
        self.dir.cleanup()
        return self.proc.returncode


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect(port, sndbuf=None):
    s = socket.socket()
    if sndbuf:
        # Before connect(): a small send buffer makes "sent" mean "taken by the relay"
        # rather than "parked in this side's kernel".
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class Log:
    """Cumulative byte counts over time, for rates over any span."""

    def __init__(self):
        self.points = [(time.monotonic(), 0)]
        self.total = 0

    def add(self, n):
        self.total += n
        self.points.append((time.monotonic(), self.total))

    def at(self, t):
        """Bytes counted by time t (the last point not after t)."""
        lo, hi = 0, len(self.points) - 1
        if t < self.points[0][0]:
            return 0
        while lo < hi:
            mid = (lo + hi + 1) // 2
            if self.points[mid][0] <= t:
                lo = mid
            else:
                hi = mid - 1
        return self.points[lo][1]

    def rate(self, t0, t1):
        return (self.at(t1) - self.at(t0)) / (t1 - t0) if t1 > t0 else 0.0

    def lowest(self, t0, t1, span=1.0):
        """The lowest rate over span seconds within [t0, t1], in steps of a tenth of span."""
        best = None
        t = t0
        while t + span <= t1:
            r = self.rate(t, t + span)
            best = r if best is None else min(best, r)
            t += span / 10
        return best


def source(sock, rate, t0, t1, log, stop):
    """Offers rate bytes a second from t0 to t1, a tick every 10 ms."""
    sent = 0
    base = t0
    while not stop.is_set():
        now = time.monotonic()
        if now >= t1:
            return
        due = int(rate * (now - base)) - sent
        if due > rate * 0.05:
            # The relay held the source back: the offer goes on from here, it does not
            # make up for the lost time at once.
            base = now - (sent + rate * 0.05) / rate
            due = int(rate * 0.05)
        while due > 0:
            n = min(due, 65536)
            at = sent % PATTERN_PERIOD
            try:
                sock.sendall(PATTERN[at : at + n])
            except OSError:
                return
            sent += n
            due -= n
            log.add(n)
        time.sleep(max(0.0, TICK - (time.monotonic() - now)))


def healthy(sock, log, stop, verdict):
    """Reads everything and checks that it is the source's stream in order."""
    got = 0
    sock.settimeout(0.2)
    while not stop.is_set():
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except OSError as e:
            verdict.append(f"error {e}")
            return
        if not chunk:
            verdict.append("closed by the relay")
            return
        at = got % PATTERN_PERIOD
        if chunk != PATTERN[at : at + len(chunk)]:
            verdict.append(f"wrong bytes at offset {got}")
            return
        got += len(chunk)
        log.add(len(chunk))


def paced(sock, rate, tick, t0, log, stop, ended):
    """Reads at most rate bytes a second since t0, looking every tick seconds."""
    sock.setblocking(False)
    read = 0
    while not stop.is_set():
        allowed = int(rate * (time.monotonic() - t0 + tick)) - read
        while allowed > 0:
            try:
                chunk = sock.recv(min(allowed, 65536))
            except BlockingIOError:
                break
            except OSError:
                chunk = b""
            if not chunk:
                ended.append(time.monotonic())
                return
            read += len(chunk)
            allowed -= len(chunk)
            log.add(len(chunk))
        stop.wait(tick)


def run_case(binary, name, rate, secs, send_timeout):
    if name == "trickle":
        read_rate, tick = 6000 / 10.0, 10.0
    else:
        read_rate, tick = rate * float(name) / 100.0, TICK
    port = free_port()
    relay = RelayProcess(binary, port, ["--send-timeout", str(send_timeout)])
    socks = []
    stop = threading.Event()
    try:
        if not relay.wait_for(lambda out: WAITING_LINE in out, 10):
            raise RuntimeError("the relay did not start:\n" + relay.out.decode(errors="replace"))
        good = connect(port)
        slow = connect(port)
        socks += [good, slow]
        if not relay.wait_for(lambda out: len(LABELLED_RAW.findall(out)) >= 2, 10):
            raise RuntimeError("receivers not labelled:\n" + relay.out.decode(errors="replace"))
        src = connect(port, sndbuf=SOURCE_SNDBUF)
        socks.append(src)
        logs = {"source": Log(), "healthy": Log(), "paced": Log()}
        verdict, ended = [], []
        t0 = time.monotonic() + 0.05
        t1 = t0 + secs
        threads = [
            threading.Thread(target=healthy, args=(good, logs["healthy"], stop, verdict)),
            threading.Thread(target=paced, args=(slow, read_rate, tick, t0, logs["paced"], stop, ended)),
            threading.Thread(target=source, args=(src, rate, t0, t1, logs["source"], stop)),
        ]
        for t in threads:
            t.start()
        threads[2].join(secs + 5)
        # What is still on its way reaches the healthy receiver at the paced receiver's
        # pace until that one is dropped: wait for it, within the send time-out and more.
        drain_until = time.monotonic() + send_timeout + 5
        while logs["healthy"].total < logs["source"].total and time.monotonic() < drain_until and not verdict:
            time.sleep(0.05)
        stop.set()
        for t in threads:
            t.join(15)
        drop = relay.drop_time()
        split = drop if drop is not None else t1
        h, s, p = logs["healthy"], logs["source"], logs["paced"]
        row = {
            "case": name,
            "paced": read_rate,
            "paced_got": p.rate(t0, split),
            "dropped": None if drop is None else drop - t0,
            "eof": ended[0] - t0 if ended else None,
            "source_before": s.rate(t0, split),
            "source_after": s.rate(split, t1) if drop is not None else None,
            "healthy_before": h.rate(t0, split),
            "healthy_after": h.rate(split, t1) if drop is not None else None,
            "healthy_lowest": h.lowest(t0, t1),
            "healthy_exact": not verdict and h.total == s.total,
            "verdict": verdict[0] if verdict else f"{h.total} of {s.total} bytes",
            "errors": [l for l in relay.error_lines() if not DROP_LINE.search(l.encode())],
        }
    finally:
        stop.set()
        for so in socks:
            so.close()
        rc = relay.stop()
    row["rc"] = rc
    return row


def mb(v):
    return "-" if v is None else f"{v / 1e6:.2f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    default_bin = ROOT / "build-bench" / "polyrelay"
    if not default_bin.exists():
        default_bin = ROOT / "build" / "polyrelay"
    ap.add_argument("--relay", default=str(default_bin), type=lambda p: str(Path(p).resolve()))
    ap.add_argument("--rate", type=float, default=2e6, help="bytes a second the source offers")
    ap.add_argument("--secs", type=float, default=30.0, help="seconds the source sends, per case")
    ap.add_argument("--send-timeout", type=int, default=5)
    ap.add_argument("--cases", default="100,99,95,50,trickle",
                    help="paced receiver's rates in percent of --rate, or trickle")
    ap.add_argument("--repeat", type=int, default=1, help="runs of each case (one row each)")
    a = ap.parse_args()

    rmem = Path("/proc/sys/net/ipv4/tcp_rmem").read_text().split()
    load = " ".join(Path("/proc/loadavg").read_text().split()[:3])
    print(f"relay {a.relay}, --send-timeout {a.send_timeout}, default -L and --queue; source offers "
          f"{a.rate / 1e6:g} MB/s for {a.secs:g} s; receivers' kernel tcp_rmem {' '.join(rmem)}; "
          f"load average {load}", flush=True)
    print()
    print("| paced receiver reads | it got MB/s | dropped after s | source MB/s before / after "
          "| healthy MB/s before / after | healthy lowest 1 s MB/s | healthy receiver |")
    print("|---|---|---|---|---|---|---|", flush=True)
    failures = 0
    for name in [c for c in a.cases.split(",") for _ in range(a.repeat)]:
        r = run_case(a.relay, name.strip(), a.rate, a.secs, a.send_timeout)
        what = "6,000 B every 10 s" if r["case"] == "trickle" else f"{r['case']} % ({mb(r['paced'])} MB/s)"
        dropped = "not dropped" if r["dropped"] is None else f"{r['dropped']:.1f}"
        exact = "every byte in order" if r["healthy_exact"] else f"**{r['verdict']}**"
        print(f"| {what} | {mb(r['paced_got'])} | {dropped} | {mb(r['source_before'])} / "
              f"{mb(r['source_after'])} | {mb(r['healthy_before'])} / {mb(r['healthy_after'])} | "
              f"{mb(r['healthy_lowest'])} | {exact} |", flush=True)
        if not r["healthy_exact"] or r["errors"] or r["rc"] != 0:
            failures += 1
            print(f"!! case {r['case']}: exit code {r['rc']}, other error lines {r['errors']}",
                  file=sys.stderr)
    print()
    print(f"load average at the end {' '.join(Path('/proc/loadavg').read_text().split()[:3])}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
