"""scripts/cluster-demo.sh when a part cannot start: it stops everything it started, shows
that part's own error lines (which name the port) and exits 1, within seconds."""

import os
import shutil
import signal
import socket
import subprocess
from pathlib import Path

import pytest

from conftest import binary_path, source_root
from timing import scaled

RUN_TIMEOUT = scaled(60.0)


def nats_server():
    return shutil.which("nats-server") or ("/usr/sbin/nats-server" if os.access("/usr/sbin/nats-server", os.X_OK) else None)


def holder(port=0):
    """A listening socket on 127.0.0.1 that keeps port taken."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", port))
    s.listen(1)
    return s


def free_block():
    """A NATS client port N with N+1, N+26 and N+27 free too (the demo's other ports)."""
    for _ in range(20):
        with holder() as probe:
            base = probe.getsockname()[1]
        if base + 27 > 65535:
            continue
        try:
            for offset in (0, 1, 26, 27):
                holder(base + offset).close()
        except OSError:
            continue
        return base
    pytest.skip("no block of free ports for the NATS nodes")


@pytest.mark.parametrize("taken", ["relay", "nats"])
def test_demo_with_a_port_taken_stops_naming_it(taken):
    if not nats_server():
        pytest.skip("nats-server is not installed")
    nats_port = free_block()
    with holder() as relay_probe:
        relay_port = relay_probe.getsockname()[1]
    port = relay_port if taken == "relay" else nats_port
    with holder(port):
        env = dict(os.environ, NATS_PORT=str(nats_port), POLYRELAY_BIN=str(Path(binary_path()).resolve()))
        proc = subprocess.Popen(["bash", str(source_root() / "scripts" / "cluster-demo.sh"), str(relay_port)],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        try:
            out, err = proc.communicate(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.send_signal(signal.SIGTERM)  # its trap stops what it started
            out, err = proc.communicate(timeout=scaled(15))
            pytest.fail(f"the demo did not stop by itself:\n{out}\n{err}")
    assert proc.returncode == 1, out + err
    what = f"relay1 (port {port})" if taken == "relay" else f"NATS node node1 (port {port})"
    assert f"!! {what} ended before it was ready; it said:" in err, err
    if taken == "relay":
        # The relay's own error line, naming the port.
        assert f"!! cannot listen on 0.0.0.0:{port}\n" in err, err
    else:
        assert str(port) in err.split("it said:", 1)[1], err
    assert ":: stopping the relays and the NATS nodes" in out, out
    assert ":: room " not in out, out  # no banner for a demo that did not start
