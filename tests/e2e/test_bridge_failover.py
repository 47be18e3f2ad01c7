"""A NATS node dies under a bridged relay while traffic flows both ways: the relay moves to
the other seed, says so, and traffic resumes; losses stay inside the outage. A first
connection cut before its handshake is tried again."""

import re
import signal
import socket
import threading
import time

from bridge_nats import bridged, metrics, nats_cluster  # noqa: F401 - fixture
from timing import scaled

ROOM = "failover"
SUBJECT = "polyrelay.room." + ROOM
LINE = re.compile(rb"([AC])(\d{7})\n")
INTERVAL = 0.005  # seconds between two lines of one sender


class Ticker(threading.Thread):
    """Sends numbered fixed-width lines ("A0000001\\n") until stopped; remembers when each
    one went out."""

    def __init__(self, send, tag):
        super().__init__(daemon=True)
        self.send, self.tag = send, tag
        self.sent_at = []
        self.halt = threading.Event()
        self.error = None

    def run(self):
        try:
            while not self.halt.is_set():
                self.send(b"%s%07d\n" % (self.tag, len(self.sent_at)))
                self.sent_at.append(time.monotonic())
                time.sleep(INTERVAL)
        except BaseException as e:  # reported by the test
            self.error = e


class LineReader(threading.Thread):
    """Reads a raw client until stopped and keeps the sequence numbers of one sender's
    lines, in the order they came; anything that is not a whole line counts as damage."""

    def __init__(self, client, tag):
        super().__init__(daemon=True)
        self.client, self.tag = client, tag
        self.seqs = []
        self.damaged = 0
        self.halt = threading.Event()
        self.buf = b""

    def run(self):
        while not self.halt.is_set():
            self.buf += self.client.read_some(0.2)
            *lines, self.buf = self.buf.split(b"\n")
            for line in lines:
                m = LINE.fullmatch(line + b"\n")
                if not m:
                    self.damaged += 1
                elif m.group(1) == self.tag:
                    self.seqs.append(int(m.group(2)))


def seqs_sent_between(ticker, start, end):
    return {i for i, t in enumerate(ticker.sent_at) if start <= t <= end}


def test_node_lost_under_traffic_relay_moves_to_the_other_seed(nats_cluster, relay_factory):
    n1, n2 = nats_cluster.start(2)
    a = bridged(relay_factory, [n1, n2], ROOM)
    c = bridged(relay_factory, [n2, n1], ROOM)
    nats_cluster.wait_interest(SUBJECT, {n1: 1, n2: 1})
    c.expect_error(r"^!! bridge lost nats://127\.0\.0\.1:%d room %s  reconnecting" % (n2.port, ROOM))
    c.expect_error(r"^!! bridge dropped \d+ messages room %s  " % ROOM)

    a_raw = a.connect("RAW")
    c_raw = c.connect("RAW")
    c_ws = c.connect("WS")
    to_c = LineReader(c_raw, b"A")   # A's lines, across the bridge
    to_a = LineReader(a_raw, b"C")   # C's lines, across the bridge
    from_a = Ticker(a_raw.send, b"A")
    from_c = Ticker(lambda data: c_ws.send(data.decode()), b"C")
    threads = [to_c, to_a, from_a, from_c]
    for t in threads:
        t.start()
    try:
        time.sleep(1.0)
        killed_at = time.monotonic()
        n2.stop(signal.SIGKILL)
        offset = c.wait_output(f"!! bridge lost nats://127.0.0.1:{n2.port} room {ROOM}", 5.0)
        lost_seen_at = time.monotonic()
        c.wait_output(f":: bridge reconnected nats://127.0.0.1:{n1.port} room {ROOM}", 10.0, offset)
        reconnected_at = time.monotonic()
        time.sleep(1.5)
        stopped_at = time.monotonic()
    finally:
        from_a.halt.set()
        from_c.halt.set()
        from_a.join(5)
        from_c.join(5)
    time.sleep(1.0)  # the last lines in flight
    to_c.halt.set()
    to_a.halt.set()
    to_c.join(5)
    to_a.join(5)
    assert from_a.error is None and from_c.error is None

    assert reconnected_at - killed_at < 8.0
    for name, reader, ticker in (("A to C", to_c, from_a), ("C to A", to_a, from_c)):
        got = reader.seqs
        # In order, never twice, nothing damaged.
        assert got == sorted(set(got)), f"{name}: out of order or repeated"
        assert reader.damaged == 0, f"{name}: {reader.damaged} damaged lines"
        # Everything before the node went down arrived, and so did everything after the
        # relay was back; losses, if any, fall inside the outage.
        before = seqs_sent_between(ticker, 0, killed_at - 0.5)
        after = seqs_sent_between(ticker, reconnected_at + 0.5, stopped_at)
        assert before and after
        assert before <= set(got), f"{name}: lost before the outage: {sorted(before - set(got))[:10]}"
        assert after <= set(got), f"{name}: lost after the reconnection: {sorted(after - set(got))[:10]}"
    # What C publishes once it knows it has no server is kept and sent on reconnection: its
    # lines from then on arrive too. (Those written into the dead connection before it
    # noticed are lost without a trace: at most once.)
    outage = seqs_sent_between(from_c, lost_seen_at, reconnected_at)
    assert outage <= set(to_a.seqs), f"C to A: buffered lines lost: {sorted(outage - set(to_a.seqs))[:10]}"

    m = metrics(c)
    assert m["polyrelay_bridge_connected"] == 1
    assert m["polyrelay_bridge_reconnects_total"] == 1
    # Whatever C counted as lost it also said, and it says so in its closing line.
    rc = c.stop()
    assert rc == 0
    reported = sum(int(n) for n in re.findall(r"!! bridge dropped (\d+) messages", c.stdout()))
    closing = re.search(r":: bridge closed room failover  published (\d+), received (\d+), dropped (\d+)", c.stdout())
    assert closing and int(closing.group(3)) == reported
    assert int(closing.group(1)) >= len(from_c.sent_at)


class FirstConnectionCutter(threading.Thread):
    """A TCP proxy on 127.0.0.1 in front of a NATS node: it closes the first connection it
    accepts, as a server that is restarting or a balancer might, and forwards the others."""

    def __init__(self, target_port):
        super().__init__(daemon=True)
        self.target_port = target_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.cut = 0
        self.links = []

    def run(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return  # stopped
            if self.cut == 0:
                self.cut = 1
                client.close()
                continue
            server = socket.create_connection(("127.0.0.1", self.target_port), timeout=scaled(5))
            server.settimeout(None)
            self.links += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self.pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def pipe(a, b):
        try:
            while data := a.recv(65536):
                b.sendall(data)
        except OSError:
            pass
        finally:
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def stop(self):
        self.listener.close()
        for s in self.links:
            s.close()


def test_a_first_connection_cut_before_its_handshake_is_tried_again(nats_cluster, relay_factory):
    (node,) = nats_cluster.start(1)
    cutter = FirstConnectionCutter(node.port)
    cutter.start()
    try:
        a = relay_factory(args=["--nats", f"nats://127.0.0.1:{cutter.port}", "--room", ROOM])
        a.expect_error(r"^!! bridge cannot reach nats://127\.0\.0\.1:%d room %s  relaying locally" % (cutter.port, ROOM))
        a.wait_output(f":: bridge connected nats://127.0.0.1:{cutter.port} room {ROOM}", 10.0)
        assert cutter.cut == 1
        assert "gave up" not in a.stdout()
        c = bridged(relay_factory, [node], ROOM)
        nats_cluster.wait_interest(SUBJECT, {node: 2})
        sender, receiver = a.connect("RAW"), c.connect("RAW")
        sender.send(b"after a cut first connection\n")
        assert receiver.read_exact(29, scaled(5)) == b"after a cut first connection\n"
    finally:
        cutter.stop()
