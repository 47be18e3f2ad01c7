"""A connection's kind comes from its first bytes, however late they come.

- An HTTP request sent seconds after connecting (or after a TLS handshake) is answered and
  never relayed, although the silent client was receiving as raw meanwhile: a raw client
  connected before it receives nothing of it.
- A TLS handshake may take its time up to --handshake-timeout; one that does not finish
  within it is dropped, as is an HTTP request that does not end.
- The console's end line of each connection names its peer and its kind.
"""

import re
import socket
import ssl
import time

import pytest

from conftest import TIME_SCALE, scaled
from relay_clients import Ws13Client, tls_context

REQUEST_TIME = 10.0  # each exchange ends well within this

COOKIE = b"Cookie: session=do-not-relay-me\r\n"
PAGE = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + COOKIE + b"\r\n"
HEALTHZ = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + COOKIE + b"\r\n"

# (transport, [(seconds to wait first, bytes)], what the answer holds, console target)
LATE_REQUESTS = [
    pytest.param("plain", [(1.1, PAGE)], b"<title>polyrelay demo</title>", "/", id="page-after-1.1s"),
    pytest.param("plain", [(3.0, HEALTHZ)], b"HTTP/1.1 200 ", "/healthz", id="healthz-after-3s"),
    pytest.param("plain", [(1.1, HEALTHZ[:2]), (0.4, HEALTHZ[2:])], b"HTTP/1.1 200 ", "/healthz",
                 id="healthz-method-cut-after-1.1s"),
    pytest.param("plain", [(1.1, HEALTHZ[:30]), (0.4, HEALTHZ[30:])], b"HTTP/1.1 200 ", "/healthz",
                 id="healthz-headers-cut-after-1.1s"),
    pytest.param("tls", [(1.1, PAGE)], b"<title>polyrelay demo</title>", "/", id="tls-page-1.1s-after-handshake"),
    pytest.param("tls", [(3.0, HEALTHZ)], b"HTTP/1.1 200 ", "/healthz", id="tls-healthz-3s-after-handshake"),
]


def open_stream(relay, transport):
    sock = socket.create_connection(("127.0.0.1", relay.port), timeout=REQUEST_TIME)
    if transport == "tls":
        sock = tls_context(relay.cert).wrap_socket(sock, server_hostname="127.0.0.1")
    return sock


def read_to_end(sock):
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data
            data += chunk
    except (ConnectionError, ssl.SSLError):
        return data


@pytest.mark.parametrize("transport, pieces, answer, target", LATE_REQUESTS)
def test_a_late_request_is_answered_and_never_relayed(relay, transport, pieces, answer, target):
    spy = relay.connect("RAW")
    late = open_stream(relay, transport)
    port = late.getsockname()[1]
    try:
        for wait, data in pieces:
            time.sleep(wait)
            late.sendall(data)
        response = read_to_end(late)
    finally:
        late.close()
    assert response.startswith(b"HTTP/1.1 200 "), response[:300]
    assert answer in response, response[:300]
    kind = "HTTPS" if transport == "tls" else "HTTP"
    relay.wait_output(re.compile(r"^:: SYN from 127\.0\.0\.1:%d  :: server_\d\d+\.http  so \d+  %s GET %s 200$"
                                 % (port, kind, re.escape(target)), re.M))
    leaked = spy.expect_nothing(scaled(0.5))
    assert b"GET" not in leaked and b"Cookie:" not in leaked, leaked
    assert leaked == b"", leaked
    # The spy is still served: the answered client left the room, nothing else changed.
    other = relay.connect("RAW")
    other.send(b"after the request")
    assert spy.read_exact(17) == b"after the request"


def test_a_silent_client_receives_as_raw_until_its_request_and_nothing_after(relay):
    """Silent, a client receives as raw; once its request is seen it leaves the room: its
    answer comes whole, with nothing relayed after the request."""
    spy = relay.connect("RAW")
    late = socket.create_connection(("127.0.0.1", relay.port), timeout=REQUEST_TIME)
    port = late.getsockname()[1]
    try:
        relay.syn_line(port)  # receiving as raw from here on
        time.sleep(0.05)
        spy.send(b"relayed while silent")
        received = b""
        while len(received) < 20:
            received += late.recv(20 - len(received))
        assert received == b"relayed while silent"
        late.sendall(HEALTHZ)
        relay.wait_output(re.compile(r"^:: SYN from 127\.0\.0\.1:%d  :: server_\d\d+\.http  " % port, re.M))
        spy.send(b"sent after the request")
        response = read_to_end(late)
    finally:
        late.close()
    assert response.startswith(b"HTTP/1.1 200 "), response[:300]
    assert b"sent after the request" not in response, response[-300:]
    assert spy.expect_nothing(0.3) == b""


def test_a_late_upgrade_makes_a_websocket_client(relay):
    """A client silent for a while (receiving as raw meanwhile) that then upgrades receives
    frames from then on, not raw bytes, its request reaches nobody, and its end line names
    it WS."""
    spy = relay.connect("RAW")
    late = Ws13Client(relay.port)
    port = late.local_port
    try:
        time.sleep(1.1)
        late.handshake()  # the 101 goes out once it is in the room
        spy.send(b"framed for you")
        assert late.recv_frame() == (1, b"framed for you")
        late.send_frame(b"and back")
        assert spy.read_exact(8) == b"and back"
        assert spy.expect_nothing(0.3) == b""
    finally:
        late.close()
    relay.wait_output(re.compile(r"^:: server_\d\d+\.fin  .*  127\.0\.0\.1:%d  WS$" % port, re.M))


# -- handshake timing ----------------------------------------------------------------------


class Tls12Client:
    """A TLS 1.2 client over memory buffers, so that each of its handshake flights can be
    held back: hello_delay before the ClientHello, flight_delay before the second flight
    (key exchange and Finished); flight_delay None never sends it."""

    def __init__(self, port, cafile):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=REQUEST_TIME)
        ctx = tls_context(cafile)
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_hostname="127.0.0.1")
        self.hello_sent_at = None

    def handshake(self, hello_delay, flight_delay):
        """True once the handshake is done; False when the relay closed the connection."""
        time.sleep(hello_delay)
        flights = 0
        try:
            while True:
                try:
                    self.tls.do_handshake()
                    done = True
                except ssl.SSLWantReadError:
                    done = False
                out = self.outgoing.read()
                if out:
                    if flights == 1:
                        if flight_delay is None:
                            return self.wait_closed()
                        time.sleep(flight_delay)
                    self.sock.sendall(out)
                    flights += 1
                    if flights == 1:
                        self.hello_sent_at = time.monotonic()
                if done:
                    return True
                data = self.sock.recv(65536)
                if not data:
                    return False
                self.incoming.write(data)
        except (ConnectionError, ssl.SSLError):
            return False

    def wait_closed(self):
        # Only the end matters now: what the relay sends is dropped unread.
        while self.sock.recv(65536):
            pass
        return False

    def send(self, data):
        self.tls.write(data)
        self.sock.sendall(self.outgoing.read())

    def close(self):
        self.sock.close()


# (--handshake-timeout, seconds before the ClientHello, seconds before the second flight
#  (None: never), whether the handshake completes)
HANDSHAKE_CASES = [
    pytest.param(10, 1.2, 0.0, True, id="hello-1.2s-late"),
    pytest.param(10, 0.0, 1.2, True, id="second-flight-1.2s-late"),
    pytest.param(1, 0.0, 1.6, False, id="second-flight-past-the-limit"),
    pytest.param(1, 0.0, None, False, id="never-finishes"),
]


@pytest.mark.parametrize("limit, hello_delay, flight_delay, completes", HANDSHAKE_CASES)
def test_tls_handshake_gets_its_time_and_no_more(relay_factory, limit, hello_delay, flight_delay, completes):
    relay = relay_factory(args=["--handshake-timeout", limit])
    spy = relay.connect("RAW")
    client = Tls12Client(relay.port, relay.cert)
    try:
        done = client.handshake(hello_delay, flight_delay)
        assert done == completes
        if completes:
            port = client.sock.getsockname()[1]
            client.send(b"a slow handshake, then data")
            assert spy.read_exact(27) == b"a slow handshake, then data"
            client.close()
            relay.wait_output(re.compile(r"^:: server_\d\d+\.fin  .*  127\.0\.0\.1:%d  TLS$" % port, re.M))
            return
        if flight_delay is None:
            dropped_after = time.monotonic() - client.hello_sent_at
            assert limit - 0.1 <= dropped_after < (limit + 1.0) * TIME_SCALE, dropped_after
        relay.wait_output(re.compile(r"^!! SYN from 127\.0\.0\.1:\d+  :: server_\d\d+\.refused  so \d+  "
                                     r"TLS: handshake not finished in time$", re.M))
    finally:
        client.close()


def test_a_request_that_does_not_end_is_answered_400_at_the_limit(relay_factory):
    relay = relay_factory(args=["--handshake-timeout", 1])
    relay.expect_error(r"^!! SYN from .*refused.*HTTP: 400 the request did not end in time$")
    spy = relay.connect("RAW")
    sock = socket.create_connection(("127.0.0.1", relay.port), timeout=REQUEST_TIME)
    start = time.monotonic()
    sock.sendall(HEALTHZ[:40])
    response = read_to_end(sock)
    seconds = time.monotonic() - start
    sock.close()
    assert response.startswith(b"HTTP/1.1 400 "), response
    assert 0.9 <= seconds < scaled(2.0), seconds
    assert spy.expect_nothing(0.3) == b""


# -- the console's end lines ---------------------------------------------------------------


@pytest.mark.parametrize("kind", ["RAW", "TLS", "WS", "WSS", "WS76", "WS76S"])
def test_end_line_names_the_peer_and_the_kind(relay, kind):
    client = relay.connect(kind)
    port = client.local_port
    start = len(relay.stdout())
    client.close()
    m = relay.fin_line(client.slot, start=start)
    assert m["peer"] == f"127.0.0.1:{port}", m.group(0)
    assert m["kind"] == client.label, m.group(0)


def test_end_line_of_an_answered_request_has_no_kind(relay):
    sock = socket.create_connection(("127.0.0.1", relay.port), timeout=REQUEST_TIME)
    port = sock.getsockname()[1]
    sock.sendall(HEALTHZ)
    assert read_to_end(sock).startswith(b"HTTP/1.1 200 ")
    sock.close()
    http = relay.wait_output(re.compile(r":: SYN from 127\.0\.0\.1:%d  :: server_(\d\d+)\.http  " % port))
    m = relay.fin_line(http.group(1))
    assert m["peer"] == f"127.0.0.1:{port}", m.group(0)
    assert m["kind"] == "-", m.group(0)
