"""What the relay prints while it serves, and how it tells the client kinds apart."""

import re
import socket
import ssl
import time

import pytest

from conftest import scaled
from relay_clients import KINDS, LABELS, RawClient, SClient, Stream, Ws13Client, tls_context

INVALID_HANDSHAKE = "\n\tInvalid or unsupported WebSocket handshake from the client!\n"


@pytest.mark.parametrize(
    "cert, args, kinds",
    [(True, (), "RAW TLS WS WSS  max connections: 1024"),
     (False, (), "RAW WS  max connections: 1024"),
     (True, ("-c", 5), "RAW TLS WS WSS  max connections: 5")],
    ids=["certificate", "no-certificate", "five-slots"],
)
def test_listening_line(relay_factory, cert, args, kinds):
    relay = relay_factory(cert=cert, args=args)
    assert f"\n:: bind(0.0.0.0:{relay.port})  {kinds}\n:: waiting for client connection...\n" in relay.stdout()


@pytest.mark.parametrize("kind", KINDS)
def test_connection_line_label_and_fin_line(relay, kind):
    client = relay.connect(kind)
    syn = client.syn
    assert (syn["active"], syn["max"], syn["label"]) == ("01", "1024", LABELS[kind])
    start = syn.end()
    client.close()
    fin = relay.fin_line(syn["slot"], start=start)
    assert (fin["active"], fin["max"], fin["so"]) == ("00", "1024", syn["so"])
    assert (fin["peer"], fin["kind"]) == (f"127.0.0.1:{client.local_port}", LABELS[kind])


def test_active_count_follows_connections(relay):
    first = relay.connect("WS")
    second = relay.connect("RAW")
    assert (first.syn["active"], second.syn["active"]) == ("01", "02")
    second.close()
    assert relay.fin_line(second.slot)["active"] == "01"
    first.close()
    assert relay.fin_line(first.slot)["active"] == "00"


def test_two_clients_half_a_second_apart_get_two_whole_lines(relay):
    """Output goes to a file: each connection is one whole line, kind included, printed
    at once; nothing is overwritten or merged, and no carriage return is written."""
    first = relay.track(RawClient(relay.port))
    time.sleep(0.5)
    second = relay.track(RawClient(relay.port))
    lines = relay.labelled_lines(2)
    by_port = {int(m["cport"]): m for m in lines}
    assert set(by_port) == {first.local_port, second.local_port}, relay.stdout()
    for m in lines:
        assert m["label"] == "RAW" and m["nl"], m.group(0)
    assert "\r" not in relay.stdout()
    syn_lines = [l for l in relay.stdout().split("\n") if ":: SYN from" in l]
    assert len(syn_lines) == 2 and all(l.startswith(":: SYN from") and l.endswith("RAW") for l in syn_lines), syn_lines
    first.send(b"from first")
    assert second.read_exact(10) == b"from first"
    second.send(b"from second")
    assert first.read_exact(11) == b"from second"


def test_tls_client_without_certificate_is_closed_at_once(relay_factory):
    relay = relay_factory(cert=False)
    sock = socket.create_connection(("127.0.0.1", relay.port), timeout=scaled(5))
    port = sock.getsockname()[1]
    start = time.monotonic()
    with pytest.raises((ssl.SSLError, OSError)):
        tls_context().wrap_socket(sock, server_hostname="127.0.0.1").close()
    sock.close()
    assert time.monotonic() - start < scaled(0.45), "closed only after the detection time-out"
    relay.expect_error(r"^!! SYN from 127\.0\.0\.1:%d  :: server_\d\d\.refused  so \d+  TLS: no certificate is loaded$" % port)
    relay.wait_output(re.compile(
        r"!! SYN from 127\.0\.0\.1:%d  :: server_(\d\d)\.refused  so (\d+)  TLS: no certificate is loaded\n"
        r":: server_\1\.fin  active 00/1024  so \2  127\.0\.0\.1:%d  -\n" % (port, port)
    ))
    # Plain and WebSocket clients are still served.
    raw = relay.connect("RAW")
    ws = relay.connect("WS")
    ws.send(b"plain still works")
    assert raw.read_exact(17) == b"plain still works"


@pytest.mark.parametrize("kind, low, high", [("RAW", 0.4, 2.0), ("TLS", 0.4, 1.5)])
def test_silent_client_is_labelled_after_detection_times_out(relay, kind, low, high):
    """A client that says nothing for 500 ms (after connecting, or after its TLS
    handshake) starts receiving as raw; then it is relayed like any other."""
    start = time.monotonic()
    client = relay.connect(kind, ready=False)
    relay.wait_ready(client)
    elapsed = time.monotonic() - start
    assert low <= elapsed <= scaled(high), f"{kind} labelled after {elapsed:.2f}s"
    sender = relay.connect("WS")
    sender.send(b"to the quiet one")
    assert client.read_exact(16) == b"to the quiet one"


def test_client_beyond_the_client_count_is_refused_and_the_next_is_served(relay_factory):
    relay = relay_factory(args=("-c", 2))
    relay.expect_error(r"^!! full: 2 of 2 clients connected; refused 127\.0\.0\.1:\d+")
    assert "max connections: 2\n" in relay.stdout()
    first = relay.connect("RAW")
    second = relay.connect("WS")
    refused = relay.track(RawClient(relay.port))  # the kernel completes the connect
    refused.send(b"let me in")
    assert refused.wait_closed(3), "a raw client beyond the count was not closed"
    relay.wait_output(re.compile(r"!! full: 2 of 2 clients connected; refused 127\.0\.0\.1:%d" % refused.local_port))
    second.send(b"two of us")
    assert first.read_exact(9) == b"two of us"

    first.close()
    relay.fin_line(first.slot)
    later = relay.connect("RAW")
    assert later.syn["active"] == "02"
    second.send(b"now again")
    assert later.read_exact(9) == b"now again"


@pytest.mark.parametrize("client_kind", ["s_client", "python-ssl"])
def test_tls_client_that_sends_at_once_has_its_first_block_relayed(relay, client_kind):
    receiver = relay.connect("RAW")
    data = b"first block from a TLS client\n"
    if client_kind == "s_client":
        client = relay.track(SClient(relay.port, data))
    else:
        client = relay.track(Stream(relay.port, tls=tls_context(relay.cert)))
        client.send(data)
    assert receiver.read_exact(len(data)) == data
    labels = [m["label"] for m in relay.labelled_lines(2)]
    assert labels == ["RAW", "TLS"]
    assert INVALID_HANDSHAKE not in relay.stdout()
    receiver.send(b"and back\n")
    got = client.read(9) if client_kind == "s_client" else client.read_exact(9)
    assert got == b"and back\n"

