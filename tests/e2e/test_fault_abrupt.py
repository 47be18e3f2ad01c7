"""Clients that end abruptly: a TCP reset mid-frame, mid-handshake (plain and TLS),
mid-request, and while the relay is sending to them.

A stream runs throughout from a raw sender to a receiver of every kind (fault_clients.
Traffic); each fault is done several times while it flows. Afterwards every receiver
holds the whole stream, nothing of the faulty clients reached anyone, and the relay holds
no more descriptors than before the faults.
"""

import time

import pytest

from fault_clients import (NOISE, Traffic, client_hello, connections, open_fds, reset, soak_seconds, tcp_connect,
                           wait_served)
from relay_clients import Draft76Client, RawClient, Ws13Client, tls_context, ws13_frame, ws13_request
from timing import scaled

# Bytes outside every sender alphabet: if any of them reached a receiver the check of the
# stream would name them.
FOREIGN = b"z{|}~" * 20


def repetitions():
    return max(3, int(soak_seconds() / 2))


def tls_socket(relay, sock):
    return tls_context(relay.cert).wrap_socket(sock, server_hostname="127.0.0.1")


def ws13(relay, tls):
    client = Ws13Client(relay.port, tls=tls_context(relay.cert) if tls else None)
    client.handshake()
    return client


def draft76(relay, tls):
    client = Draft76Client(relay.port, tls=tls_context(relay.cert) if tls else None)
    client.handshake()
    return client


# -- the faults ----------------------------------------------------------------------------


def reset_mid_frame_ws(relay, tls):
    client = ws13(relay, tls)
    relay.wait_ready(client)
    frame = ws13_frame(FOREIGN * 10, opcode=2)
    client.send(frame[: len(frame) // 2])
    time.sleep(0.05)
    client.abort()


def reset_mid_frame_draft76(relay, tls):
    client = draft76(relay, tls)
    relay.wait_ready(client)
    client.send(b"\x00" + FOREIGN)  # no 0xFF: the frame never ends
    time.sleep(0.05)
    client.abort()


def reset_mid_ws_handshake(relay, tls):
    """Half of the opening request, then a reset."""
    sock = tcp_connect(relay.port)
    if tls:
        sock = tls_socket(relay, sock)
    request = ws13_request(relay.port, "dGhlIHNhbXBsZSBub25jZQ==")
    sock.sendall(request[: len(request) // 2])
    time.sleep(0.1)
    reset(sock)


def reset_mid_draft76_request(relay, tls):
    """A draft-76 request whose 8-byte body never comes."""
    client = Draft76Client(relay.port, tls=tls_context(relay.cert) if tls else None)
    client.send(client.request_head())
    time.sleep(0.1)
    client.abort()


def reset_after_client_hello(relay, tls):
    sock = tcp_connect(relay.port)
    sock.sendall(client_hello())
    time.sleep(0.05)
    reset(sock)


def reset_mid_tls_handshake(relay, tls):
    """The ClientHello, the start of the server's answer, then a reset."""
    sock = tcp_connect(relay.port)
    sock.sendall(client_hello())
    sock.settimeout(scaled(2))
    assert sock.recv(100), "no ServerHello"
    reset(sock)


def reset_right_after_connect(relay, tls):
    reset(tcp_connect(relay.port))


def reset_while_receiving(relay, traffic, kind):
    """A receiver with a small window that stops reading, so that its socket is full and
    the relay holds unsent bytes for it while the stream goes on, is reset."""
    tls = tls_context(relay.cert) if kind in ("TLS", "WSS") else None
    if kind in ("RAW", "TLS"):
        client = RawClient(relay.port, tls=tls, rcvbuf=4096)
        client.send(NOISE)
    elif kind == "WS76":
        client = Draft76Client(relay.port, rcvbuf=4096)
        client.handshake()
    else:
        client = Ws13Client(relay.port, tls=tls, rcvbuf=4096)
        client.handshake()
    relay.wait_ready(client)
    # A megabyte more than its window and the kernel's buffers hold: the relay is
    # holding bytes for it that it cannot send.
    start = traffic.sent()
    deadline = time.monotonic() + scaled(10)
    while time.monotonic() < deadline and traffic.sent() - start < (1 << 20):
        time.sleep(0.05)
    assert traffic.sent() - start >= (1 << 20), "the stream stopped"
    client.abort()


FAULTS = {
    "mid-frame-ws": lambda r, t: reset_mid_frame_ws(r, False),
    "mid-frame-wss": lambda r, t: reset_mid_frame_ws(r, True),
    "mid-frame-draft76": lambda r, t: reset_mid_frame_draft76(r, False),
    "mid-frame-draft76-tls": lambda r, t: reset_mid_frame_draft76(r, True),
    "mid-handshake-ws": lambda r, t: reset_mid_ws_handshake(r, False),
    "mid-handshake-tls-client-hello": lambda r, t: reset_after_client_hello(r, True),
    "mid-handshake-tls-server-flight": lambda r, t: reset_mid_tls_handshake(r, True),
    "mid-request-wss": lambda r, t: reset_mid_ws_handshake(r, True),
    "mid-request-draft76": lambda r, t: reset_mid_draft76_request(r, False),
    "mid-request-draft76-tls": lambda r, t: reset_mid_draft76_request(r, True),
    "right-after-connect": lambda r, t: reset_right_after_connect(r, False),
    "while-receiving-raw": lambda r, t: reset_while_receiving(r, t, "RAW"),
    "while-receiving-tls": lambda r, t: reset_while_receiving(r, t, "TLS"),
    "while-receiving-ws": lambda r, t: reset_while_receiving(r, t, "WS"),
    "while-receiving-wss": lambda r, t: reset_while_receiving(r, t, "WSS"),
    "while-receiving-draft76": lambda r, t: reset_while_receiving(r, t, "WS76"),
}


def wait_fds(pid, want, seconds=scaled(5.0)):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        n = open_fds(pid)
        if n <= want:
            return n
        time.sleep(0.05)
    return open_fds(pid)


@pytest.mark.parametrize("fault", FAULTS)
def test_abrupt_end_leaves_the_others_whole(relay, fault):
    traffic = Traffic(relay).start()
    try:
        fds = open_fds(relay.proc.pid)
        live = len(traffic.receivers) + 1
        for _ in range(repetitions()):
            FAULTS[fault](relay, traffic)
            # The faulty connection ends (its fin line is out) before the next one starts.
            assert wait_served(relay, live), f"a connection outlived its reset: {connections(relay)}"
        problems = traffic.finish()
        assert not problems, "\n".join(problems)
        assert traffic.sent() > 0
        # Every connection the faults opened has been closed by the relay.
        assert wait_fds(relay.proc.pid, fds) == fds
        assert relay.proc.poll() is None
    finally:
        traffic.close()
