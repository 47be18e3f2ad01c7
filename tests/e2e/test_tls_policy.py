"""The TLS policy a real client meets: sessions resume (also when client certificates are
required), TLS 1.2 offers only ECDHE with AEAD suites, and the server's order puts AES-GCM
first while a client that prefers ChaCha20 gets it. Driven with `openssl s_client`."""

import re
import subprocess
import time

import pytest

from conftest import TIME_SCALE, scaled
from test_front_door import make_ca, make_client_cert

TIMEOUT = scaled(10.0)
CBC_SUITES = "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA256"


def s_client(relay, *args, linger=0.5):
    """Runs s_client against the relay with args; standard input stays open for linger
    seconds (a TLS 1.3 session ticket comes after the handshake). (exit code, output)."""
    cmd = ["openssl", "s_client", "-connect", f"127.0.0.1:{relay.port}", "-CAfile", str(relay.cert),
           "-verify_return_error", *args]
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        time.sleep(linger * TIME_SCALE)
        out, _ = p.communicate(input=b"", timeout=TIMEOUT)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return p.returncode, out.decode(errors="replace")


def negotiated_suite(output):
    m = re.search(r"^\s*Cipher\s*(?:is|:)\s*(\S+)", output, re.M)
    return m.group(1) if m else None


@pytest.mark.parametrize("version", ["-tls1_2", "-tls1_3"])
@pytest.mark.parametrize("client_ca", [False, True], ids=["open", "client-ca"])
def test_sessions_resume(relay_factory, tmp_path, version, client_ca):
    args = []
    cert_args = []
    if client_ca:
        ca_key, ca_cert = make_ca(tmp_path, "ca")
        key, cert = make_client_cert(tmp_path, "alice", ca_key, ca_cert)
        args = ["--client-ca", str(ca_cert)]
        cert_args = ["-cert", str(cert), "-key", str(key)]
    relay = relay_factory(args=args)
    session = tmp_path / "session.pem"

    rc, out = s_client(relay, version, *cert_args, "-sess_out", str(session))
    assert rc == 0, out
    assert "New, TLSv1." in out, out
    assert session.exists() and session.stat().st_size > 0, out

    rc, out = s_client(relay, version, *cert_args, "-sess_in", str(session))
    assert rc == 0, out
    assert "Reused, TLSv1." in out, out
    assert "session id context uninitialized" not in out, out
    assert ".refused" not in relay.stdout(), relay.stdout()


@pytest.mark.parametrize(
    "args, suite",
    [
        (["-tls1_3"], "TLS_AES_128_GCM_SHA256"),
        (["-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"],
         "TLS_CHACHA20_POLY1305_SHA256"),
        (["-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256"],
         "TLS_AES_256_GCM_SHA384"),
        (["-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256"],
         "ECDHE-ECDSA-CHACHA20-POLY1305"),
    ],
    ids=["tls13-default", "tls13-chacha-first", "tls13-aes256-first", "tls12-chacha-first"],
)
def test_negotiated_suite(relay, args, suite):
    rc, out = s_client(relay, *args)
    assert rc == 0, out
    assert negotiated_suite(out) == suite, out


def test_default_client_gets_aes_gcm(relay):
    for version in ("-tls1_2", "-tls1_3", None):
        rc, out = s_client(relay, *([version] if version else []))
        assert rc == 0, out
        suite = negotiated_suite(out)
        assert suite and "GCM" in suite, out


def test_cbc_suites_are_refused(relay):
    rc, out = s_client(relay, "-tls1_2", "-cipher", CBC_SUITES, linger=0)
    assert rc != 0, out
    assert negotiated_suite(out) in (None, "(NONE)", "0000"), out
    # The same client with one AEAD suite added is served: the refusal is the suites'.
    rc, out = s_client(relay, "-tls1_2", "-cipher", CBC_SUITES + ":ECDHE-ECDSA-AES128-GCM-SHA256", linger=0)
    assert rc == 0, out
    assert negotiated_suite(out) == "ECDHE-ECDSA-AES128-GCM-SHA256", out
    assert re.search(r"refused .*TLS: handshake failed: no shared cipher", relay.stdout()), relay.stdout()
