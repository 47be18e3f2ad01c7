"""WebSocket messages larger than one read, and one writer per socket.

- Messages of 4,088 bytes (more than one read holds at the default packet length),
  1 MiB and 16 MiB, binary and UTF-8 text with multi-byte characters, from Python
  `websockets` to raw, TLS, WS and WSS receivers at the default options: every receiver
  gets the bytes exactly, WebSocket receivers each message whole up to --max-message and
  as valid frames (a text frame that were not valid UTF-8 would end the `websockets`
  receiver's connection).
- A receiver that floods pings while it reads slowly (a small receive buffer, 4 KB every
  2 ms) under a fast stream gets only whole frames: every data byte in order, every pong
  well formed, nothing of one frame inside another.
"""

import os
import threading
import time

import pytest

from relay_clients import TEXT, Ws13Client, ws13_frame
from timing import scaled

RECEIVERS = ("RAW", "TLS", "WS", "WSS")


def text_of(size):
    """About size bytes of UTF-8 text mixing 1- to 4-byte characters (cut on a character)."""
    unit = "a\u00e9\u0645\u4e2d\U0001F44D z".encode()  # 1 + 2 + 2 + 3 + 4 + 2 bytes
    data = unit * (size // len(unit) + 1)
    data = data[:size]
    return data.decode("utf-8", "ignore").encode()


class Collector(threading.Thread):
    """Reads one receiver until it holds size payload bytes; frames of WebSocket receivers
    are kept with their kind."""

    def __init__(self, client, size):
        super().__init__(daemon=True)
        self.client, self.size = client, size
        self.data, self.kinds, self.sizes, self.error = bytearray(), set(), [], None

    def run(self):
        try:
            if self.client.kind in ("RAW", "TLS"):
                self.data += self.client.read_exact(self.size, timeout=scaled(60))
                return
            while len(self.data) < self.size:
                kind, payload = self.client.recv_payload(timeout=scaled(60))
                self.kinds.add(kind)
                self.sizes.append(len(payload))
                self.data += payload
        except Exception as e:  # checked by the test
            self.error = repr(e)


@pytest.mark.parametrize("size", [4088, 1 << 20, 16 << 20], ids=["4088", "1MiB", "16MiB"])
@pytest.mark.parametrize("kind", ["binary", "text"])
def test_large_messages_reach_every_kind_whole(relay_factory, size, kind):
    # Receivers of different speeds (a raw reader, Python WebSocket decoders) drift apart
    # by up to a whole burst: the room's log must hold that, or the slower ones are
    # dropped as too far behind the fastest, as the relay is meant to.
    relay = relay_factory(args=("--queue", str(4 * size)) if size > (1 << 20) else ())
    receivers = [relay.connect(k) for k in RECEIVERS]
    sender = relay.connect("WS")
    payload = os.urandom(size) if kind == "binary" else text_of(size)
    collectors = [Collector(r, len(payload)) for r in receivers]
    for c in collectors:
        c.start()
    sender.send(payload if kind == "binary" else payload.decode(), timeout=scaled(120))
    for c in collectors:
        c.join(120)
        assert c.error is None, f"{c.client.kind}: {c.error}"
        assert bytes(c.data) == payload, c.client.kind
        if c.client.kind in ("WS", "WSS"):
            # A message up to --max-message (1 MiB) arrives whole; a longer one as whole
            # messages of at most that size (text cut between characters), text exactly
            # when the message was text.
            limit = 1 << 20
            assert max(c.sizes) <= limit, c.client.kind
            if len(payload) <= limit:
                assert c.sizes == [len(payload)], c.client.kind
            else:
                assert len(c.sizes) <= -(-len(payload) // (limit - 3)), (c.client.kind, c.sizes)
            if kind == "text":
                assert c.kinds == {TEXT}, c.kinds
    assert relay.error_lines() == []


def test_pings_under_back_pressure_never_land_inside_a_frame(relay):
    receiver = relay.track(Ws13Client(relay.port, rcvbuf=8192))
    receiver.handshake()
    relay.wait_ready(receiver)
    source = relay.connect("RAW")
    stream = bytes((i * 7 + i // 251) % 128 for i in range(6 << 20))  # ASCII: text frames
    stop = threading.Event()
    sent_pings = []

    def pinger():
        n = 0
        while not stop.is_set():
            body = b"p%06d" % n
            try:
                receiver.send(ws13_frame(body, opcode=9))
            except OSError:
                return
            sent_pings.append(body)
            n += 1
            time.sleep(0.001)

    def feeder():
        for at in range(0, len(stream), 65536):
            if stop.is_set():
                return
            source.send(stream[at : at + 65536])

    threads = [threading.Thread(target=pinger, daemon=True), threading.Thread(target=feeder, daemon=True)]
    for t in threads:
        t.start()
    got = bytearray()
    pongs = []
    began = time.monotonic()
    try:
        while len(got) < len(stream) and time.monotonic() - began < 60:
            opcode, payload = receiver.recv_frame(timeout=scaled(10))  # checks FIN, no mask, length
            if opcode == 0x0A:
                pongs.append(payload)
                continue
            assert opcode in (1, 2), f"frame with opcode {opcode}"
            got += payload
            if len(got) % 4096 < len(payload):
                time.sleep(0.002)  # about 4 KB every 2 ms
    finally:
        stop.set()
    assert bytes(got) == stream
    # Each pong answers one of the pings, in order; none is cut or mixed with data.
    assert pongs, "no pong came back"
    assert all(p in sent_pings for p in pongs[:50])
    assert pongs == sorted(pongs)
    assert relay.error_lines() == []
