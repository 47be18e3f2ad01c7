"""WebSocket clients on the wire: frame sizes, many frames per read, frames that arrive
with the handshake, split handshakes, control frames, and blocks of a full packet."""

import os
import random
import re
import time

import pytest

from relay_clients import BINARY, DRAFT76, TEXT, Draft76Client, Ws13Client, ws13_frame

INVALID_HANDSHAKE = "\n\tInvalid or unsupported WebSocket handshake from the client!\n"


def connect_ws13(relay, **kw):
    client = relay.track(Ws13Client(relay.port))
    client.handshake(**kw)
    return relay.wait_ready(client)


def connect_draft76(relay, **kw):
    client = relay.track(Draft76Client(relay.port))
    client.handshake(**kw)
    return relay.wait_ready(client)


@pytest.mark.parametrize("size", [125, 126, 65535, 65536])
def test_frame_lengths_relay_whole(relay_factory, size):
    # A 64 KiB frame with its 14-byte header needs a read buffer above 65550 bytes.
    relay = relay_factory(args=("-L", 70000, "-c", 4))
    raw = relay.connect("RAW")
    ws = relay.connect("WS")
    sender = connect_ws13(relay)
    payload = os.urandom(size)
    sender.send_frame(payload, opcode=2)
    assert raw.read_exact(size) == payload
    assert ws.recv_payload()[1] == payload
    assert ws.expect_nothing(0.2) == b""


@pytest.mark.parametrize("payload_size", [4087, 4088, 100000])
def test_frame_beyond_the_read_buffer_arrives_whole(relay, payload_size):
    """At the default packet length a read holds 4096 bytes: a masked frame larger than
    that comes in over several reads and still reaches WebSocket receivers as one message;
    raw receivers get its bytes as they come."""
    raw = relay.connect("RAW")
    ws = relay.connect("WS")
    sender = connect_ws13(relay)
    payload = os.urandom(payload_size)
    sender.send_frame(payload, opcode=2)
    assert raw.read_exact(payload_size) == payload
    got = b""
    frames = 0
    while len(got) < payload_size:
        kind, piece = ws.recv_payload()
        got += piece
        frames += 1
    assert got == payload
    assert frames == 1
    assert relay.error_lines() == []
    # The sender goes on relaying.
    sender.send_frame(b"still relaying")
    assert raw.read_exact(14) == b"still relaying"


@pytest.mark.parametrize(
    "wire_after, why",
    [
        (ws13_frame(b"unmasked", mask=False), "unmasked client frame"),
        (ws13_frame(b"a", fin=False) + ws13_frame(b"b"), "new message inside a fragmented one"),
        (ws13_frame(b"x", opcode=0), "continuation of nothing"),
        (ws13_frame(b"x", opcode=3), "reserved opcode"),
    ],
    ids=["unmasked", "data-frame-inside-fragments", "stray-continuation", "reserved-opcode"],
)
def test_protocol_errors_are_closed_with_1002(relay, wire_after, why):
    raw = relay.connect("RAW")
    sender = connect_ws13(relay)
    sender.send(ws13_frame(b"before") + wire_after)
    assert raw.read_exact(6) == b"before"
    frames = []
    while True:
        frame = sender.recv_frame()
        frames.append(frame)
        if frame[0] == 0x08:
            break
    assert frames[-1] == (0x08, b"\x03\xea"), why  # 1002
    assert sender.wait_closed(2), why
    relay.fin_line(sender.slot)
    assert relay.error_lines() == []


def frames_case(name):
    """(bytes the sender writes at once, payloads the relay must deliver, pong expected)."""
    rnd = random.Random(name)
    if name == "300-small-frames-one-read":
        payloads = [b"frame%03d" % i for i in range(300)]
        return b"".join(ws13_frame(p) for p in payloads), payloads, None
    if name == "1000-frames-across-reads":
        payloads = [bytes(rnd.getrandbits(8) for _ in range(rnd.randint(1, 60))) for _ in range(1000)]
        return b"".join(ws13_frame(p, opcode=2) for p in payloads), payloads, None
    if name == "ping-and-empty-between-data":
        wire = ws13_frame(b"before") + ws13_frame(b"knock", opcode=9) + ws13_frame(b"")
        wire += ws13_frame(b"middle") + ws13_frame(b"after")
        # The empty message is a message: WebSocket receivers get it (raw ones no bytes).
        return wire, [b"before", b"", b"middle", b"after"], b"knock"
    if name == "fragmented-message":
        wire = ws13_frame(b"frag1-", fin=False) + ws13_frame(b"frag2-", opcode=0, fin=False)
        wire += ws13_frame(b"frag3", opcode=0)
        # One message, however it was fragmented.
        return wire, [b"frag1-frag2-frag3"], None
    raise ValueError(name)


@pytest.mark.parametrize(
    "case",
    ["300-small-frames-one-read", "1000-frames-across-reads", "ping-and-empty-between-data", "fragmented-message"],
)
def test_frames_written_together_relay_one_by_one(relay, case):
    wire, payloads, pong = frames_case(case)
    raw = relay.connect("RAW")
    ws = relay.connect("WS")
    sender = connect_ws13(relay)
    sender.send(wire)
    assert raw.read_exact(sum(map(len, payloads))) == b"".join(payloads)
    got = [ws.recv_payload()[1] for _ in payloads]
    assert got == payloads
    assert ws.expect_nothing(0.2) == b""
    if pong is not None:
        assert sender.recv_frame() == (0x0A, pong)


@pytest.mark.parametrize(
    "blocks",
    [[b"hello"], [b"one", b"two", b"three"], [b"x" * 4000]],
    ids=["hello", "three-frames-one-write", "near-full-read"],
)
def test_draft76_payloads_arrive_without_framing_bytes(relay, blocks):
    raw = relay.connect("RAW")
    ws = relay.connect("WS")
    sender = connect_draft76(relay)
    sender.send(b"".join(b"\x00" + b + b"\xff" for b in blocks))
    joined = b"".join(blocks)
    assert raw.read_exact(len(joined)) == joined
    assert raw.expect_nothing(0.2) == b"", "bytes beyond the payloads (a terminator?)"
    assert [ws.recv_payload()[1] for _ in blocks] == blocks


@pytest.mark.parametrize("kind", ["WS13", "WS76"])
def test_frame_in_the_handshake_segment_is_relayed(relay, kind):
    raw = relay.connect("RAW")
    if kind == "WS13":
        connect_ws13(relay, trailer=ws13_frame(b"early bird"))
    else:
        client = relay.track(Draft76Client(relay.port))
        client.send(client.request_head() + client.body + b"\x00early bird\xff")
        client.read_until(b"\r\n\r\n")
        assert client.read_exact(16) == client.answer
    assert raw.read_exact(10) == b"early bird"


@pytest.mark.parametrize(
    "kind, split",
    [("WS13", "inside-the-key-header"), ("WS13", "three-pieces"), ("WS76", "body-100ms-later")],
)
def test_handshake_split_over_segments_is_accepted(relay, kind, split):
    raw = relay.connect("RAW")
    if kind == "WS13":
        client = relay.track(Ws13Client(relay.port))
        at = client.request().index(b"Sec-WebSocket-Key:") + 10
        client.handshake(pieces=[at] if split == "inside-the-key-header" else [5, at])
        client.send_frame(b"after split")
    else:
        client = relay.track(Draft76Client(relay.port))
        client.handshake(body_delay=0.1)
        client.send_payload(b"after split")
    relay.wait_ready(client)
    # The request's bytes are never relayed: the first bytes the receiver sees are the payload.
    assert raw.read_exact(11) == b"after split"
    assert INVALID_HANDSHAKE not in relay.stdout()


def test_ping_gets_pong_and_relaying_goes_on(relay):
    raw = relay.connect("RAW")
    ws = relay.connect("WS", ping_interval=0.2, ping_timeout=1.0)
    assert ws.ping(b"explicit") < 1.0
    # Keep-alive pings go out every 0.2 s meanwhile; a missing pong would close the client.
    for i in range(5):
        raw.send(b"tick%d" % i)
        assert ws.recv_payload() == (TEXT, b"tick%d" % i)
        ws.send(b"tock%d" % i)
        assert raw.read_exact(5) == b"tock%d" % i
        time.sleep(0.25)
    assert ws.ping() < 1.0


def test_close_frame_is_answered_and_ends_the_connection(relay):
    client = connect_ws13(relay)
    client.send_frame(b"\x03\xe8bye", opcode=8)
    assert client.recv_frame() == (0x08, b"\x03\xe8")
    assert client.wait_closed(2)
    relay.fin_line(client.slot)


@pytest.mark.parametrize(
    "size, frames",
    [(4096, [4096]), (4097, [4096, 1])],
    ids=["full-packet", "full-packet-plus-one"],
)
def test_raw_blocks_of_a_full_packet_reach_websocket_receivers(relay, size, frames):
    """A read holds at most the packet length; each read is one frame for a WebSocket
    receiver, however big."""
    receivers = [relay.connect("WS"), relay.connect("WSS"), relay.connect("WS76")]
    sender = relay.connect("RAW")
    block = (bytes(range(1, 128)) * 40)[:size]  # text, so draft-76 carries it too
    sender.send(block)
    for r in receivers:
        got = [r.recv_payload() for _ in frames]
        assert [len(p) for _, p in got] == frames, r.kind
        assert b"".join(p for _, p in got) == block, r.kind


def test_a_reused_slot_starts_a_fresh_websocket_session(relay_factory):
    """With two slots, every new client lands in the slot the last one left: its framing
    and text/binary state must be its own, not the previous session's."""
    relay = relay_factory(args=("-c", 2))
    sender = relay.connect("RAW")
    sessions = [("WS", b"\x00\xfe binary for good", BINARY), ("WS76", b"draft-76 now", DRAFT76), ("WS", b"text again", TEXT)]
    slots = set()
    for kind, block, frame_kind in sessions:
        receiver = relay.connect(kind)
        slots.add(receiver.slot)
        sender.send(block)
        assert receiver.recv_payload(len(block)) == (frame_kind, block), kind
        receiver.close()
        relay.fin_line(receiver.slot, start=receiver.syn.end())
    assert len(slots) == 1
