"""How a run ends: a stop signal with clients connected, and a port that is taken."""

import re
import signal
import socket
import ssl
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import websockets

from conftest import scaled
from relay_clients import KINDS, Draft76Client, RawClient, WsLibClient, tls_context


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_stop_signal_closes_every_client_and_exits_0(relay, sig):
    clients = [relay.connect(kind) for kind in KINDS]
    start = time.monotonic()
    limit = scaled(1.0)
    rc = relay.stop(sig, timeout=limit)
    assert rc == 0, f"exit code {rc} (None: still running after {limit} s)"
    assert time.monotonic() - start <= limit
    for c in clients:
        assert c.wait_closed(limit), f"{c.kind} client still open after the relay ended"
    name = sig.name
    lines = [l for l in relay.stdout().split("\n") if l.lstrip("\r").startswith(":: ") and name in l]
    assert len(lines) == 1, f"lines naming {name}: {lines}"


class _StrictTls:
    """A client TLS context whose sockets raise an error when TCP ends without a
    close_notify, instead of reporting that as an ordinary end (Python's default: it sets
    OP_IGNORE_UNEXPECTED_EOF and suppresses ragged ends)."""

    def __init__(self, cafile):
        self.ctx = tls_context(cafile)
        self.ctx.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF

    def wrap_socket(self, sock, **kw):
        return self.ctx.wrap_socket(sock, suppress_ragged_eofs=False, **kw)


def _stream_to_end(client, seconds):
    """Bytes until the connection ends, and how it ended: "fin" (plain TCP end),
    "close_notify", "ragged" (TLS cut without close_notify), "reset" or "timeout"."""
    data = bytearray(client.buf)
    client.buf.clear()
    deadline = time.monotonic() + seconds
    sock = client.sock
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return bytes(data), "timeout"
        sock.settimeout(left)
        try:
            chunk = sock.recv(1 << 16)
        except (socket.timeout, ssl.SSLWantReadError):
            continue
        except ssl.SSLError as e:
            # SSLEOFError, or UNEXPECTED_EOF_WHILE_READING: TCP ended without close_notify.
            return bytes(data), f"ragged ({e.reason})"
        except ConnectionError:
            return bytes(data), "reset"
        if not chunk:
            return bytes(data), "close_notify" if isinstance(sock, ssl.SSLSocket) else "fin"
        data += chunk


def _messages_to_end(client, seconds):
    """Messages until the connection ends, and the close code the relay sent (None when
    it sent no close frame)."""
    got = bytearray()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            message = client.recv(max(deadline - time.monotonic(), 0.01))
        except websockets.ConnectionClosed as closed:
            return bytes(got), closed.rcvd.code if closed.rcvd else None
        except (TimeoutError, ConnectionError):
            break
        got += message.encode() if isinstance(message, str) else message
    return bytes(got), "timeout"


def _draft76_payloads(wire):
    """The payloads of draft-76 frames (0x00 ... 0xFF) and what follows the last one."""
    payloads = bytearray()
    at = 0
    while at < len(wire) and wire[at] == 0x00:
        end = wire.index(b"\xff", at)
        payloads += wire[at + 1 : end]
        at = end + 1
    return bytes(payloads), wire[at:]


# kind -> (what the relay's goodbye must look like to that client)
GOODBYES = {
    "RAW": "the queued bytes, then a FIN",
    "TLS": "the queued bytes, then a close_notify",
    "WS": "the queued messages, then a close frame with code 1001",
    "WSS": "the queued messages, then a close frame with code 1001",
    "WS76": "the queued frames, then 0xFF 0x00 and a FIN",
    "WS76S": "the queued frames, then 0xFF 0x00 and a close_notify",
}


@pytest.mark.parametrize("kind", list(GOODBYES))
def test_stop_gives_each_client_its_goodbye_after_what_is_queued(relay, kind):
    """SIGTERM while data waits in the relay for a receiver that has not read yet: the
    receiver still gets every byte, then the goodbye of its protocol, and the relay ends
    with 0 within the second a stop takes."""
    strict = _StrictTls(relay.cert) if kind in ("TLS", "WS76S") else None
    if kind in ("WS", "WSS"):
        receiver = WsLibClient(relay.port, tls=tls_context(relay.cert) if kind == "WSS" else None)
    elif kind in ("RAW", "TLS"):
        # A small receive buffer keeps most of the payload in the relay's queue.
        receiver = RawClient(relay.port, tls=strict, rcvbuf=4096)
    else:
        receiver = Draft76Client(relay.port, tls=strict, rcvbuf=4096)
        receiver.handshake()
    relay.clients.append(receiver)
    relay.wait_ready(receiver)
    probe = relay.connect("RAW")
    sender = relay.connect("RAW")

    payload = bytes(b"0123456789abcdef"[i % 16] for i in range(32 * 1024))
    sender.send(payload)
    # The probe reads everything: the relay has taken the payload from the sender and
    # queued it for every receiver.
    assert probe.read_exact(len(payload), scaled(5)) == payload

    limit = scaled(1.0)
    go = threading.Event()

    def read_all():
        go.wait()
        if kind in ("WS", "WSS"):
            return _messages_to_end(receiver, scaled(3))
        return _stream_to_end(receiver, scaled(3))

    with ThreadPoolExecutor(1) as pool:
        result = pool.submit(read_all)
        start = time.monotonic()
        relay.proc.send_signal(signal.SIGTERM)
        go.set()
        rc = relay.wait_exit(limit)
        took = time.monotonic() - start
        data, end = result.result(scaled(5))
    assert rc == 0, f"exit code {rc} (None: still running after {limit} s)"
    assert took <= limit

    want = GOODBYES[kind]
    if kind in ("WS", "WSS"):
        assert (len(data), end) == (len(payload), 1001), want
        assert data == payload, want
        return
    tail = b""
    if kind in ("WS76", "WS76S"):
        data, tail = _draft76_payloads(data)
    assert (len(data), tail, end) == (len(payload), b"\xff\x00" if "WS76" in kind else b"",
                                      "close_notify" if strict else "fin"), want
    assert data == payload, want


def test_port_in_use_reports_the_bind_error_and_exits_1(relay_factory):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as blocker:
        blocker.bind(("0.0.0.0", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        relay = relay_factory(start=False, port=port)
        relay.expected_rc = 1
        relay.expect_error(r"^\s*\^ERROR: 98, ")
        relay.expect_error(r"^!! cannot listen on ")
        relay.start(wait=False)
        assert relay.wait_exit(5) == 1
    out = relay.stdout()
    assert re.search(
        r"!! cannot listen on 0\.0\.0\.0:%d\nbind\(fd \d+, 0\.0\.0\.0:%d\)\n"
        r"   \^ERROR: 98, \S" % (port, port),
        out,
    ), out
    assert "waiting for client connection" not in out
