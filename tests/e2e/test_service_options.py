"""The options a service uses: --cert-dir (where the certificates are), --timestamps
(every console line starts with its UTC time) and what every connection's socket is given
(keep-alive probes; buffers the kernel sizes, or --socket-buffer pins)."""

import os
import re
import shutil
import ssl
import subprocess
from datetime import datetime, timezone

import pytest

import relay_clients
from conftest import WAITING_LINE, make_cert

STAMP = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) ")
LISTENING = re.compile(r":: bind\(\S+\)  (?P<kinds>[A-Z ]+?)  max connections")


# How --cert-dir is given, whether the folder holds a certificate, the kinds then offered.
CERT_DIR_CASES = [
    ("absolute, with a certificate", "absolute", True, "RAW TLS WS WSS"),
    ("relative to the working directory", "relative", True, "RAW TLS WS WSS"),
    ("absolute, empty", "absolute", False, "RAW WS"),
]


def drop_to_nobody():
    """In the child before exec: root reads every folder, so the relay runs as nobody."""
    if os.geteuid() == 0:
        os.setgid(65534)
        os.setuid(65534)


def test_cert_dir_that_cannot_be_read_says_permission_denied(relay_factory):
    r = relay_factory(cert=False, start=False, preexec=drop_to_nobody)
    certs = r.dir / "certs"
    certs.mkdir()
    make_cert(certs)
    certs.chmod(0)
    r.args += ["--cert-dir", "certs"]
    r.expect_error(r"^!! --cert-dir certs: Permission denied: TLS clients are refused$")
    try:
        r.start()
        m = LISTENING.search(r.stdout())
        assert m and m["kinds"] == "RAW WS", r.stdout()
        assert "\n!! --cert-dir certs: Permission denied: TLS clients are refused\n" in r.stdout(), r.stdout()
        assert "!! no certificate in" not in r.stdout(), r.stdout()
    finally:
        certs.chmod(0o755)  # so the temp folder can be removed


@pytest.mark.parametrize("what,form,has_cert,kinds", CERT_DIR_CASES, ids=[c[0] for c in CERT_DIR_CASES])
def test_cert_dir(relay_factory, what, form, has_cert, kinds):
    # No certificate in the working directory: only the named folder can supply one.
    r = relay_factory(cert=False, start=False)
    certs = r.dir / "certs"
    certs.mkdir()
    if has_cert:
        make_cert(certs)
    r.args += ["--cert-dir", str(certs) if form == "absolute" else "certs"]
    if not has_cert:
        r.expect_error(r"^!! no certificate in " + re.escape(str(certs)) + r" \(.*TLS clients are refused$")
    r.start()
    m = LISTENING.search(r.stdout())
    assert m and m["kinds"] == kinds, r.stdout()

    if has_cert:
        r.cert = certs / "localhost.pem"  # the clients verify the relay against it
        tls = r.connect("TLS")
        raw = r.connect("RAW")
        raw.send_payload(b"through the certificate folder\n")
        assert tls.recv_payload(31)[1] == b"through the certificate folder\n"
    else:
        r.expect_error(r"^!! SYN from .*refused.*TLS")
        with pytest.raises((ssl.SSLError, ConnectionError, OSError)):
            relay_clients.open_client("TLS", r.port, cafile=None)


def stamped_lines(text):
    """(stamp, rest) of every line of text that has any; the lines are all stamped."""
    lines = []
    for line in text.split("\n"):
        if not line.strip("\r"):
            continue
        m = STAMP.match(line.lstrip("\r"))
        assert m, f"line without a stamp: {line!r}"
        lines.append((m.group(1), line.lstrip("\r")[m.end():]))
    return lines


def iso_now():
    now = datetime.now(timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond // 1000:03d}Z"


@pytest.mark.parametrize("stamped", [True, False], ids=["with --timestamps", "without"])
def test_timestamps(relay_factory, stamped):
    before = iso_now()
    r = relay_factory(args=["--timestamps"] if stamped else [])
    client = r.connect("RAW")
    client.send_payload(b"x")
    client.close()
    r.wait_output(re.compile(r":: server_\d\d\.fin"))
    assert r.stop() == 0
    after = iso_now()
    out = r.stdout()  # both streams

    if not stamped:
        assert not STAMP.search(out), out
        assert out.startswith(":: polyrelay "), out
        return
    lines = stamped_lines(out)
    texts = [t for _, t in lines]
    assert re.fullmatch(r":: polyrelay \d+\.\d+\.\d+", texts[0]), texts
    assert WAITING_LINE in texts
    assert any(t.startswith(":: SYN from 127.0.0.1:") and t.endswith("  RAW") for t in texts), texts
    assert any(t.startswith(":: SIGTERM received") for t in texts), texts
    # Written in order by one process: the stamps never go back, and lie within the run.
    stamps = [s for s, _ in lines]
    assert stamps == sorted(stamps)
    assert all(before <= s <= after for s in stamps), (before, stamps, after)
    # The harness looks for error lines at their start; with stamps that is after the stamp.
    assert not [t for t in texts if t.startswith("!! ")], texts


# --socket-buffer, and the buffer sizes the relay's end of a connection then reports (Linux
# doubles a requested size; None: left to the kernel, so neither side is pinned to it).
SOCKET_BUFFER_CASES = [
    ("left to the kernel", [], None),
    ("--socket-buffer 50000", ["--socket-buffer", "50000"], 100000),
]


def server_socket_line(port, client_port):
    """ss's line for the relay's end of one connection: its timer and its buffer sizes."""
    out = subprocess.run(["ss", "-H", "-tnmo", "state", "established",
                          f"( sport = :{port} and dport = :{client_port} )"],
                         capture_output=True, text=True, check=True).stdout
    return " ".join(out.split())


@pytest.mark.skipif(shutil.which("ss") is None, reason="needs ss (iproute2)")
@pytest.mark.parametrize("what,args,pinned", SOCKET_BUFFER_CASES, ids=[c[0] for c in SOCKET_BUFFER_CASES])
def test_connection_sockets_probe_idle_peers_and_keep_the_buffers_asked_for(relay_factory, what, args, pinned):
    r = relay_factory(args=args)
    for kind in ("RAW", "WS"):
        client = r.connect(kind)
        line = server_socket_line(r.port, client.local_port)
        # Keep-alive after 75 s idle, so a peer that vanished is found out.
        assert re.search(r"timer:\(keepalive,1min1[0-5]", line), line
        sizes = re.search(r"skmem:\(r\d+,rb(\d+),t\d+,tb(\d+)", line)
        assert sizes, line
        if pinned is None:
            assert (int(sizes[1]), int(sizes[2])) != (100000, 100000), line
        else:
            assert (int(sizes[1]), int(sizes[2])) == (pinned, pinned), line
