#!/usr/bin/python3
"""What one misbehaving receiver costs the healthy ones: attacker patterns against a paced source.

    bench/attackers.py [--relay PATH | --port PORT] [--rate BYTES/S] [--secs S]
                       [--send-timeout S] [--healthy 1|2] [--patterns never-read,stall,...]
                       [--rotate-secs S] [--stall-secs S] [--read-secs S] [--relay-arg ARG]...

Per pattern a fresh relay starts on a free loopback port (--relay, default build-bench/ then
build/; its options: --send-timeout and any --relay-arg), or the tool uses a server that is
already running (--port: the epoll baseline, for instance). Raw clients connect: --healthy
receivers that read everything at once and check every byte, the bad receiver of the
pattern, then a source that offers --rate bytes a second for --secs seconds (a tick every
10 ms; when the server holds it back it does not make up for the lost time later). The
stream is the load generator's: 64-byte records whose eight 8-byte little-endian words hold
the record's number, so a lost, repeated or reordered byte shows at once.

Patterns (the bad receiver):
  never-read  a raw receiver that never reads; every --rotate-secs a new one connects and
              then the old one is closed, so a time-out longer than that never ends it
  stall       reads nothing for --stall-secs, then all it can for --read-secs, repeatedly
  slow-90     reads steadily at 90 % of the source's rate
  ping-flood  a WebSocket client that sends ping frames as fast as the server takes them
              and never reads
The rotation and stall default to 25/30 and 28/30 of --send-timeout (25 s and 28 s at 30):
just short of the time-out, as an attacker who knows it would pick.

Per pattern: the healthy receivers' lowest 1-second rate as a fraction of the offered rate,
the seconds (whole 1-second bins from the source's start) in which a healthy receiver got
less than 90 % of it, whether the server closed the bad receiver's connection and when
(its end of the connection leaving the established state in /proc/net/tcp, or the bad
client seeing the close), and whether every healthy receiver got the whole stream in order.
A pattern passes when every bad connection was dropped, or no healthy receiver was held
below 90 % for more than one second. Prints a Markdown table; exits 1 when a pattern failed.
"""

import argparse
import base64
import itertools
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TICK = 0.01
RECORD = 64
SOURCE_SNDBUF = 16384  # small, so that "sent" means taken by the server (the kernel doubles it)
PATTERNS = ("never-read", "stall", "slow-90", "ping-flood")
HELD_LIMIT = 0.9  # a healthy second below this share of the offered rate counts as held


def stream_bytes(offset, n):
    """Stream bytes [offset, offset + n): record k is the 8-byte word k eight times."""
    first, last = offset // RECORD, (offset + n + RECORD - 1) // RECORD
    words = itertools.chain.from_iterable(itertools.repeat(k, RECORD // 8) for k in range(first, last))
    block = struct.pack(f"<{(last - first) * RECORD // 8}Q", *words)
    at = offset - first * RECORD
    return block[at:at + n]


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

    def seconds(self, t0, count):
        """Bytes counted in each of count whole seconds from t0."""
        return [self.at(t0 + i + 1) - self.at(t0 + i) for i in range(count)]


def connect(port, sndbuf=None):
    s = socket.socket()
    if sndbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)  # before connect()
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def server_end_established(server_port, client_ports):
    """The subset of client_ports whose connection to server_port the server still holds
    established (loopback: both ends are in this machine's /proc/net/tcp)."""
    up = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            parts = line.split()
            local, remote, state = parts[1], parts[2], parts[3]
            if int(local.split(":")[1], 16) == server_port and state == "01":
                port = int(remote.split(":")[1], 16)
                if port in client_ports:
                    up.add(port)
    return up


@dataclass
class BadConnection:
    sock: socket.socket
    port: int  # the client's local port
    opened: float
    closed_by_us: float = None
    dropped: float = None  # when the server was seen closing it


@dataclass
class Result:
    pattern: str
    rate: float  # offered bytes a second
    secs: int  # whole seconds measured
    source_sent: int = 0
    healthy_bins: list = field(default_factory=list)  # per receiver, bytes per second
    healthy_exact: bool = False
    verdict: str = ""
    bad: list = field(default_factory=list)  # BadConnection
    t0: float = 0.0

    @property
    def min_fraction(self):
        return min((min(b) for b in self.healthy_bins if b), default=0) / self.rate

    @property
    def held_seconds(self):
        """Seconds in which the most held-back healthy receiver got under 90 %."""
        return max((sum(1 for x in b if x < HELD_LIMIT * self.rate) for b in self.healthy_bins), default=0)

    @property
    def dropped(self):
        return [c for c in self.bad if c.dropped is not None]

    @property
    def all_dropped(self):
        return bool(self.bad) and len(self.dropped) == len(self.bad)

    @property
    def passed(self):
        return self.healthy_exact and (self.all_dropped or self.held_seconds <= 1)

    def drop_text(self):
        if not self.dropped:
            return f"no (0 of {len(self.bad)})"
        times = ", ".join(f"{c.dropped - c.opened:.1f}" for c in self.dropped[:4])
        more = " ..." if len(self.dropped) > 4 else ""
        return f"{len(self.dropped)} of {len(self.bad)}, after {times}{more} s"


class Run:
    """One pattern against the server on port: the threads and what they counted."""

    def __init__(self, port, pattern, rate, secs, healthy, rotate_secs, stall_secs, read_secs,
                 wait_ready):
        self.port, self.pattern, self.rate = port, pattern, rate
        self.secs, self.healthy_count = secs, healthy
        self.rotate_secs, self.stall_secs, self.read_secs = rotate_secs, stall_secs, read_secs
        self.wait_ready = wait_ready
        self.stop = threading.Event()
        self.source_done = threading.Event()
        self.lock = threading.Lock()
        self.bad = []
        self.problems = []
        self.source_log = Log()
        self.healthy_logs = []

    # -- the bad receivers ---------------------------------------------------------------

    def open_bad(self, sock):
        c = BadConnection(sock, sock.getsockname()[1], time.monotonic())
        with self.lock:
            self.bad.append(c)
        return c

    def close_bad(self, c):
        with self.lock:
            if c.closed_by_us is None:
                c.closed_by_us = time.monotonic()
        c.sock.close()

    def saw_close(self, c):
        with self.lock:
            if c.dropped is None and c.closed_by_us is None:
                c.dropped = time.monotonic()

    def never_read(self, first):
        current = first
        while not self.stop.wait(self.rotate_secs):
            try:
                fresh = self.open_bad(connect(self.port))
            except OSError as e:
                self.problems.append(f"a new bad receiver could not connect: {e}")
                return
            self.close_bad(current)
            current = fresh

    def stall(self, c):
        c.sock.setblocking(False)
        while not self.stop.wait(self.stall_secs):
            until = time.monotonic() + self.read_secs
            while time.monotonic() < until:
                try:
                    if not c.sock.recv(65536):
                        return self.saw_close(c)
                except BlockingIOError:
                    time.sleep(0.001)
                except OSError:
                    return self.saw_close(c)

    def slow(self, c, share=0.9):
        c.sock.setblocking(False)
        t0, read = time.monotonic(), 0
        while not self.stop.wait(TICK):
            allowed = int(self.rate * share * (time.monotonic() - t0)) - read
            while allowed > 0:
                try:
                    chunk = c.sock.recv(min(allowed, 65536))
                except BlockingIOError:
                    break
                except OSError:
                    chunk = b""
                if not chunk:
                    return self.saw_close(c)
                read += len(chunk)
                allowed -= len(chunk)

    def ping_flood(self, c):
        ping = bytes([0x89, 0x80 | 125]) + os.urandom(4) + bytes(125)  # masked, 125 zero bytes
        burst = ping * 64
        c.sock.setblocking(False)
        while not self.stop.is_set():
            try:
                c.sock.send(burst)
            except BlockingIOError:
                self.stop.wait(0.005)
            except OSError:
                return self.saw_close(c)

    # -- the healthy side ----------------------------------------------------------------

    def source(self, sock, t0, t1):
        sent, base = 0, t0
        while not self.stop.is_set():
            now = time.monotonic()
            if now >= t1:
                break
            due = int(self.rate * (now - base)) - sent
            if due > self.rate * 0.05:
                # The server held the source back: the offer goes on from here.
                base = now - (sent + self.rate * 0.05) / self.rate
                due = int(self.rate * 0.05)
            if due > 0:
                try:
                    sock.sendall(stream_bytes(sent, due))
                except OSError as e:
                    self.problems.append(f"source: {e}")
                    break
                sent += due
                self.source_log.add(due)
            time.sleep(max(0.0, TICK - (time.monotonic() - now)))
        self.source_done.set()

    def healthy(self, name, sock, log):
        sock.settimeout(0.2)
        got = 0
        while not self.stop.is_set():
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                continue
            except OSError as e:
                self.problems.append(f"{name}: {e}")
                return
            if not chunk:
                self.problems.append(f"{name}: closed by the server")
                return
            if chunk != stream_bytes(got, len(chunk)):
                self.problems.append(f"{name}: wrong bytes at stream offset {got}")
                return
            got += len(chunk)
            log.add(len(chunk))

    def watch(self):
        """Marks bad connections the server closed while the bad client never noticed."""
        while not self.stop.wait(0.05):
            with self.lock:
                open_ones = {c.port: c for c in self.bad if c.closed_by_us is None and c.dropped is None}
            if not open_ones:
                continue
            up = server_end_established(self.port, set(open_ones))
            for port, c in open_ones.items():
                if port not in up:
                    self.saw_close(c)

    # -- the run -------------------------------------------------------------------------

    def bad_client(self):
        if self.pattern == "ping-flood":
            sock = connect(self.port)
            key = base64.b64encode(os.urandom(16)).decode()
            sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nUpgrade: websocket\r\n"
                          f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n").encode())
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = sock.recv(1)  # one byte at a time: nothing behind the response is read
                if not chunk:
                    raise RuntimeError("no WebSocket upgrade response")
                head += chunk
            if not head.startswith(b"HTTP/1.1 101"):
                raise RuntimeError(f"WebSocket upgrade refused: {head[:40]!r}")
            return sock, "WS"
        return connect(self.port), "RAW"

    def run(self):
        socks, threads = [], []
        try:
            receivers = []
            for i in range(self.healthy_count):
                s = connect(self.port)
                socks.append(s)
                receivers.append(s)
            bad_sock, bad_label = self.bad_client()
            socks.append(bad_sock)
            for s in receivers:
                self.wait_ready(s, "RAW")
            self.wait_ready(bad_sock, bad_label)
            first = self.open_bad(bad_sock)
            src = connect(self.port, sndbuf=SOURCE_SNDBUF)
            socks.append(src)
            act = {"never-read": self.never_read, "stall": self.stall, "slow-90": self.slow,
                   "ping-flood": self.ping_flood}[self.pattern]
            t0 = time.monotonic() + 0.05
            t1 = t0 + self.secs
            for i, s in enumerate(receivers):
                log = Log()
                self.healthy_logs.append(log)
                threads.append(threading.Thread(target=self.healthy, args=(f"healthy {i + 1}", s, log)))
            threads += [threading.Thread(target=act, args=(first,)), threading.Thread(target=self.watch),
                        threading.Thread(target=self.source, args=(src, t0, t1))]
            for t in threads:
                t.start()
            self.source_done.wait(self.secs + 30)
            # The bad receivers go; what is still on its way must then reach the healthy ones.
            with self.lock:
                for c in self.bad:
                    if c.closed_by_us is None:
                        c.closed_by_us = time.monotonic()
            for c in self.bad:
                c.sock.close()
            deadline = time.monotonic() + 5
            while (time.monotonic() < deadline and not self.problems
                   and any(l.total < self.source_log.total for l in self.healthy_logs)):
                time.sleep(0.05)
        finally:
            self.stop.set()
            for t in threads:
                t.join(10)
            for s in socks:
                s.close()
        r = Result(self.pattern, self.rate, int(self.secs), t0=t0)
        r.source_sent = self.source_log.total
        r.healthy_bins = [l.seconds(t0, int(self.secs)) for l in self.healthy_logs]
        short = [i + 1 for i, l in enumerate(self.healthy_logs) if l.total != self.source_log.total]
        r.healthy_exact = not self.problems and not short
        r.verdict = "; ".join(self.problems) or (f"healthy {short} short of {r.source_sent} bytes" if short
                                                 else "every byte in order")
        r.bad = list(self.bad)
        return r


def settle_wait(seconds=1.3):
    """For servers that say nothing: wait out the relay's labelling of silent raw clients
    (two half-second looks), which a server that labels nothing does not need."""
    done = set()

    def wait(sock, label):
        if not done:
            time.sleep(seconds)
            done.add(True)

    return wait


def run_pattern(port, pattern, rate=2e6, secs=60.0, healthy=2, rotate_secs=25.0, stall_secs=28.0,
                read_secs=0.1, wait_ready=None):
    """Runs one pattern against the server on port; returns its Result. wait_ready(sock,
    label) returns once the server relays to that client (default: a fixed wait)."""
    return Run(port, pattern, rate, secs, healthy, rotate_secs, stall_secs, read_secs,
               wait_ready or settle_wait()).run()


# -- the command line: a relay per pattern, or a running server ---------------------------


class RelayProcess:
    """The relay with its output gathered by a thread."""

    def __init__(self, binary, args):
        self.port = free_port()
        self.dir = tempfile.TemporaryDirectory(prefix="attackers-")
        self.proc = subprocess.Popen([binary, "-p", str(self.port), *args], cwd=self.dir.name,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.out = bytearray()
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.wait_for(lambda out: b":: waiting for client connection..." in out, 10):
            raise RuntimeError("the relay did not start:\n" + self.text())

    def _read(self):
        while chunk := os.read(self.proc.stdout.fileno(), 65536):
            with self.lock:
                self.out += chunk

    def text(self):
        with self.lock:
            return self.out.decode(errors="replace")

    def wait_for(self, predicate, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self.proc.poll() is None:
            with self.lock:
                if predicate(bytes(self.out)):
                    return True
            time.sleep(0.01)
        return False

    def wait_ready(self, sock, label):
        """Until the relay prints the client's connection line with its label (3 s at most:
        a relay that prints another line is given the labelling time instead)."""
        line = re.compile(rb"127\.0\.0\.1:%d .*  %s\r?\n" % (sock.getsockname()[1], label.encode()))
        self.wait_for(lambda out: line.search(out), 3)

    def error_lines(self):
        return [l.strip() for l in self.text().split("\n") if l.lstrip("\r").startswith("!! ")]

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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    default_bin = ROOT / "build-bench" / "polyrelay"
    if not default_bin.exists():
        default_bin = ROOT / "build" / "polyrelay"
    ap.add_argument("--relay", default=str(default_bin), help="relay binary, started per pattern")
    ap.add_argument("--port", type=int, help="use the server already listening here instead")
    ap.add_argument("--rate", type=float, default=2e6, help="bytes a second the source offers")
    ap.add_argument("--secs", type=float, default=60.0, help="seconds the source sends, per pattern")
    ap.add_argument("--send-timeout", type=float, default=30.0, help="the relay's --send-timeout")
    ap.add_argument("--relay-arg", action="append", default=[], help="another relay option (repeatable)")
    ap.add_argument("--healthy", type=int, default=2, choices=(1, 2))
    ap.add_argument("--patterns", default=",".join(PATTERNS))
    ap.add_argument("--rotate-secs", type=float, help="never-read: default 25/30 of --send-timeout")
    ap.add_argument("--stall-secs", type=float, help="stall: default 28/30 of --send-timeout")
    ap.add_argument("--read-secs", type=float, default=0.1, help="stall: reading time between stalls")
    a = ap.parse_args()
    rotate = a.rotate_secs or a.send_timeout * 25 / 30
    stall = a.stall_secs or a.send_timeout * 28 / 30
    relay_args = ["--send-timeout", f"{a.send_timeout:g}", *a.relay_arg]

    server = f"server on :{a.port}" if a.port else f"relay {a.relay} {' '.join(relay_args)}"
    print(f"{server}; source {a.rate / 1e6:g} MB/s for {a.secs:g} s, {a.healthy} healthy raw "
          f"receiver(s); rotation {rotate:g} s, stall {stall:g} s then {a.read_secs:g} s of reading; "
          f"load average {' '.join(Path('/proc/loadavg').read_text().split()[:3])}", flush=True)
    print()
    print("| pattern | healthy lowest 1 s / source | seconds below 90 % | bad receiver dropped "
          "| source MB/s | healthy receivers | relay's !! lines | result |")
    print("|---|---|---|---|---|---|---|---|", flush=True)
    failures = 0
    for pattern in a.patterns.split(","):
        relay = None if a.port else RelayProcess(str(Path(a.relay).resolve()), relay_args)
        try:
            r = run_pattern(a.port or relay.port, pattern.strip(), a.rate, a.secs, a.healthy, rotate,
                            stall, a.read_secs, None if relay is None else relay.wait_ready)
            errors = "-" if relay is None else str(len(relay.error_lines()))
        except (OSError, RuntimeError) as e:
            failures += 1
            print(f"| {pattern} | could not run: {e} | | | | | | **FAIL** |", flush=True)
            continue
        finally:
            rc = relay.stop() if relay else 0
        failures += not r.passed or rc != 0
        print(f"| {pattern} | {r.min_fraction:.2f} | {r.held_seconds} of {r.secs} "
              f"({r.held_seconds / max(1, r.secs):.0%}) | {r.drop_text()} | "
              f"{r.source_sent / r.secs / 1e6:.2f} | {r.verdict} | {errors} | "
              f"{'pass' if r.passed else '**FAIL**'}{'' if rc == 0 else f' (relay exit {rc})'} |", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
