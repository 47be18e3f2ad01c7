"""Relays bridged into one room over a real NATS cluster on 127.0.0.1.

Three relays on a two-node cluster behave as one relay for every client kind; rooms are
apart; a relay that cannot reach NATS relays locally and joins once it can.
"""

import os
import random
import re
import time
from pathlib import Path

import pytest

from conftest import TIME_SCALE
from bridge_nats import Reader, bridged, close_and_settle, metrics, nats_cluster, operator_setup, tls_setup  # noqa: F401 - fixture
from relay_clients import BINARY, TEXT
from timing import scaled

ROOM = "main"
SUBJECT = "polyrelay.room.%s"


def three_relays(relay_factory, cluster, room=ROOM):
    """Relays A and B on node 1, C on node 2, each with the other node as second seed, and
    the room's interest spread over both nodes."""
    n1, n2 = cluster.start(2)
    relays = {
        "A": bridged(relay_factory, [n1, n2], room),
        "B": bridged(relay_factory, [n1, n2], room),
        "C": bridged(relay_factory, [n2, n1], room),
    }
    cluster.wait_interest(SUBJECT % room, {n1: 2, n2: 1})
    return relays


def text_messages(count):
    """UTF-8 text messages with a sequence number and two-, three- and four-byte characters
    (Latin, Arabic, CJK, an emoji)."""
    return [f"{i:06d} caf\u00e9 \u0645\u0631\u062d\u0628\u0627 \u4f60\u597d \U0001F44D ".encode() * 20
            for i in range(count)]


# Sender (relay, kind), what it sends, receivers (relay, kind). Binary: one stream written
# as fast as the socket takes it; text: WebSocket messages, each a relayed block.
ROOM_TABLE = [
    ("A", "RAW", "stream", 4 << 20, [("B", "WS"), ("C", "TLS")]),
    ("C", "WS", "text", 400, [("A", "RAW"), ("B", "WSS")]),
    ("B", "WSS", "binary", 300, [("C", "RAW"), ("A", "WS")]),
]


def test_three_relays_on_two_nodes_are_one_room(nats_cluster, relay_factory):
    relays = three_relays(relay_factory, nats_cluster)
    rng = random.Random(14)
    for sender_at, sender_kind, what, amount, receivers_at in ROOM_TABLE:
        case = f"{sender_kind} on {sender_at} ({what})"
        sender = relays[sender_at].connect(sender_kind)
        receivers = [(kind, relays[at].connect(kind)) for at, kind in receivers_at]
        if what == "stream":
            messages = [rng.randbytes(amount)]
        elif what == "text":
            messages = text_messages(amount)
        else:
            messages = [bytes([0xFF, 0xFE]) + rng.randbytes(rng.randrange(1, 3000)) for _ in range(amount)]
        total = sum(len(m) for m in messages)
        readers = [Reader(client, total, 60) for _, client in receivers]
        for r in readers:
            r.start()
        for m in messages:
            if what == "text":
                sender.send(m.decode())
            else:
                sender.send_payload(m)
        for r in readers:
            r.join(70)
        for (kind, _), r in zip(receivers, readers):
            assert r.error is None, f"{case} -> {kind}: {r.error!r}"
            assert len(r.data) == total, f"{case} -> {kind}: {len(r.data)} of {total} bytes"
            assert bytes(r.data) == b"".join(messages), f"{case} -> {kind}: bytes differ"
            if kind in ("WS", "WSS") and what != "stream":
                # A message that fits one read stays one frame, of its own kind.
                want = TEXT if what == "text" else BINARY
                assert r.frames == [(want, len(m)) for m in messages], f"{case} -> {kind}: frames"
        assert sender.expect_nothing(0.5) == b"", f"{case}: the sender got data back"
        for relay in relays.values():
            close_and_settle(relay)
    for name, relay in relays.items():
        assert relay.unexpected_errors() == []
        m = metrics(relay)
        assert m["polyrelay_bridge_connected"] == 1, name
        assert m["polyrelay_bridge_published_messages_total"] > 0, name
        assert m["polyrelay_bridge_received_messages_total"] > 0, name
        assert m["polyrelay_bridge_dropped_messages_total"] == 0, name
        assert m["polyrelay_bridge_reconnects_total"] == 0, name


def test_rooms_on_one_cluster_do_not_see_each_other(nats_cluster, relay_factory):
    n1, n2 = nats_cluster.start(2)
    red_1 = bridged(relay_factory, [n1], "red")
    blue = bridged(relay_factory, [n2], "blue")
    red_2 = bridged(relay_factory, [n2], "red")
    nats_cluster.wait_interest(SUBJECT % "red", {n1: 1, n2: 1})
    nats_cluster.wait_interest(SUBJECT % "blue", {n2: 1})
    red_sender = red_1.connect("RAW")
    red_receiver = red_2.connect("RAW")
    blue_client = blue.connect("RAW")
    red_sender.send(b"for the red room")
    assert red_receiver.read_exact(16) == b"for the red room"
    blue_client.send(b"for the blue room")
    assert blue_client.expect_nothing(0.5) == b""
    assert red_receiver.expect_nothing(0.5) == b""
    assert red_sender.expect_nothing(0.1) == b""


def test_nats_down_at_start_relays_locally_then_joins(nats_cluster, relay_factory):
    """No server at start: the relay says so, relays locally, keeps what it publishes up to
    its buffer and counts what does not fit; once the server is up it joins the room."""
    node = nats_cluster.node()
    lonely = bridged(relay_factory, [node], ROOM, start=False)
    lonely.start()
    lonely.wait_output("!! bridge cannot reach ", 5.0)
    lonely.expect_error(r"^!! bridge cannot reach nats://127\.0\.0\.1:\d+ room main")
    lonely.expect_error(r"^!! bridge dropped \d+ messages room main  published while no server")

    # Local relaying works without the bridge: 12 MiB, more than the 8 MiB kept for NATS.
    sender = lonely.connect("RAW")
    local = lonely.connect("WS")
    stream = random.Random(7).randbytes(12 << 20)
    reader = Reader(local, len(stream), 60)
    reader.start()
    sender.send(stream)
    reader.join(70)
    assert bytes(reader.data) == stream

    node.start()
    lonely.wait_output(f":: bridge connected nats://127.0.0.1:{node.port} room main", 10.0)
    # What did not fit was counted and said before the connected line.
    dropped = [int(n) for n in re.findall(r"!! bridge dropped (\d+) messages", lonely.stdout())]
    assert dropped and sum(dropped) > 0

    other = bridged(relay_factory, [node], ROOM)
    nats_cluster.wait_interest(SUBJECT % ROOM, {node: 2})
    far = other.connect("RAW")
    # The relay that joined late now relays across: both ways.
    sender.send(b"after the join")
    assert far.read_exact(14, timeout=scaled(5)) == b"after the join"
    assert local.recv_payload(timeout=scaled(5))[1] == b"after the join"
    far.send(b"and back")
    assert sender.read_exact(8, timeout=scaled(5)) == b"and back"
    assert local.recv_payload(timeout=scaled(5))[1] == b"and back"

    # Every loss it counted it also said, and /metrics and the closing line agree.
    m = metrics(lonely)
    assert m["polyrelay_bridge_connected"] == 1
    assert m["polyrelay_bridge_dropped_messages_total"] == sum(dropped)
    assert m["polyrelay_bridge_published_messages_total"] > 0
    assert lonely.stop() == 0
    closing = re.search(r":: bridge closed room main  published \d+, received (\d+), dropped (\d+)", lonely.stdout())
    assert closing and int(closing.group(2)) == sum(dropped) and int(closing.group(1)) == 1


def test_tls_seed_with_ca_file_and_credentials(nats_cluster, relay_factory, tmp_path, monkeypatch):
    """A server that speaks only TLS and accepts only users of its operator: relays with
    the CA and a user's credentials join the room; one that trusts another CA, or brings
    no credentials, stays out (and relays locally)."""
    suppressions = Path(__file__).with_name("bridge_tsan.supp")
    monkeypatch.setenv("TSAN_OPTIONS", f"{os.environ.get('TSAN_OPTIONS', '')} suppressions={suppressions}".strip())
    ca, tls_conf = tls_setup(tmp_path / "pki")
    other_ca, _ = tls_setup(tmp_path / "other-pki")
    auth_conf = operator_setup(tmp_path / "auth")
    creds = tmp_path / "auth" / "user.creds"
    node = nats_cluster.node(extra=tls_conf + auth_conf)
    node.start()
    assert node.url.startswith("tls://localhost:")

    a = bridged(relay_factory, [node], ROOM, extra=["--nats-ca", ca, "--nats-creds", creds])
    b = bridged(relay_factory, [node], ROOM, extra=["--nats-ca", ca, "--nats-creds", creds])
    nats_cluster.wait_interest(SUBJECT % ROOM, {node: 2})
    refused = []
    for what, extra in (("another CA", ["--nats-ca", other_ca, "--nats-creds", creds]),
                        ("no credentials", ["--nats-ca", ca])):
        r = bridged(relay_factory, [node], ROOM, extra=extra, start=False)
        # Not reached while the library retries; given up once it judges the refusal final.
        r.expect_error(r"^!! bridge cannot reach tls://localhost:\d+ room main  relaying locally")
        r.expect_error(r"^!! bridge gave up on tls://localhost:\d+ room main  .*; relaying locally only$")
        r.start()
        r.wait_output(re.compile(r"!! bridge gave up on "), 10.0)
        refused.append((what, r))

    sender = a.connect("RAW")
    receiver = b.connect("WSS")
    outsiders = [(what, r.connect("RAW")) for what, r in refused]
    sender.send(b"over tls with credentials")
    assert receiver.recv_payload(timeout=scaled(5)) == (TEXT, b"over tls with credentials")
    for what, client in outsiders:
        assert client.expect_nothing(0.5) == b"", what
    for what, r in refused:
        assert ":: bridge connected" not in r.stdout(), what


def test_payloads_larger_than_the_servers_largest_message_arrive_whole(nats_cluster, relay_factory):
    """A server that takes at most 1,000 bytes a message: 4,095-byte blocks and ~3,000-byte
    text messages cross in pieces, in order; the text pieces are cut between characters,
    so a WebSocket receiver on the other relay gets every piece as a text frame."""
    node = nats_cluster.node(extra="max_payload: 1000")
    node.start()
    a = bridged(relay_factory, [node], ROOM)
    b = bridged(relay_factory, [node], ROOM)
    nats_cluster.wait_interest(SUBJECT % ROOM, {node: 2})
    raw, text_sender = a.connect("RAW"), a.connect("WS")
    raw_receiver, ws_receiver = b.connect("RAW"), b.connect("WS")

    # Split points land inside characters unless the cut moves: "é" and "你" alternate with
    # ASCII at odd offsets, 3,000 bytes and more a message.
    texts = [(f"{i:04d}" + "caf\u00e9 \u4f60\u597d x" * 200)[: 900 + 7 * i] for i in range(40)]
    for t in texts:
        text_sender.send(t)
    got_text = Reader(ws_receiver, sum(len(t.encode()) for t in texts), 30)
    got_text.run()
    assert bytes(got_text.data) == "".join(texts).encode()
    assert all(kind == TEXT and size <= 1000 for kind, size in got_text.frames), got_text.frames[:10]
    assert len(got_text.frames) > len(texts)  # they did cross in pieces
    raw_receiver.read_exact(len(got_text.data), timeout=scaled(10))  # the same text, as bytes
    # Neither WebSocket client reads the stream below; they would hold it up.
    close_and_settle(a)
    close_and_settle(b)
    raw, raw_receiver = a.connect("RAW"), b.connect("RAW")

    stream = random.Random(3).randbytes(1 << 20)
    reader = Reader(raw_receiver, len(stream), 30)
    reader.start()
    raw.send(stream)
    reader.join(35)
    assert bytes(reader.data) == stream
    assert metrics(a)["polyrelay_bridge_published_messages_total"] >= len(stream) // 1000


BAD_SETTINGS = [
    (["--nats", "127.0.0.1:4222"], r"^!! bridge --nats 127\.0\.0\.1:4222: expected nats://host:port"),
    (["--nats", "nats://127.0.0.1:4222,ws://127.0.0.1:1"], r"^!! bridge --nats nats://127\.0\.0\.1:4222,ws://"),
    (["--nats", "nats://127.0.0.1:4222", "--room", "a.b"], r"^!! bridge --room a\.b: expected 1 to 64 letters"),
    (["--nats", "nats://127.0.0.1:4222", "--room", "x" * 65], r"^!! bridge --room x{65}: expected"),
    (["--nats", "nats://127.0.0.1:4222", "--nats-ca", "/nonexistent/ca.pem"], r"^!! bridge --nats-ca /nonexistent/ca\.pem$"),
]


def test_settings_the_bridge_cannot_use_end_the_relay_with_one_line(relay_factory):
    for args, line in BAD_SETTINGS:
        r = relay_factory(args=args, start=False, cert=False)
        r.expected_rc = 1
        r.expect_error(line)
        r.expect_error(r"^!! bridge natsOptions_")  # the library's own words, when it has any
        r.start(wait=False)
        assert r.wait_exit(10) == 1, args
        assert re.search(line, r.stdout(), re.M), (args, r.stdout())
        assert ":: waiting for client connection" not in r.stdout(), args


def test_a_stalled_local_receiver_holds_up_neither_the_room_nor_its_neighbours(nats_cluster, relay_factory):
    """A publisher floods the room (150,000 messages, 150 MB) while one local receiver has
    stopped reading and another reads: the stalled one is dropped, the room's delivery
    goes on at the reading one's pace, and it gets every message the relay did not say
    it lost (the NATS client may drop what arrives faster than the relay delivers; those
    are counted, printed, and the closing line's count equals the printed ones)."""
    import socket
    if TIME_SCALE > 1:
        pytest.skip("needs the relay at full speed: not under a sanitizer")
    node = nats_cluster.node(extra='max_pending: 536870912\nwrite_deadline: "60s"')
    node.start()
    r = bridged(relay_factory, [node], "slow")
    r.expect_error(r"^!! bridge dropped \d+ messages room slow  from the room while the local clients fell behind$")
    r.expect_error(r"^!! server_\d\d+  receiver too slow")
    nats_cluster.wait_interest("polyrelay.room.slow", {node: 1})
    stalled = r.connect("RAW", rcvbuf=4096)  # never reads
    healthy = r.connect("RAW")
    reader = Reader(healthy, 150_000_000, 120)
    reader.start()
    flood = socket.create_connection(("127.0.0.1", node.port), timeout=scaled(10))
    flood.recv(4096)  # INFO
    flood.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\n')
    payload = b"x" * 1000
    batch = (b"PUB polyrelay.room.slow 1000\r\n" + payload + b"\r\n") * 1000
    for _ in range(150):
        flood.sendall(batch)
    flood.sendall(b"PING\r\n")
    answer = b""
    while b"PONG" not in answer:  # the server has taken all of them (it may ping us too)
        chunk = flood.recv(4096)
        assert chunk, "the server closed the publishing connection"
        answer += chunk
    flood.close()
    r.wait_output(re.compile(r"!! server_%s  receiver too slow" % stalled.slot), 30.0)
    # Delivery has settled when the reading client gets nothing more for a second.
    last, since = -1, time.monotonic()
    while time.monotonic() - since < 1.0:
        if len(reader.data) != last:
            last, since = len(reader.data), time.monotonic()
        time.sleep(0.1)
    assert r.stop() == 0
    out = r.stdout()
    said = sum(int(n) for n in re.findall(r"!! bridge dropped (\d+) messages room slow  from the room", out))
    closing = re.search(r":: bridge closed room slow  published \d+, received (\d+), dropped (\d+)", out)
    assert closing and int(closing.group(2)) == said
    assert int(closing.group(1)) + said == 150_000
    assert len(reader.data) == (150_000 - said) * 1000, f"{len(reader.data)} bytes, {said} said lost"
    stalled.close()
