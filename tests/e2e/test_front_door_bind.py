"""The listening address: --bind keeps the relay to one address, and :: serves IPv6 and
IPv4 clients on one port, relaying between them."""

import socket
import time

import pytest

from conftest import WAITING_LINE, free_port

TIMEOUT = 5.0


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def connect(family, host, port):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(TIMEOUT)
    s.connect((host, port))
    return s


def recv_exactly(s, n):
    data = b""
    deadline = time.monotonic() + TIMEOUT
    while len(data) < n and time.monotonic() < deadline:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def wait_lines(relay, needle, count):
    deadline = time.monotonic() + TIMEOUT
    while relay.stdout().count(needle) < count and time.monotonic() < deadline:
        time.sleep(0.02)
    return relay.stdout().count(needle)


def test_loopback_bind_is_not_reachable_on_another_local_address(relay_factory):
    relay = relay_factory(cert=False, args=["-b", "127.0.0.1"])
    assert f":: bind(127.0.0.1:{relay.port})  RAW WS" in relay.stdout()
    # 127.0.0.2 is a local address too (all of 127/8 is this machine), but not the bound one.
    with pytest.raises(ConnectionRefusedError):
        connect(socket.AF_INET, "127.0.0.2", relay.port).close()
    with connect(socket.AF_INET, "127.0.0.1", relay.port) as a, connect(socket.AF_INET, "127.0.0.1", relay.port) as b:
        assert wait_lines(relay, "RAW\n", 2) == 2, relay.stdout()
        a.sendall(b"over loopback\n")
        assert recv_exactly(b, 14) == b"over loopback\n"


@pytest.mark.skipif(not has_ipv6_loopback(), reason="no IPv6 loopback on this machine")
def test_dual_stack_relays_between_an_ipv6_and_an_ipv4_client(relay_factory):
    relay = relay_factory(cert=False, args=["-b", "::"])
    assert f":: bind([::]:{relay.port})  RAW WS" in relay.stdout()
    with connect(socket.AF_INET6, "::1", relay.port) as v6, connect(socket.AF_INET, "127.0.0.1", relay.port) as v4:
        assert wait_lines(relay, "RAW\n", 2) == 2, relay.stdout()
        out = relay.stdout()
        assert ":: SYN from [::1]:" in out, out
        # An IPv4 client of the dual-stack socket is shown as the IPv4 address it is.
        assert ":: SYN from 127.0.0.1:" in out, out
        v6.sendall(b"from six\n")
        assert recv_exactly(v4, 9) == b"from six\n"
        v4.sendall(b"from four\n")
        assert recv_exactly(v6, 10) == b"from four\n"


@pytest.mark.skipif(not has_ipv6_loopback(), reason="no IPv6 loopback on this machine")
def test_ipv6_loopback_bind_takes_no_ipv4(relay_factory):
    relay = relay_factory(cert=False, args=["--bind=::1"])
    assert f":: bind([::1]:{relay.port})" in relay.stdout()
    with pytest.raises(ConnectionRefusedError):
        connect(socket.AF_INET, "127.0.0.1", relay.port).close()
    connect(socket.AF_INET6, "::1", relay.port).close()
