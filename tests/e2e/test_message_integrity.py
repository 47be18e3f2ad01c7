"""Messages keep their boundaries end to end.

- A WebSocket message up to --max-message reaches WebSocket receivers as one message,
  however its sender fragmented it; a longer one as consecutive whole messages of at most
  that size, text cut only between characters; an empty message is a message.
- A sender that stalls in the middle of a message delays only its own message: another
  sender's messages go through meanwhile (two messages are never interleaved on one
  connection, so the stalled one is collected, not streamed).
- UTF-8 text streamed by a raw client reaches WebSocket receivers as text frames however
  the reads cut it.
"""

import time

import pytest

from relay_clients import BINARY, TEXT, Ws13Client, ws13_frame
from timing import scaled


def fragments(payload, size, opcode):
    """The client frames of one message cut into fragments of size bytes."""
    pieces = [payload[i : i + size] for i in range(0, len(payload), size)] or [b""]
    wire = b""
    for i, piece in enumerate(pieces):
        wire += ws13_frame(piece, opcode=opcode if i == 0 else 0, fin=i == len(pieces) - 1)
    return wire


def ws_sender(relay):
    client = relay.track(Ws13Client(relay.port))
    client.handshake()
    relay.wait_ready(client)
    return client


MAX = 65536  # --max-message in these tests: small, so the limit is cheap to cross

# (case, payload, fragment size, opcode, sizes the receiver must see)
CASES = [
    ("empty text", b"", 16, 1, [0]),
    ("empty binary", b"", 16, 2, [0]),
    ("text in 7-byte fragments", ("h\u00e9llo w\u00f6rld " * 500).encode(), 7, 1, [7000]),
    ("binary in 1000-byte fragments", bytes(range(256)) * 200, 1000, 2, [51200]),
    ("text at the limit", b"a" * MAX, 4096, 1, [MAX]),
    ("binary over the limit", b"\xff" * (3 * MAX + 5), 8192, 2, [MAX, MAX, MAX, 5]),
]


@pytest.mark.parametrize("case, payload, size, opcode, sizes", CASES, ids=[c[0] for c in CASES])
def test_a_message_arrives_whole_however_it_was_fragmented(relay_factory, case, payload, size, opcode, sizes):
    relay = relay_factory(args=("--max-message", str(MAX)))
    receivers = [relay.connect("WS"), relay.connect("WSS")]
    raw = relay.connect("RAW")
    sender = ws_sender(relay)
    sender.send(fragments(payload, size, opcode))
    kind = TEXT if opcode == 1 else BINARY
    for r in receivers:
        got = [r.recv_payload() for _ in sizes]
        assert [len(p) for _, p in got] == sizes, (case, r.kind)
        assert all(k == kind for k, _ in got), (case, r.kind)
        assert b"".join(p for _, p in got) == payload, (case, r.kind)
    if payload:
        assert raw.read_exact(len(payload)) == payload
    assert receivers[0].expect_nothing(0.2) == b""


def test_text_over_the_limit_is_cut_between_characters(relay_factory):
    relay = relay_factory(args=("--max-message", str(MAX)))
    receiver = relay.connect("WSS")  # `websockets` refuses a text message that is not UTF-8
    sender = ws_sender(relay)
    text = ("\U0001F44D\u0645" * 20000).encode()  # 4- and 2-byte characters, 120000 bytes
    sender.send(fragments(text, 5000, 1))
    got = b""
    parts = []
    while len(got) < len(text):
        kind, payload = receiver.recv_payload()
        assert kind == TEXT
        assert len(payload) <= MAX
        payload.decode("utf-8")  # whole characters only
        parts.append(len(payload))
        got += payload
    assert got == text
    assert len(parts) == 2, parts


def test_a_sender_stalled_mid_message_delays_nobody_else(relay):
    receiver = relay.connect("WS")
    stalled = ws_sender(relay)
    other = ws_sender(relay)
    # The first fragment of a message, then nothing for a while.
    stalled.send(ws13_frame(b"the start of a long story, ", opcode=1, fin=False))
    time.sleep(0.2)
    began = time.monotonic()
    for i in range(5):
        other.send_frame(b"meanwhile %d" % i, opcode=1)
        assert receiver.recv_payload(timeout=scaled(2)) == (TEXT, b"meanwhile %d" % i)
    assert time.monotonic() - began < 2
    stalled.send(ws13_frame(b"finished at last", opcode=0, fin=True))
    assert receiver.recv_payload() == (TEXT, b"the start of a long story, finished at last")


# A UTF-8 stream written by a raw client in pieces that cut characters, read by the relay
# one piece at a time: WebSocket receivers get text frames only, and all of the text.
UTF8_STREAMS = {
    "emoji": "\U0001F600\U0001F44D\U0001F680 " * 40,
    "arabic": "\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645 " * 40,
    "cjk": "\u4e2d\u6587\u6587\u672c\u3067\u3059 " * 40,
}


@pytest.mark.parametrize("name", list(UTF8_STREAMS))
def test_a_utf8_stream_from_raw_reads_reaches_websocket_receivers_as_text(relay, name):
    data = UTF8_STREAMS[name].encode()
    receivers = [relay.connect("WS"), relay.connect("WSS")]
    sender = relay.connect("RAW")
    for at in range(0, len(data), 97):  # 97 cuts most characters somewhere
        sender.send(data[at : at + 97])
        time.sleep(0.002)  # within the few milliseconds a cut character waits for its end
    for r in receivers:
        got = b""
        while len(got) < len(data):
            kind, payload = r.recv_payload()
            assert kind == TEXT, (name, r.kind, payload[:16])
            got += payload
        assert got == data, (name, r.kind)
