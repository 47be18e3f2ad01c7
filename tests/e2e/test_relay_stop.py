"""How a run ends: a stop signal with clients connected, and a port that is taken."""

import re
import signal
import socket
import time

import pytest

from conftest import TIME_SCALE
from relay_clients import KINDS


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_stop_signal_closes_every_client_and_exits_0(relay, sig):
    clients = [relay.connect(kind) for kind in KINDS]
    start = time.monotonic()
    limit = 1.0 * TIME_SCALE
    rc = relay.stop(sig, timeout=limit)
    assert rc == 0, f"exit code {rc} (None: still running after {limit} s)"
    assert time.monotonic() - start <= limit
    for c in clients:
        assert c.wait_closed(limit), f"{c.kind} client still open after the relay ended"
    name = sig.name
    lines = [l for l in relay.stdout().split("\n") if l.lstrip("\r").startswith(":: ") and name in l]
    assert len(lines) == 1, f"lines naming {name}: {lines}"


def test_port_in_use_reports_the_bind_error_and_exits_1(relay_factory):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as blocker:
        blocker.bind(("0.0.0.0", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        relay = relay_factory(start=False, port=port)
        relay.expected_rc = 1
        relay.expect_error(r"^\s*\^ERROR: 98, ")
        relay.expect_error(r"^!! cannot listen on ")
        relay.start(wait=False)
        assert relay.wait_exit(5) == 1
    out = relay.stdout()
    assert re.search(
        r"!! cannot listen on 0\.0\.0\.0:%d\nbind\(so, \(sockaddr \*\) &addr_local, sizeof\(addr_local\)\)\n"
        r"   \^ERROR: 98, \S" % port,
        out,
    ), out
    assert "waiting for client connection" not in out
