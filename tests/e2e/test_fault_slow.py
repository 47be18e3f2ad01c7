"""Slow and silent clients, and a full house.

- A silent client is labelled (and starts receiving as raw) half a second after it
  connected or finished its TLS handshake; its first bytes still decide its kind later.
- A receiver that pauses briefly holds nobody back and loses nothing: when it reads
  again the whole stream arrives in order.
- One that stops, or only trickles, is disconnected once it is further behind the fastest
  than the room's log allows; nobody else loses a byte or waits for it.
- With every client slot taken (-c 32) the next WebSocket client gets 503 at once, and a
  client is served as soon as one leaves.
"""

import re
import ssl
import threading
import time

import pytest

from fault_clients import (DETECT_TIMEOUT, NOISE, SEND_LIMIT, Peer, Traffic, client_hello,
                           reset, share_of, soak_seconds, tcp_connect, tls_handshake, wait_served)
from relay_clients import RawClient, Ws13Client, tls_context, ws13_request
from timing import scaled

SLACK = 0.75  # seconds of scheduling room on a loaded machine


# -- silent clients -----------------------------------------------------------------------


def silent_raw(relay):
    return tcp_connect(relay.port), "RAW"


def silent_after_get(relay):
    sock = tcp_connect(relay.port)
    sock.sendall(b"GET ")
    return sock, None  # an HTTP request that never ends: 400 after the request time


def silent_mid_request(relay):
    sock = tcp_connect(relay.port)
    sock.sendall(ws13_request(relay.port, "dGhlIHNhbXBsZSBub25jZQ==")[:40])
    return sock, None


def dribbled_request(relay):
    """"GET ", then one byte of the request every 100 ms: the request gets one second in
    all, however long the client keeps dribbling."""
    sock = tcp_connect(relay.port)
    sock.sendall(b"GET ")

    def dribble():
        try:
            for b in ws13_request(relay.port, "dGhlIHNhbXBsZSBub25jZQ==")[4:40]:
                sock.sendall(bytes([b]))
                time.sleep(0.1)
        except OSError:
            pass

    threading.Thread(target=dribble, daemon=True).start()
    return sock, None


def silent_after_client_hello(relay):
    sock = tcp_connect(relay.port)
    sock.sendall(client_hello())
    return sock, None  # the handshake times out: no label, the connection ends


def silent_after_tls_handshake(relay):
    sock = tcp_connect(relay.port)
    tls_handshake(sock, relay.cert)
    return sock, "TLS"


def dribbled_tls_handshake(relay):
    """A TLS handshake whose last client flight comes one byte every 200 ms. Every read
    of the handshake has half a second, and the handshake as a whole one second."""
    sock = tcp_connect(relay.port)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    session = tls_context(relay.cert).wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
    try:
        session.do_handshake()
    except ssl.SSLWantReadError:
        pass
    sock.sendall(outgoing.read())
    while True:
        incoming.write(sock.recv(65536))
        try:
            session.do_handshake()
            break
        except ssl.SSLWantReadError:
            pass
    flight = outgoing.read()

    def dribble():
        try:
            for b in flight:
                sock.sendall(bytes([b]))
                time.sleep(0.2)
        except OSError:
            pass

    threading.Thread(target=dribble, daemon=True).start()
    return sock, None  # a bounded handshake ends the connection


SILENCES = {
    "raw": (silent_raw, 2 * DETECT_TIMEOUT),
    "after-get": (silent_after_get, 2 * DETECT_TIMEOUT),
    "mid-request": (silent_mid_request, 2 * DETECT_TIMEOUT),
    "dribbled-request": (dribbled_request, 2 * DETECT_TIMEOUT),
    "after-client-hello": (silent_after_client_hello, DETECT_TIMEOUT),
    "after-tls-handshake": (silent_after_tls_handshake, DETECT_TIMEOUT),
    "dribbled-tls-handshake": (dribbled_tls_handshake, 2 * DETECT_TIMEOUT),
}


@pytest.mark.parametrize("case", list(SILENCES))

def test_silent_client_is_labelled_within_the_detection_time(relay, case):
    run, limit = SILENCES[case]
    start = time.monotonic()
    sock, label = run(relay)
    port = sock.getsockname()[1]
    if label is None:
        assert wait_served(relay, 0, limit + SLACK), "the handshake still holds its slot"
        took = time.monotonic() - start
    else:
        # The connection line is written whole, kind included, once the kind is known.
        m = relay.syn_line(port, timeout=limit + SLACK + 1)
        took = time.monotonic() - start
        assert m["label"] == label
    assert took <= limit + SLACK, f"{case}: {took:.2f} s before the slot was free to relay"
    # The slot then relays like any other.
    if label:
        other = relay.connect("WS")
        other.send(b"after the silence")
        sock.settimeout(scaled(3))
        got = b""
        while len(got) < 17:
            chunk = sock.recv(64)
            assert chunk, "closed"
            got += chunk
        if label == "RAW":
            assert got == b"after the silence"
    reset(sock)


def test_thirty_two_silent_clients_at_once_all_relay_after_the_detection_time(relay):
    """The silent moment of each client is its own: the waits do not add up over the
    clients. Data sent once it is over reaches all 31 others."""
    start = time.monotonic()
    socks = [tcp_connect(relay.port) for _ in range(32)]
    time.sleep(max(0.0, start + 2 * DETECT_TIMEOUT + SLACK - time.monotonic()))
    socks[0].sendall(b"everyone")
    for s in socks[1:]:
        s.settimeout(scaled(3))
        got = b""
        while len(got) < 8:
            chunk = s.recv(64)
            assert chunk, "closed"
            got += chunk
        assert got == b"everyone"
    for s in socks:
        reset(s)


# -- a receiver that pauses ---------------------------------------------------------------


def pause_seconds():
    return min(max(3.0, soak_seconds() / 2), SEND_LIMIT - 5)


@pytest.mark.parametrize("kind", ["RAW", "TLS", "WS", "WSS", "WS76"])
def test_receiver_pausing_briefly_holds_nobody_back_and_loses_nothing(relay, kind):
    """A receiver that stops reading for 2 s at 1 MB/s stays within the room's log (6 MiB
    at the default options): the others go on at the stream's rate meanwhile, and when it
    reads again the whole stream arrives in order."""
    traffic = Traffic(relay, receiver_kinds=("RAW", "WS"), rate=1_000_000)
    paused = Peer(kind, relay.port, relay.cert, small_buffers=True)
    traffic.receivers.append(paused)
    traffic.start()
    try:
        watch = traffic.receivers[0]
        time.sleep(0.5)
        assert traffic.received(paused) > 0
        traffic.loop.call_soon_threadsafe(paused.pause)
        before = traffic.received(watch)
        time.sleep(2.0)
        during = traffic.received(watch) - before
        traffic.loop.call_soon_threadsafe(paused.resume)
        assert during > 1_000_000, f"only {during} bytes reached another receiver while {kind} paused"
        assert traffic.longest_wait() < 1.0, f"the source waited {traffic.longest_wait():.1f} s"
        time.sleep(0.5)
        problems = traffic.finish()
        assert not problems, "\n".join(problems)
        assert not paused.closed
    finally:
        traffic.close()


SHORT_LIMIT = 2  # --send-timeout for the slow-receiver cases


def trickle(traffic, peer, stop):
    """Lets peer read a few KB every half second: progress, but far below the stream's
    rate."""
    while not stop.wait(0.5):
        traffic.loop.call_soon_threadsafe(peer.allow, 2)


@pytest.mark.parametrize("how", ["stalled", "trickle"])
@pytest.mark.parametrize("kind", ["RAW", "WSS"])
def test_slow_receiver_is_dropped_within_the_send_timeout_and_nobody_loses_a_byte(relay_factory, kind, how):
    """A receiver that stops reading, or reads only a little now and then, is disconnected
    once the room's log (6 MiB at the default options) is full and it is further behind
    the fastest receiver than 5/8 of it (about 6 to 9 s at 1 MB/s), whatever it still
    drains meanwhile; the source never waits for it, and every other receiver gets the
    whole stream in order at full speed."""
    relay = relay_factory(args=("--send-timeout", SHORT_LIMIT))
    relay.expect_error(r"^!! server_\d+  receiver too slow")
    traffic = Traffic(relay, receiver_kinds=("RAW", "TLS", "WS", "WSS", "WS76"), rate=1_000_000)
    slow = Peer(kind, relay.port, relay.cert, small_buffers=True)
    traffic.receivers.append(slow)
    traffic.start()
    stop = threading.Event()
    trickler = threading.Thread(target=trickle, args=(traffic, slow, stop), daemon=True)
    try:
        watch = traffic.receivers[0]
        time.sleep(0.5)
        traffic.loop.call_soon_threadsafe(slow.pause)
        if how == "trickle":
            trickler.start()
        began = time.monotonic()
        at = len(relay.stdout())
        m = relay.wait_output(re.compile(r"^!! server_(\d+)  receiver too slow", re.M), 20, start=at)
        dropped_after = time.monotonic() - began
        assert int(m.group(1)) == int(slow.slot), m.group(0)
        relay.fin_line(slow.slot, 5, start=at)
        assert dropped_after <= 14, f"dropped after {dropped_after:.1f} s"
        held = traffic.longest_wait()
        assert held < 1.0, f"the source was held {held:.1f} s"
        # The others are back at the stream's rate.
        before = traffic.received(watch)
        time.sleep(1.0)
        assert traffic.received(watch) - before > 500_000
        stop.set()
        traffic.loop.call_soon_threadsafe(slow.resume)
        problems = traffic.finish(gone=(slow,))
        assert not problems, "\n".join(problems)
        # What it got before it was dropped is an unbroken beginning of the stream.
        got = share_of(traffic.stream.sid, slow.data)
        assert bytes(traffic.stream.sent).startswith(got)
        assert len(relay.error_lines()) == 1
    finally:
        stop.set()
        traffic.close()


# -- every slot busy ----------------------------------------------------------------------


def test_client_beyond_the_count_gets_503_and_the_next_is_served_once_one_leaves(relay_factory):
    relay = relay_factory(args=("-c", "32"))
    relay.expect_error(r"^!! full: 32 of 32 clients connected; refused ")
    clients = []
    for _ in range(32):
        c = relay.track(RawClient(relay.port))
        c.send(NOISE)  # labelled at once instead of after a silent moment
        relay.wait_ready(c)
        clients.append(c)
    for c in clients:
        c.expect_nothing(0.1)

    late = relay.track(Ws13Client(relay.port))
    late.send(late.request())
    response = late.read_until(b"\r\n\r\n", timeout=scaled(2)).decode("latin-1")
    assert response.startswith("HTTP/1.1 503 "), response
    assert "\r\nRetry-After: " in response, response
    assert late.wait_closed(3)

    clients.pop(5).abort()
    relay.wait_output(re.compile(r"\.fin  active 31/32"))
    later = relay.track(Ws13Client(relay.port))
    later.handshake()
    relay.wait_ready(later)
    clients[0].send(b"welcome")
    assert later.recv_frame() == (1, b"welcome")
    for c in clients[1:]:
        assert c.read_exact(7) == b"welcome"
    later.send_frame(b"thanks", opcode=1)
    for c in clients:
        assert c.read_exact(6) == b"thanks"
