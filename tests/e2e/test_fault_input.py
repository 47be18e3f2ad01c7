"""Bad input: random bytes after a TLS record header, garbage after "GET ", oversized
headers, frames announcing 2^63 bytes, invalid UTF-8 streams, thousands of tiny frames in
one block. No crash, no hang: the offending connection ends (or, where the relay serves
it as raw by design, goes on without its request), and the others go on.

The cases with one offending connection run under a stream to a receiver of every kind
(fault_clients.Traffic) that must arrive whole; what the offender sends is made of bytes
that belong to no sender, so any of it that leaked to a receiver would be named.
"""

import os
import random
import re
import socket
import struct
import time

import pytest

from fault_clients import (FILLER, Traffic, client_hello, connections, foreign_bytes, reset, tcp_connect,
                           tls_handshake, wait_closed, wait_served)
from relay_clients import (BINARY, TEXT, Draft76Client, Ws13Client, tls_context,
                           ws13_frame, ws13_request)
from timing import scaled

# An HTTP request the relay refuses: one line with its status, then the connection ends.
INVALID_HANDSHAKE = re.compile(r"\.refused  so \d+  (HTTPS?|WSS?): 400 ")
TLS_ERROR = r"^!! server_\d\d+  TLS error from 127\.0\.0\.1:\d+: "
END_WITHIN = scaled(3.0)  # seconds: the handshake time-out these tests set (1 s), with room


def garbage(n, seed):
    """n random bytes that belong to no sender, with no CR or LF (so no request ends)."""
    rnd = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        chunk = foreign_bytes(rnd.randbytes(2 * n))
        out += chunk.replace(b"\r", b"").replace(b"\n", b"")
    return bytes(out[:n])


def ws_session(relay, tls=False):
    client = Ws13Client(relay.port, tls=tls_context(relay.cert) if tls else None)
    client.handshake()
    relay.wait_ready(client)
    return client


def frame_header(length, mask=True):
    head = bytes([0x82, (0x80 if mask else 0) | 127]) + struct.pack(">Q", length)
    return head + (os.urandom(4) if mask else b"")


# -- cases: each does its harm and returns the client, which the relay must have closed
# (ends=True) or which the test closes itself ---------------------------------------------


def tls_record_then_random(relay, length):
    sock = tcp_connect(relay.port)
    sock.sendall(bytes([22, 3, 1, length >> 8, length & 0xFF, 1]) + garbage(5000, length))
    return sock


def client_hello_then_random(relay):
    sock = tcp_connect(relay.port)
    sock.sendall(client_hello() + garbage(3000, 1))
    return sock


def tls_session_then_random(relay):
    """A finished TLS handshake, then bytes that are no TLS record on the same socket."""
    sock = tcp_connect(relay.port)
    tls_handshake(sock, relay.cert)
    sock.sendall(garbage(2000, 2))
    return sock


def get_then_garbage(relay, tls):
    sock = tcp_connect(relay.port)
    if tls:
        sock = tls_context(relay.cert).wrap_socket(sock, server_hostname="127.0.0.1")
    at = len(relay.stdout())
    sock.sendall(b"GET " + garbage(2000, 3))
    relay.wait_output(INVALID_HANDSHAKE, 3, start=at)
    return sock


def headers_beyond_the_read_buffer(relay):
    """A header of 8 KB, longer than the read buffer: refused with 400, nothing relayed."""
    sock = tcp_connect(relay.port)
    at = len(relay.stdout())
    sock.sendall(b"GET / HTTP/1.1\r\nX-Filler: " + FILLER * 8000)
    relay.wait_output(INVALID_HANDSHAKE, 3, start=at)
    return sock


def long_subprotocol(relay):
    """A 3000-byte subprotocol: too long to echo in the response; answered without it, or
    refused, but never a broken response."""
    sock = tcp_connect(relay.port)
    key = "dGhlIHNhbXBsZSBub25jZQ=="
    request = ws13_request(relay.port, key, protocol="p" * 3000)
    sock.sendall(request)
    sock.settimeout(scaled(2))
    response = b""
    try:
        while b"\r\n\r\n" not in response:
            chunk = sock.recv(8192)
            if not chunk:
                break
            response += chunk
    except socket.timeout:
        pass
    if response:
        # Relayed frames may follow the response in the same read: judge the header alone.
        head, sep, _ = response.partition(b"\r\n\r\n")
        assert sep and (response.startswith(b"HTTP/1.1 101 ") or response.startswith(b"HTTP/1.1 400 ")), response[:300]
        if response.startswith(b"HTTP/1.1 101 "):
            assert b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n" in head + sep, head[:300]
        assert len(head) + len(sep) < 2048, f"{len(head)}-byte response"
    return sock


def long_draft76_origin_and_path(relay):
    """Draft-76 echoes the path and the origin: 1500 bytes each do not fit its response.
    Refused with 400, or answered in full."""
    client = Draft76Client(relay.port)
    head = client.request_head().replace(b"GET /demo ", b"GET /" + b"p" * 1500 + b" ")
    head = head.replace(client.origin.encode(), b"http://" + b"o" * 1500)
    at = len(relay.stdout())
    client.send(head + client.body)
    m = relay.wait_output(re.compile(r"(refused  so \d+  WSS?: 400|WS\n)"), 3, start=at)
    if m.group(1).startswith("WS"):
        response = client.read_until(b"\r\n\r\n")
        assert response.startswith(b"HTTP/1.1 101 "), response[:300]
        assert client.read_exact(16) == client.answer
    return client.sock


def huge_frame(relay, length, mask=True, tls=False):
    """A frame header announcing length bytes, then more filler than one read holds."""
    client = ws_session(relay, tls)
    client.send(frame_header(length, mask) + FILLER * 5000)
    return client.sock


def draft76_length_prefixed(relay):
    """Draft-76's frame type 0x80 with a length prefix, which the relay does not take."""
    client = Draft76Client(relay.port)
    client.handshake()
    relay.wait_ready(client)
    client.send(b"\x80\x7f" + FILLER * 5000)
    return client.sock


def ws_protocol_error(relay, wire):
    client = ws_session(relay)
    client.send(wire)
    return client.sock


CASES = {
    # name: (the case, the relay ends the connection by itself, the one error line it prints)
    "tls-record-header-then-random": (lambda r: tls_record_then_random(r, 0x0200), True, None),
    "tls-record-header-max-length-then-random": (lambda r: tls_record_then_random(r, 0xFFFF), True, None),
    "client-hello-then-random": (client_hello_then_random, True, None),
    "tls-session-then-random-records": (tls_session_then_random, True, TLS_ERROR),
    "get-then-garbage": (lambda r: get_then_garbage(r, False), False, None),
    "get-then-garbage-over-tls": (lambda r: get_then_garbage(r, True), False, None),
    "headers-beyond-the-read-buffer": (headers_beyond_the_read_buffer, False, None),
    "subprotocol-of-3000-bytes": (long_subprotocol, False, None),
    "draft76-path-and-origin-of-1500-bytes": (long_draft76_origin_and_path, False, None),
    # A 64-bit length has its top bit clear; a frame claiming more is a protocol error, as is
    # a frame without a mask, and is answered with a close frame, not relayed in pieces.
    "frame-of-2^63-bytes": (lambda r: huge_frame(r, 1 << 63), True, None),
    "frame-of-2^64-1-bytes": (lambda r: huge_frame(r, (1 << 64) - 1), True, None),
    "frame-of-2^63-bytes-unmasked": (lambda r: huge_frame(r, 1 << 63, mask=False), True, None),
    "frame-of-2^63-bytes-over-tls": (lambda r: huge_frame(r, 1 << 63, tls=True), True, None),
    "unmasked-frame": (lambda r: huge_frame(r, 100, mask=False), True, None),
    "draft76-length-prefixed-frame": (draft76_length_prefixed, True, None),
    "rsv-bits-set": (lambda r: ws_protocol_error(r, ws13_frame(b"zz", rsv=4)), True, None),
    "continuation-first": (lambda r: ws_protocol_error(r, ws13_frame(b"zz", opcode=0)), True, None),
}


@pytest.mark.parametrize("case", CASES)
def test_bad_input_ends_only_its_connection(relay_factory, case):
    # A request that never ends is answered 400 once the handshake time is up.
    relay = relay_factory(args=("--handshake-timeout", "1"))
    run, ends, error = CASES[case]
    if error:
        relay.expect_error(error)
    traffic = Traffic(relay).start()
    try:
        live = len(traffic.receivers) + 1
        sock = run(relay)
        if ends:
            assert wait_closed(sock, END_WITHIN), f"the relay kept the connection of {case} open"
        reset(sock)
        assert wait_served(relay, live, END_WITHIN), f"a connection did not end: {connections(relay)}"
        if error:
            reports = [l for l in relay.error_lines() if re.search(error, l)]
            assert len(reports) == 1, relay.error_lines()
        problems = traffic.finish()
        assert not problems, "\n".join(problems)
        assert relay.proc.poll() is None, "the relay has exited"
    finally:
        traffic.close()


# -- streams that are no valid UTF-8 ------------------------------------------------------

# Each case: the blocks a raw client sends, one per read of the relay, between an ASCII
# block before and after. A WebSocket receiver must get every byte, and a text frame only
# when its payload is valid UTF-8 on its own (every server frame is a whole message, and
# clients that validate, browsers among them, close the connection on invalid text).
UTF8_CASES = {
    "valid-multibyte": ["caf\u00e9 \u20ac \u0800 \u05d0 \U0001F600".encode()],
    "overlong-c0": [b"overlong \xc0\xaf"],
    "overlong-c1": [b"overlong \xc1\xbf"],
    "surrogate": [b"surrogate \xed\xa0\x80"],
    "beyond-10ffff": [b"beyond \xf4\x90\x80\x80"],
    "lead-f5": [b"lead \xf5\x80\x80\x80"],
    "lone-continuation": [b"lone \x80\xbf"],
    "bytes-f8-fe": [b"high \xf8\xfe"],
    "character-cut-between-blocks": ["cut \u20ac".encode()[:-1], "\u20ac".encode()[-1:] + b" joined"],
    "stream-ends-inside-a-character": [b"truncated \xe2\x82"],
}


def utf8_valid(data):
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


@pytest.mark.parametrize("case", UTF8_CASES.values(), ids=list(UTF8_CASES))
def test_invalid_utf8_streams_arrive_whole(relay, case):
    blocks = [b"ascii before ", *case, b" ascii after"]
    ws13 = relay.track(Ws13Client(relay.port))
    ws13.handshake()
    relay.wait_ready(ws13)
    validating = relay.connect("WSS")  # `websockets` checks every text message
    tls = relay.connect("TLS")
    sender = relay.connect("RAW")
    for block in blocks:
        sender.send(block)
        time.sleep(0.05)  # one block per read
    frames = []
    while sum(len(p) for _, p in frames) < sum(map(len, blocks)):
        frames.append(ws13.recv_frame())
    assert b"".join(p for _, p in frames) == b"".join(blocks)
    if case not in (UTF8_CASES["character-cut-between-blocks"], UTF8_CASES["stream-ends-inside-a-character"]):
        assert [payload for _, payload in frames] == blocks
    # A block that ends inside a character keeps that character's first bytes for the next
    # block for a few milliseconds; 50 ms later they go on their own.
    bad_text = [payload for opcode, payload in frames if opcode == 1 and not utf8_valid(payload)]
    assert not bad_text, f"text frames that are no valid UTF-8: {bad_text}"
    got = b""
    try:
        while len(got) < sum(map(len, blocks)):
            got += validating.recv_payload()[1]
    except Exception as e:
        pytest.fail(f"the validating client lost its connection after {got!r}: {e!r}")
    assert got == b"".join(blocks)
    assert tls.read_exact(len(got)) == got


@pytest.mark.parametrize(
    "frames, bad_at",
    [
        ([(b"text frame, invalid inside \xc3\x28 \xff", 1, True)], 28),
        ([(b"fragment ends inside \xe2\x82", 1, False), (b"( breaks it", 0, True)], 23),
        ([(b"message ends inside \xe2\x82", 1, True)], 21),
    ],
    ids=["in-one-frame", "across-fragments", "cut-at-the-end"],
)
def test_invalid_utf8_in_a_text_message_closes_the_sender_with_1007(relay, frames, bad_at):
    lib = relay.connect("WS")
    sender = relay.track(Ws13Client(relay.port))
    sender.handshake()
    relay.wait_ready(sender)
    sender.send_frame(b"valid before", opcode=1)
    assert lib.recv_payload() == (TEXT, b"valid before")
    for payload, opcode, fin in frames:
        sender.send_frame(payload, opcode=opcode, fin=fin)
    assert sender.recv_frame() == (0x08, b"\x03\xef")  # 1007
    assert sender.wait_closed(2)
    relay.fin_line(sender.slot)
    # Nothing from the invalid byte on reaches anyone; binary is not text and goes through.
    other = relay.track(Ws13Client(relay.port))
    other.handshake()
    relay.wait_ready(other)
    marker = b"binary \xc3\x28 \xff"
    other.send_frame(marker, opcode=2)
    message = b"".join(payload for payload, _, _ in frames)
    relayed = b""
    while True:
        kind, payload = lib.recv_payload()
        if payload == marker:
            assert kind == BINARY
            break
        relayed += payload
    assert message.startswith(relayed) and len(relayed) <= bad_at, relayed
    assert relay.error_lines() == []


# -- thousands of tiny frames -------------------------------------------------------------


def tiny_blocks(kind, blocks, seed):
    """(blocks of wire bytes, each sent with one write, and the payloads they carry)."""
    rnd = random.Random(seed)
    wires, payloads = [], []
    for _ in range(blocks):
        wire = bytearray()
        while True:
            payload = bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxy") for _ in range(rnd.randint(1, 3)))
            frame = b"\x00" + payload + b"\xff" if kind == "WS76" else ws13_frame(payload)
            if len(wire) + len(frame) > 4000:
                break
            wire += frame
            payloads.append(payload)
        wires.append(bytes(wire))
    return wires, payloads


@pytest.mark.parametrize("kind", ["WS", "WS76"])
def test_thousands_of_tiny_frames_in_one_block_each(relay, kind):
    receivers = [relay.connect(k) for k in ("RAW", "TLS", "WS", "WSS", "WS76", "WS76S")]
    if kind == "WS":
        sender = relay.track(Ws13Client(relay.port))
    else:
        sender = relay.track(Draft76Client(relay.port))
    sender.handshake()
    relay.wait_ready(sender)
    wires, payloads = tiny_blocks(kind, 5, seed=kind)
    assert len(payloads) >= 2000
    for wire in wires:
        sender.send(wire)
    whole = b"".join(payloads)
    for r in receivers:
        if r.kind in ("RAW", "TLS"):
            assert r.read_exact(len(whole), timeout=scaled(20)) == whole, r.kind
            continue
        # One frame per payload, in order.
        for i, p in enumerate(payloads):
            got = r.recv_payload(timeout=scaled(20))[1]
            assert got == p, f"{r.kind}: frame {i} is {got!r}, sent {p!r}"
    for r in receivers:
        assert r.expect_nothing(0.1) == b"", r.kind
