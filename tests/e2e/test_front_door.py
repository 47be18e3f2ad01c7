"""The front door: plain HTTP answered by the relay itself (plain and TLS) and never
relayed, the origin policy, detection that waits for enough bytes, and the access options
(--tls-only, --max-per-ip, --client-ca). A spy client stays connected in each case and must
receive nothing of what the tested client sent."""

import asyncio
import os
import re
import resource
import socket
import ssl
import subprocess
import time

import pytest
import websockets

from relay_clients import RawClient, Ws13Client, tls_context
from timing import scaled

TIMEOUT = 5.0
LINE = r"(?:!!|::) SYN from 127\.0\.0\.1:%d  :: server_\d\d\.(?:http|refused|working)  .*\n"


def exchange(relay, raw_bytes, tls=False, pause=None):
    """Sends raw_bytes (a list: pieces sent with pause seconds between them), reads until
    the relay closes; returns everything received."""
    sock = socket.create_connection(("127.0.0.1", relay.port), timeout=TIMEOUT)
    if tls:
        sock = tls_context(relay.cert).wrap_socket(sock, server_hostname="127.0.0.1")
    pieces = raw_bytes if isinstance(raw_bytes, list) else [raw_bytes]
    for i, piece in enumerate(pieces):
        if i and pause:
            time.sleep(pause)
        sock.sendall(piece)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, ssl.SSLError, socket.timeout):
        pass
    sock.close()
    return data


def status_of(response):
    m = re.match(rb"HTTP/1\.1 (\d{3}) ", response)
    return int(m.group(1)) if m else None


UPGRADE = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")

HTTP_CASES = [
    ("page", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, b"<title>polyrelay demo</title>"),
    # Browsers refuse a script or a style sheet served with another media type.
    ("page type", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, b"Content-Type: text/html; charset=utf-8\r\n"),
    ("script", b"GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, b"Content-Type: text/javascript; charset=utf-8\r\n"),
    ("style", b"GET /style.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, b"Content-Type: text/css; charset=utf-8\r\n"),
    ("health", b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, b"\r\n\r\nok\n"),
    ("metrics", b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, b"polyrelay_connections_total "),
    ("unknown path", b"GET /secret HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, b"not found"),
    ("post with a cookie", b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: session=abc\r\nContent-Length: 3\r\n\r\na=1", 405,
     b"Allow: GET, HEAD"),
    ("head", b"HEAD /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, b"Content-Length: 3\r\n"),
    ("bad upgrade", UPGRADE.replace(b"Upgrade: websocket", b"Upgrade: h2c") + b"Sec-WebSocket-Version: 13\r\n\r\n", 400,
     b"no Upgrade: websocket"),
    ("wrong version", UPGRADE + b"Sec-WebSocket-Version: 8\r\n\r\n", 426, b"Sec-WebSocket-Version: 13\r\n"),
    ("header injection", UPGRADE + b"Sec-WebSocket-Version: 13\r\nX: a\nInjected: 1\r\n\r\n", 400,
     b"bad request"),
]


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_http_is_answered_and_never_relayed(relay, tls):
    spy = relay.connect("WS")
    for what, request, status, needle in HTTP_CASES:
        response = exchange(relay, request, tls=tls)
        assert status_of(response) == status, (what, response[:200])
        assert needle in response, (what, response[:400])
        if what == "head":
            assert response.endswith(b"\r\n\r\n"), response  # no body after the head
        if status >= 400 and status != 404 and status != 405:
            relay.expect_error(r"^!! SYN from .*refused.*: %d " % status)
    # Nothing any of them sent reached the relaying client, and no slot is left taken.
    assert spy.expect_nothing(0.3) in (b"", None)
    out = relay.stdout()
    assert out.count(".http  so ") == 9, out
    assert "HTTP POST / 405" in out or "HTTPS POST / 405" in out
    relay.wait_output(re.compile(r"active 01/1024"))


def test_metrics_count_clients_and_refusals(relay):
    relay.connect("RAW")
    relay.connect("WS")
    exchange(relay, UPGRADE + b"Origin: https://evil.example\r\nSec-WebSocket-Version: 13\r\n\r\n")
    relay.expect_error(r"^!! SYN from .*refused.*WS: 403 origin https://evil\.example is not allowed \(--allow-origin\)$")
    text = exchange(relay, b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").decode()
    for sample in ('polyrelay_clients{kind="raw"} 1', 'polyrelay_clients{kind="ws"} 1',
                   'polyrelay_clients{kind="tls"} 0', 'polyrelay_refused_total{reason="origin"} 1',
                   'polyrelay_connections_total 4'):
        assert sample in text, text


def ws_open(port, origin=None, tls_ctx=None):
    async def attempt():
        scheme = "wss" if tls_ctx else "ws"
        kw = {"origin": origin} if origin else {}
        try:
            async with websockets.connect(f"{scheme}://127.0.0.1:{port}/", ssl=tls_ctx, open_timeout=TIMEOUT, **kw):
                return 101
        except websockets.exceptions.InvalidHandshake as e:
            # Older releases raise InvalidStatusCode(.status_code), newer InvalidStatus(.response).
            if hasattr(e, "status_code"):
                return e.status_code
            return e.response.status_code
    return asyncio.run(attempt())


@pytest.mark.parametrize(
    "args, origin, tls, status",
    [
        ([], None, False, 101),  # no Origin: not a browser
        ([], "http://127.0.0.1:{port}", False, 101),  # the relay's own page
        ([], "https://127.0.0.1:{port}", True, 101),
        ([], "http://127.0.0.1:{port}", True, 403),  # own host, other scheme
        ([], "https://evil.example", False, 403),
        ([], "null", False, 403),
        (["--allow-origin", "null"], "null", False, 101),
        (["--allow-origin", "https://app.example"], "https://app.example", False, 101),
        (["--allow-origin", "https://app.example"], "https://evil.example", False, 403),
        (["--allow-origin", "*"], "https://evil.example", False, 101),
    ],
)
def test_origin_policy(relay_factory, args, origin, tls, status):
    relay = relay_factory(args=args)
    spy = relay.connect("RAW")
    if origin:
        origin = origin.format(port=relay.port)
    if status == 403:
        relay.expect_error(r"^!! SYN from .*refused.*: 403 origin .* is not allowed \(--allow-origin\)$")
    got = ws_open(relay.port, origin, tls_context(relay.cert) if tls else None)
    assert got == status
    if status == 403:
        # A refused request takes no slot: only the spy is still counted.
        relay.wait_output(re.compile(r":: server_\d\d\.fin  active 01/1024"))
    assert spy.expect_nothing(0.2) in (b"", None)


def test_draft76_origin_and_injection(relay):
    spy = relay.connect("RAW")
    base = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n"
            b"Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n")
    relay.expect_error(r"^!! SYN from .*refused.*(WS: 403 origin|HTTP: 400 a control byte in a header value)")
    evil = exchange(relay, base + b"Origin: https://evil.example\r\n\r\n^n:ds[4U")
    assert status_of(evil) == 403
    injected = exchange(relay, base + b"Origin: http://127.0.0.1\nSet-Cookie: x=1\r\n\r\n^n:ds[4U")
    assert status_of(injected) == 400 and b"Set-Cookie" not in injected
    assert spy.expect_nothing(0.2) in (b"", None)


def test_detection_waits_for_enough_bytes(relay_factory):
    """Requests and ClientHellos cut into pieces with pauses between them are still told
    apart; nothing of them is relayed to the spy."""
    relay = relay_factory(args=("--handshake-timeout", "1"))
    spy = relay.connect("RAW")
    # "G", a pause, then the rest of a WebSocket request carrying a cookie.
    ws = Ws13Client(relay.port)
    relay.track(ws)
    request = ws.request().replace(b"\r\n\r\n", b"\r\nCookie: session=secret\r\n\r\n")
    ws.send(request[:1])
    time.sleep(0.05)
    ws.send(request[1:])
    relay.wait_ready(ws)
    # TLS ClientHellos split after 1 and after 5 bytes.
    for split in (1, 5):
        raw = socket.create_connection(("127.0.0.1", relay.port), timeout=TIMEOUT)
        ctx = tls_context(relay.cert)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        session = ctx.wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
        with pytest.raises(ssl.SSLWantReadError):
            session.do_handshake()
        hello = outgoing.read()
        raw.sendall(hello[:split])
        time.sleep(0.05)
        raw.sendall(hello[split:])
        while True:
            try:
                session.do_handshake()
                break
            except ssl.SSLWantReadError:
                if outgoing.pending:
                    raw.sendall(outgoing.read())
                incoming.write(raw.recv(65536))
        if outgoing.pending:
            raw.sendall(outgoing.read())
        assert session.version() in ("TLSv1.2", "TLSv1.3")
        raw.close()
    # A request cut inside its headers is answered 400 after the request time and closed.
    relay.expect_error(r"^!! SYN from .*refused.*HTTP: 400 the request did not end in time$")
    cut = exchange(relay, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: sess")
    assert status_of(cut) == 400
    assert spy.expect_nothing(0.3) in (b"", None)


def test_tls_only_refuses_plain_clients(relay_factory):
    relay = relay_factory(args=["--tls-only"])
    relay.expect_error(r"^!! SYN from .*refused.*(RAW|WS): (403 )?plain clients are refused \(--tls-only\)$")
    tls_client = relay.connect("TLS")
    raw = RawClient(relay.port)
    raw.send(b"hello")
    assert raw.wait_closed(3.0)
    assert ws_open(relay.port) == 403
    assert status_of(exchange(relay, b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) == 200
    wss = relay.connect("WSS")
    wss.send_payload(b"over tls")
    assert tls_client.read_exact(8) == b"over tls"


def test_max_per_ip_closes_one_more_at_once(relay_factory):
    relay = relay_factory(args=["--max-per-ip", "2"])
    relay.expect_error(r"^!! SYN from 127\.0\.0\.1:\d+  :: server_\d\d\.refused  so \d+  ANY: 2 connections from this address already \(--max-per-ip\)$")
    a = relay.connect("RAW")
    b = relay.connect("RAW")
    third = RawClient(relay.port)
    start = time.monotonic()
    assert third.wait_closed(scaled(2.0))
    assert time.monotonic() - start < scaled(0.5)
    a.send(b"still two")
    assert b.read_exact(9) == b"still two"
    a.close()
    relay.wait_output(re.compile(r":: server_\d\d\.fin  active 01/1024"))
    c = relay.connect("RAW")
    c.send(b"room again")
    assert b.read_exact(10) == b"room again"


def make_ca(directory, name):
    key, cert = directory / f"{name}-ca.key", directory / f"{name}-ca.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", f"/CN={name} CA"],
                   check=True, capture_output=True, timeout=scaled(30))
    return key, cert


def make_client_cert(directory, name, ca_key, ca_cert):
    key, csr, cert = directory / f"{name}.key", directory / f"{name}.csr", directory / f"{name}.pem"
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(key), "-out", str(csr), "-subj", f"/CN={name}"], check=True, capture_output=True, timeout=scaled(30))
    subprocess.run(["openssl", "x509", "-req", "-in", str(csr), "-CA", str(ca_cert), "-CAkey", str(ca_key),
                    "-CAcreateserial", "-out", str(cert), "-days", "2"], check=True, capture_output=True, timeout=scaled(30))
    return key, cert


def test_client_certificates(relay_factory, tmp_path):
    ca_key, ca_cert = make_ca(tmp_path, "good")
    other_key, other_cert = make_ca(tmp_path, "other")
    good = make_client_cert(tmp_path, "alice", ca_key, ca_cert)
    stranger = make_client_cert(tmp_path, "mallory", other_key, other_cert)
    relay = relay_factory(args=["--client-ca", str(ca_cert)])
    relay.expect_error(r"^!! SYN from .*refused.*TLS: handshake failed: .*certificate.*$")
    relay.expect_error(r"^!! \d+ more refusals in the last second, not shown one by one$")

    def python_client(cert):
        ctx = tls_context(relay.cert)
        if cert:
            ctx.load_cert_chain(str(cert[1]), str(cert[0]))
        sock = socket.create_connection(("127.0.0.1", relay.port), timeout=TIMEOUT)
        try:
            s = ctx.wrap_socket(sock, server_hostname="127.0.0.1")
            s.sendall(b"hi")
            s.settimeout(scaled(1.0))
            try:
                data = s.recv(10)  # TLS 1.3 reports a refused certificate on the first read
            except socket.timeout:
                return True  # still connected: accepted
            return data != b""
        except (ssl.SSLError, ConnectionResetError, BrokenPipeError):
            return False
        finally:
            sock.close()

    assert python_client(good) is True
    assert python_client(None) is False
    assert python_client(stranger) is False

    def s_client(cert, wait_for_end):
        args = ["openssl", "s_client", "-connect", f"127.0.0.1:{relay.port}", "-brief", "-verify_return_error",
                "-CAfile", str(relay.cert)]
        if cert:
            args += ["-cert", str(cert[1]), "-key", str(cert[0])]
        if not wait_for_end:
            p = subprocess.run(args, input=b"", capture_output=True, timeout=TIMEOUT)
            return p.returncode, p.stderr.decode(errors="replace")
        # Standard input stays open: s_client ends only when the relay ends the connection
        # (under TLS 1.3 the client's side of the handshake is over before the relay checks
        # its certificate, and an end of input would close the connection first).
        p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            p.wait(timeout=TIMEOUT)  # its output is a few lines: the pipes do not fill
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdin.close()
        err = p.stderr.read().decode(errors="replace")
        p.stdout.close()
        p.stderr.close()
        return p.returncode, err

    rc, err = s_client(good, wait_for_end=False)
    assert rc == 0 and "Verification: OK" in err and "error" not in err.lower(), err
    # Without one, the relay ends the connection right after the client's handshake.
    rc, err = s_client(None, wait_for_end=True)
    assert "unexpected eof" in err.lower() or "alert" in err.lower(), err
    # Refusal lines are rate-limited: the ones held back are counted on a line of their own.
    def refusals():
        out = relay.stdout()
        held = sum(int(n) for n in re.findall(r"!! (\d+) more refusals in the last second", out))
        return out.count(".refused") + held
    deadline = time.monotonic() + scaled(3)
    while refusals() < 3 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert refusals() >= 3, relay.stdout()
    out = relay.stdout()
    assert re.search(r"TLS: handshake failed: peer did not return a certificate", out), out


ACCEPT_FAILED = re.compile(r"^!! accept\(\) failed; retrying every \d+ ms$", re.M)
DESCRIPTORS = 12  # the relay's RLIMIT_NOFILE: a few clients beyond its own few descriptors


def limit_descriptors():
    # The hard limit too: the relay raises its soft limit to the hard one at start.
    resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTORS, DESCRIPTORS))


def test_accept_under_a_descriptor_limit(relay_factory):
    """Under a descriptor limit accept() fails once every descriptor is taken and clients
    beyond the limit wait in the listen queue: the relay keeps running, reports the
    shortage on one line however many calls fail and however many clients get through
    meanwhile, serves the waiting clients once connections close, and says so once the
    limit is raised."""
    relay = relay_factory(preexec=limit_descriptors)
    relay.expect_error(ACCEPT_FAILED.pattern)
    relay.expect_error(r"^!! -c 1024 clients need 1088 descriptors, but this process may open 12 ")
    relay.expect_error(r"^\s+\^ERROR: 24, ")  # EMFILE with the system's text
    # Descriptor numbers below the limit that are free: one per client that can be served.
    spare = DESCRIPTORS - len(os.listdir(f"/proc/{relay.proc.pid}/fd"))
    assert spare >= 2, spare
    served = [relay.connect("RAW", ready=False) for _ in range(spare)]
    relay.labelled_lines(spare)
    waiting = [relay.connect("RAW", ready=False) for _ in range(2)]
    relay.wait_output(ACCEPT_FAILED)
    time.sleep(1.0)  # the listener is retried all along: many failing calls
    assert relay.proc.poll() is None
    assert len(relay.labelled_lines(spare)) == spare, relay.stdout()
    assert len(ACCEPT_FAILED.findall(relay.stdout())) == 1, relay.stdout()

    for c in served:
        c.close()
    for c in waiting:
        relay.wait_ready(c)
    waiting[0].send(b"served at last")
    assert waiting[1].read_exact(14) == b"served at last"
    assert len(ACCEPT_FAILED.findall(relay.stdout())) == 1, relay.stdout()
    assert "accept() works again" not in relay.stdout()

    # With a descriptor to spare and no failure for a while, the next client is accepted as
    # usual and the relay says the trouble is over.
    waiting[0].close()
    time.sleep(1.5)
    late = relay.connect("RAW")
    relay.wait_output(re.compile(r"^:: accept\(\) works again$", re.M))
    late.send(b"late")
    assert waiting[1].read_exact(4) == b"late"
    assert len(ACCEPT_FAILED.findall(relay.stdout())) == 1, relay.stdout()
