"""Capacity and per-address limits of the event-loop engine.

- `-c N` clients are all served at once, raw and WebSocket alike: a message from one
  reaches every other. The next client is not given a slot: a WebSocket upgrade gets 503
  with Retry-After at once, a plain HTTP request is still answered, a raw client is
  closed, and the console says so on at most one `!! full:` line a second, with a count.
- `--max-per-ip` counts an IPv4-mapped IPv6 peer as its IPv4 address and keeps
  127.0.0.1, 127.0.0.2, 127.0.0.3 and ::1 apart; its refusal lines are rate-limited too.

The test process holds a descriptor per client: it raises its own soft limit to the hard
one, and the relay, its child, starts with that limit.
"""

import math
import os
import re
import resource
import selectors
import socket
import time

import pytest

from conftest import TIME_SCALE, scaled
from relay_clients import ws13_frame, ws13_request

SOAK = os.environ.get("POLYRELAY_SOAK") == "1"

# "refused ADDR", "refused ADDR and K more in the last second", or, once a second is over
# with refusals held back, "refused K more in the last second".
FULL_LINE = re.compile(r"^!! full: (\d+) of (\d+) clients connected; refused (?:(\S+)(?: and (\d+) more)?|(\d+) more)"
                       r"(?: in the last second)?$", re.M)
HELD_LINE = re.compile(r"^!! (\d+) more refusals in the last second, not shown one by one$", re.M)
PER_IP_LINE = re.compile(r"^!! SYN from (\S+)  :: server_\d\d+\.refused  so -?\d+  ANY: 2 connections from this "
                         r"address already \(--max-per-ip\)(?:  \(and (\d+) more refusals in the last second\))?$",
                         re.M)
WORKING = re.compile(r"\.working  active \d+/\d+  so -?\d+  (?:RAW|WS)\n")


@pytest.fixture(autouse=True)
def descriptors_for_a_crowd():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    yield hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


class Crowd:
    """Many plain sockets, raw or WebSocket after a hand-written handshake, read together
    through one selector."""

    def __init__(self, port):
        self.port = port
        self.raw = []
        self.ws = []

    def open_raw(self, n):
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=scaled(10))
            self.raw.append(s)

    def open_ws(self, n):
        for i in range(n):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=scaled(10))
            self.ws.append(s)
            s.sendall(ws13_request(self.port, "dGhlIHNhbXBsZSBub25jZQ=="))
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(4096)
                assert chunk, f"WebSocket client {i} closed during its handshake: {head!r}"
                head += chunk
            assert head.startswith(b"HTTP/1.1 101 "), head
            assert head.endswith(b"\r\n\r\n"), f"bytes after the 101: {head!r}"

    def everyone(self):
        return self.raw + self.ws

    def broadcast(self, sender, payload, timeout):
        """Sends payload from sender (raw bytes, or a masked text frame from a WebSocket
        client); returns the receivers that did not get exactly it, framed for their kind."""
        sender.sendall(ws13_frame(payload) if sender in self.ws else payload)
        framed = bytes([0x81, len(payload)]) + payload
        want = {s: (framed if s in self.ws else payload) for s in self.everyone() if s is not sender}
        got = gather(want, timeout)
        return [s for s in want if got[s] != want[s]]

    def close(self):
        for s in self.everyone():
            s.close()
        self.raw, self.ws = [], []


def gather(want, timeout):
    """Reads from each socket of want until it holds as many bytes as want[socket] (or
    closes, or the time is up); returns what each received."""
    sel = selectors.DefaultSelector()
    got = {}
    for s in want:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        got[s] = b""
    pending = set(want)
    deadline = time.monotonic() + timeout
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(max(deadline - time.monotonic(), 0.001)):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except ConnectionError:
                chunk = b""
            got[s] += chunk
            if not chunk or len(got[s]) >= len(want[s]):
                pending.discard(s)
                sel.unregister(s)
    sel.close()
    for s in want:
        s.setblocking(True)
    return got


def wait_working(relay, count, timeout):
    deadline = time.monotonic() + timeout
    while True:
        seen = len(WORKING.findall(relay.stdout()))
        if seen >= count:
            return seen
        if time.monotonic() > deadline:
            pytest.fail(f"{seen} of {count} clients labelled within {timeout}s")
        time.sleep(0.2)


# -- the one client too many -------------------------------------------------------------


def request(port, data, timeout):
    """(response bytes up to the relay's close, seconds until the close); b"" when the relay
    closed without a word."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    start = time.monotonic()
    if data:
        s.sendall(data)
    response = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            response += chunk
    except ConnectionError:
        pass
    finally:
        s.close()
    return response, time.monotonic() - start


UPGRADE = ws13_request(0, "dGhlIHNhbXBsZSBub25jZQ==")
HEALTHZ = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

# (name, bytes the client sends, what the relay answers, how soon it closes, refused)
OVERFLOW_CASES = [
    ("websocket upgrade", UPGRADE, rb"HTTP/1\.1 503 .*\r\nRetry-After: \d+\r\n", 1.0, True),
    ("healthz", HEALTHZ, rb"HTTP/1\.1 200 ", 1.0, False),
    ("raw that speaks", b"hello, is there room?", rb"^$", 1.0, True),
    # Silent: it might still send a request, so it gets a moment before it is closed.
    ("raw that stays silent", b"", rb"^$", 3.5, True),
]


def check_overflow(relay):
    """Runs every case against a full relay; returns how many were refused."""
    refused = 0
    for name, data, answer, within, is_refusal in OVERFLOW_CASES:
        response, seconds = request(relay.port, data, scaled(10))
        assert re.search(answer, response, re.S), f"{name}: {response[:300]!r}"
        assert seconds < within * TIME_SCALE, f"{name}: closed after {seconds:.2f}s"
        refused += is_refusal
    # A burst well within a second: all of it on the line already printed, or held.
    for _ in range(20):
        response, _ = request(relay.port, b"x", scaled(10))
        assert response == b""
    refused += 20
    return refused


def check_full_lines(relay, capacity, refused):
    """One more refusal after a quiet second prints a line that accounts for every held
    one: every refusal is on a line or in a count, and there is at most a line a second."""
    time.sleep(1.1)
    first_printed = relay.stdout().count("!! full:")
    assert request(relay.port, b"x", scaled(10))[0] == b""
    refused += 1
    deadline = time.monotonic() + scaled(3.0)
    while relay.stdout().count("!! full:") == first_printed and time.monotonic() < deadline:
        time.sleep(0.05)
    lines = FULL_LINE.findall(relay.stdout())
    for active, limit, peer, _, _ in lines:
        assert (int(active), int(limit)) == (capacity, capacity), lines
        assert peer == "" or re.fullmatch(r"127\.0\.0\.1:\d+", peer), lines
    assert sum((1 + int(more or 0)) if peer else int(held) for _, _, peer, more, held in lines) == refused, lines
    assert len(lines) <= scaled(6), lines  # 26 refusals over some 5 seconds: at most a line a second


CROWDS = [
    pytest.param(1000, 0, id="1000-raw"),
    pytest.param(700, 300, id="700-raw-300-websocket"),
    pytest.param(10000, 0, id="10000-raw", marks=[pytest.mark.soak,
                                                  pytest.mark.skipif(not SOAK, reason="POLYRELAY_SOAK=1 runs it")]),
]


@pytest.mark.parametrize("raw_count, ws_count", CROWDS)
def test_every_client_up_to_the_limit_is_served_and_the_next_is_turned_away(relay_factory, raw_count, ws_count):
    capacity = raw_count + ws_count
    relay = relay_factory(args=["-c", capacity])
    relay.expect_error(FULL_LINE.pattern)
    crowd = Crowd(relay.port)
    try:
        crowd.open_ws(ws_count)
        crowd.open_raw(raw_count)
        wait_working(relay, capacity, (10 + capacity / 100) * TIME_SCALE)
        spread = (5 + capacity / 500) * TIME_SCALE
        missed = crowd.broadcast(crowd.raw[0], b"from a raw client to all the others", spread)
        assert not missed, f"{len(missed)} of {capacity - 1} receivers missed a raw message"
        if ws_count:
            missed = crowd.broadcast(crowd.ws[0], b"from a websocket client to all the others", spread)
            assert not missed, f"{len(missed)} of {capacity - 1} receivers missed a WebSocket message"

        refused = check_overflow(relay)
        check_full_lines(relay, capacity, refused)
        healthz_lines = re.findall(r"^:: SYN from 127\.0\.0\.1:\d+  :: server_--\.http  .*GET /healthz 200$",
                                   relay.stdout(), re.M)
        assert len(healthz_lines) == 1, relay.stdout()[-2000:]

        # The turned-away clients took no slot: everyone is still served, and a slot freed
        # by one that leaves goes to the next.
        missed = crowd.broadcast(crowd.raw[-1], b"still all here", spread)
        assert not missed, f"{len(missed)} receivers missed a message after the overflow"
        leaving = crowd.raw.pop(1)
        leaving.close()
        relay.wait_output(re.compile(r"server_\d+\.fin  active %d/%d" % (capacity - 1, capacity)), scaled(5.0))
        crowd.open_raw(1)
        wait_working(relay, capacity + 1, scaled(5.0))
        missed = crowd.broadcast(crowd.raw[-1], b"the newcomer took the free slot", spread)
        assert not missed, f"{len(missed)} receivers missed the newcomer's message"
    finally:
        crowd.close()


# -- --max-per-ip ------------------------------------------------------------------------


def connect_from(port, source, target):
    family = socket.AF_INET6 if ":" in target else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(scaled(5.0))
    if source:
        s.bind((source, 0))
    s.connect((target, port))
    return s


def closed_at_once(s, seconds):
    """True when the relay closes s within seconds; False when s stays open."""
    s.settimeout(seconds)
    try:
        return s.recv(100) == b""
    except socket.timeout:
        return False
    except ConnectionError:
        return True
    finally:
        s.settimeout(scaled(5.0))


# In order, with --max-per-ip 2 on a dual-stack listener: (bound source, target, let in).
PER_IP_STEPS = [
    (None, "127.0.0.1", True),
    (None, "127.0.0.1", True),
    (None, "::ffff:127.0.0.1", False),  # the same host over IPv6
    ("127.0.0.2", "127.0.0.1", True),
    ("::ffff:127.0.0.2", "::ffff:127.0.0.1", True),
    ("127.0.0.2", "127.0.0.2", False),
    ("127.0.0.3", "127.0.0.1", True),
    (None, "::1", True),
    (None, "::1", True),
    (None, "::1", False),
]


def test_max_per_ip_counts_mapped_ipv4_as_ipv4_and_keeps_hosts_apart(relay_factory):
    # One event loop: the clients are then accepted in the order they connect, so the one
    # over the limit is the one this table names.
    relay = relay_factory(args=["-b", "::", "--max-per-ip", "2", "--threads", "1"])
    relay.expect_error(PER_IP_LINE.pattern)
    relay.expect_error(HELD_LINE.pattern)
    clients = []
    try:
        for source, target, _ in PER_IP_STEPS:
            clients.append(connect_from(relay.port, source, target))
        first_refusal = time.monotonic()
        outcome = [not closed_at_once(s, scaled(0.5)) for s in clients]
        expected = [allowed for *_, allowed in PER_IP_STEPS]
        assert outcome == expected, list(zip(PER_IP_STEPS, outcome))

        # Everyone let in is served: a message from the first reaches all the others.
        admitted = [s for s, (*_, allowed) in zip(clients, PER_IP_STEPS) if allowed]
        admitted[0].sendall(b"counted apart")
        want = {s: b"counted apart" for s in admitted[1:]}
        got = gather(want, scaled(5.0))
        assert [got[s] for s in want] == list(want.values())

        # A quiet second later one more refusal prints a line that counts the held ones.
        time.sleep(1.1)
        extra = connect_from(relay.port, None, "::ffff:127.0.0.1")
        clients.append(extra)
        assert closed_at_once(extra, scaled(1.0))
        last_refusal = time.monotonic()
        relay.wait_output(re.compile(r"more refusals in the last second"), 3.0)
        lines = PER_IP_LINE.findall(relay.stdout())
        held = sum(int(n) for n in HELD_LINE.findall(relay.stdout()))
        refusals = sum(1 for *_, allowed in PER_IP_STEPS if not allowed) + 1
        assert sum(1 + int(more or 0) for _, more in lines) + held == refusals, lines
        assert len(lines) <= 1 + math.ceil(last_refusal - first_refusal), lines
        # The first line names the mapped client (as IPv4 or in its mapped form) by its port.
        mapped_port = clients[2].getsockname()[1]
        assert re.fullmatch(r"(127\.0\.0\.1|\[::ffff:127\.0\.0\.1\]):%d" % mapped_port, lines[0][0]), lines

        # A connection that ends gives its address's place back.
        first_port = clients[0].getsockname()[1]
        clients[0].close()
        relay.wait_output(re.compile(r"server_\d+\.fin  .*  (?:127\.0\.0\.1|\[::ffff:127\.0\.0\.1\]):%d  RAW\n" % first_port), 3.0)
        again = connect_from(relay.port, None, "::ffff:127.0.0.1")
        clients.append(again)
        assert not closed_at_once(again, scaled(0.5))
    finally:
        for s in clients:
            s.close()
