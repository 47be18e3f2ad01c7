"""Relaying between client kinds: the interop matrix, fan-out and a multi-megabyte stream."""

import hashlib
import os
import random
import re
import threading
import time

import pytest

import relay_clients
from relay_clients import BINARY, DRAFT76, KINDS, STREAM, TEXT
from timing import scaled

# A text block (ASCII and one two-byte character) and a binary one (not UTF-8). Draft-76
# framing carries text only: its receivers get the text block and not the binary one.
TEXT_BLOCK = "hello from %s, caf\u00e9".encode()
BINARY_BLOCK = bytes(range(1, 255))


def frame_kind(receiver_kind, is_text):
    if receiver_kind in ("RAW", "TLS"):
        return STREAM
    if receiver_kind in ("WS76", "WS76S"):
        return DRAFT76
    return TEXT if is_text else BINARY


@pytest.mark.parametrize("sender_kind", KINDS)
def test_every_kind_relays_to_every_kind(relay, sender_kind):
    sender = relay.connect(sender_kind)
    receivers = [relay.connect(kind) for kind in KINDS]
    text = TEXT_BLOCK % sender_kind.encode()
    # Draft-76 frames carry text only: such a sender has no binary to send.
    blocks = [(text, True)] if sender_kind in ("WS76", "WS76S") else [(text, True), (BINARY_BLOCK, False)]
    for block, is_text in blocks:
        sender.send_payload(block)
        for r in receivers:
            if not is_text and r.kind in ("WS76", "WS76S"):
                continue
            got = r.recv_payload(len(block))
            assert got == (frame_kind(r.kind, is_text), block), f"{sender_kind} -> {r.kind}"
    # One frame per block and nothing else: no echo, no stray bytes after a payload.
    assert sender.expect_nothing(0.3) == b"", f"{sender_kind} got its own data back"
    for r in receivers:
        assert r.expect_nothing(0.05) == b"", f"{sender_kind} -> {r.kind}: extra bytes"


def test_lone_client_receives_nothing_and_sender_gets_no_echo(relay):
    alone = relay.connect("RAW")
    alone.send(b"anyone there?")
    assert alone.expect_nothing(0.5) == b""
    other = relay.connect("RAW")
    other.send(b"yes")
    assert alone.read_exact(3) == b"yes"
    assert other.expect_nothing(0.3) == b""


class Collector(threading.Thread):
    """Reads a raw client until it has size bytes or the client is closed."""

    def __init__(self, client, size):
        super().__init__(daemon=True)
        self.client, self.size, self.data = client, size, bytearray()

    def run(self):
        sock = self.client.sock
        sock.settimeout(scaled(60))
        try:
            while len(self.data) < self.size:
                chunk = sock.recv(1 << 16)
                if not chunk:
                    return
                self.data += chunk
        except OSError:
            return


def send_in_background(client, data, rate=None):
    """Sends data on a thread of its own, at most rate bytes a second when given."""
    def run():
        client.sock.settimeout(scaled(60))
        began = time.monotonic()
        try:
            if rate is None:
                client.sock.sendall(data)
                return
            for at in range(0, len(data), 65536):
                client.sock.sendall(data[at : at + 65536])
                ahead = (at + 65536) / rate - (time.monotonic() - began)
                if ahead > 0:
                    time.sleep(ahead)
        except OSError:
            pass

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def test_a_stalled_receiver_holds_up_nobody(relay_factory):
    """A receiver that stops reading never holds the others back: they get every byte at
    their own pace, and the stalled one is dropped once it is further behind the fastest
    than the room's log allows (6 MiB at the default options)."""
    relay = relay_factory()
    relay.expect_error(r"receiver too slow")
    size = 16 << 20
    first, third, sender = (relay.connect("RAW") for _ in range(3))
    stalled = relay.connect("RAW", rcvbuf=4096)
    readers = [Collector(first, size), Collector(third, size)]
    for r in readers:
        r.start()
    data = os.urandom(size)
    # Paced at 32 MB/s: two Python readers keep up with that together, whatever the
    # scheduler does, so only the stalled receiver falls behind.
    send_in_background(sender, data, rate=32_000_000)
    for r in readers:
        r.join(60)
        assert bytes(r.data) == data, f"{len(r.data)} of {size} bytes"
    relay.wait_output(re.compile(r"!! server_%s  receiver too slow" % stalled.slot), 5)
    assert stalled.wait_closed(5), "the stalled receiver is still connected"


def split_into_frames(data, largest):
    rnd, sizes, at = random.Random(len(data)), [], 0
    while at < len(data):
        sizes.append(min(rnd.randint(2, largest), len(data) - at))
        at += sizes[-1]
    return sizes


@pytest.mark.parametrize("sender_kind", ["RAW", "WSS"])
def test_megabytes_arrive_complete_and_in_order(relay, sender_kind):
    size = 3 << 20
    raw_receivers = [relay.connect("RAW"), relay.connect("RAW")]
    ws_receivers = [relay.connect("WS"), relay.connect("WSS")]
    sender = relay.connect(sender_kind)

    async def collect(ws):
        digest, total, sizes = hashlib.sha256(), 0, []
        while total < size:
            message = await ws.recv()
            if isinstance(message, str):
                message = message.encode()
            digest.update(message)
            total += len(message)
            sizes.append(len(message))
        return digest.hexdigest(), total, sizes

    ws_futures = [relay_clients._LoopThread.submit(collect(c.ws)) for c in ws_receivers]
    readers = [Collector(c, size) for c in raw_receivers]
    for r in readers:
        r.start()
    # 0x00 0xFE first: the receivers' streams are binary from the first frame on, so no
    # frame of random bytes is ever sent as text.
    data = b"\x00\xfe" + os.urandom(size - 2)
    want = hashlib.sha256(data).hexdigest()
    if sender_kind == "RAW":
        send_in_background(sender, data)
    else:
        # Masked frames with a 4-byte length header fit a 4095-byte read up to 4087 bytes.
        frame_sizes = split_into_frames(data, 4087)

        async def send_frames(ws):
            at = 0
            for n in frame_sizes:
                await ws.send(data[at : at + n])
                at += n

        relay_clients._LoopThread.submit(send_frames(sender.ws))

    for r in readers:
        r.join(60)
        assert len(r.data) == size and hashlib.sha256(r.data).hexdigest() == want
    for client, future in zip(ws_receivers, ws_futures):
        digest, total, sizes = future.result(60)
        assert (total, digest) == (size, want), client.kind
        if sender_kind == "RAW":
            # A raw block goes as one frame: never more than one read (64 KiB).
            assert 0 < max(sizes) <= 65536, f"{client.kind}: largest frame {max(sizes)}"
        else:
            assert sizes == frame_sizes, f"{client.kind}: frame boundaries moved"
    assert sender.expect_nothing(0.2) == b""


def test_every_slot_receives_when_all_are_taken(relay_factory):
    relay = relay_factory(args=("-c", "32"))
    clients = [relay.connect("WS") for _ in range(32)]
    assert sorted(int(c.slot) for c in clients) == list(range(32))
    assert clients[-1].syn["active"] == "32"
    sender = clients[len(clients) // 2]
    sender.send("to all 31 others")
    for c in clients:
        if c is not sender:
            assert c.recv_payload() == (TEXT, b"to all 31 others"), f"slot {c.slot}"
    assert sender.expect_nothing(0.2) == b""


class FrameReader(threading.Thread):
    """Collects the payloads of the server frames a Ws13Client receives, until size bytes."""

    def __init__(self, client, size):
        super().__init__(daemon=True)
        self.client, self.size, self.payloads, self.error = client, size, [], None

    def run(self):
        total = 0
        try:
            while total < self.size:
                _, payload = self.client.recv_frame(timeout=scaled(30))
                self.payloads.append(payload)
                total += len(payload)
        except Exception as e:  # reported by the test
            self.error = e


def test_concurrent_senders_never_mix_inside_a_frame(relay):
    """Two sources stream to one WebSocket target at once: they take turns on its write
    buffers, so every frame holds the bytes of one source, in that source's order."""
    size = 1 << 20
    receiver = relay.track(relay_clients.Ws13Client(relay.port))
    receiver.handshake()
    relay.wait_ready(receiver)
    senders = [relay.connect("RAW"), relay.connect("RAW")]
    # Source 0 sends only bytes below 0x80, source 1 only bytes from 0x80 on.
    streams = [bytes(b & 0x7F for b in os.urandom(size)), bytes(b | 0x80 for b in os.urandom(size))]
    reader = FrameReader(receiver, 2 * size)
    reader.start()
    # Each source is also a target of the other and must read, or it would hold it up.
    cross = [Collector(senders[0], size), Collector(senders[1], size)]
    for c in cross:
        c.start()
    threads = [send_in_background(s, d) for s, d in zip(senders, streams)]
    for t in threads + cross:
        t.join(60)
    reader.join(60)
    assert reader.error is None, reader.error
    assert cross[0].data == streams[1] and cross[1].data == streams[0]
    got = [bytearray(), bytearray()]
    for payload in reader.payloads:
        high = payload[0] >> 7
        assert all(b >> 7 == high for b in payload), "a frame mixes two sources"
        got[high] += payload
    assert got[0] == streams[0] and got[1] == streams[1]
