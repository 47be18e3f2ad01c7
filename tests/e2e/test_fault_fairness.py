"""One bad receiver must not set the pace of the room.

A raw source offers 2 MB/s to a healthy raw receiver that checks every byte, and to one
bad receiver per case (the attacker patterns of bench/attackers.py, with times scaled to
--send-timeout 2): one that never reads and is replaced by a fresh one just before the
send time-out could end it, one that stalls just under the time-out and then reads for
0.1 s, one that reads at 90 % of the source's rate, and a WebSocket client that floods
pings without reading. Each bad receiver is either dropped by the relay, or never holds
the healthy one below 90 % of the source's rate for more than one second; the healthy
one gets the whole stream in order either way, and each drop costs at most one "!! "
line.

A slow receiver alone in the room is a different matter: nobody else waits for it, so it
gets every byte at its own pace (4 MB from one raw client, read slowly, arrives whole).
"""

import os
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import scaled
from fault_clients import tcp_connect

sys.path.insert(0, str(Path(os.environ.get("POLYRELAY_SOURCE", Path(__file__).resolve().parents[2])) / "bench"))
import attackers  # noqa: E402  (bench/attackers.py: the patterns and their measurements)

SEND_TIMEOUT = 2  # --send-timeout for the attacker cases
RATE = 2_000_000  # bytes a second the source offers
SECS = 6  # seconds the source sends per case

# case: (pattern, what the bad receiver does)
BAD_RECEIVERS = {
    "never reads, replaced before the send time-out": "never-read",
    "stalls just under the send time-out, then reads 0.1 s": "stall",
    "reads at 90 % of the source rate": "slow-90",
    "ping flood without reading": "ping-flood",
}


@pytest.mark.parametrize("case", list(BAD_RECEIVERS))
def test_bad_receiver_is_dropped_or_never_holds_the_healthy_one_back(relay_factory, case):
    relay = relay_factory(args=("--send-timeout", SEND_TIMEOUT))
    relay.expect_error(r"^!! ")  # a dropped receiver's line; counted against the drops below

    def wait_ready(sock, label):
        m = relay.syn_line(sock.getsockname()[1])
        assert m["label"] == label

    r = attackers.run_pattern(relay.port, BAD_RECEIVERS[case], rate=RATE, secs=SECS, healthy=1,
                              rotate_secs=SEND_TIMEOUT * 25 / 30, stall_secs=SEND_TIMEOUT * 28 / 30,
                              read_secs=0.1, wait_ready=wait_ready)
    seconds = [f"{b / RATE:.2f}" for b in r.healthy_bins[0]]
    exact, dropped, held = r.healthy_exact, r.all_dropped, r.held_seconds
    assert exact, r.verdict
    assert dropped or held <= 1, (
        f"the bad receiver stayed (dropped: {r.drop_text()}) and held the healthy one below 90 % "
        f"of the source rate for {held} of {r.secs} s; its seconds as shares of the source rate: "
        f"{seconds}")
    assert len(relay.error_lines()) <= len(r.dropped), relay.error_lines()


def test_slow_receiver_alone_gets_every_byte_at_its_own_pace(relay):
    data = os.urandom(4 * 1024 * 1024)
    receiver = tcp_connect(relay.port, rcvbuf=32 * 1024)
    relay.syn_line(receiver.getsockname()[1])
    source = tcp_connect(relay.port, timeout=None)
    failed = []

    def send():
        try:
            source.sendall(data)
        except OSError as e:
            failed.append(e)

    sender = threading.Thread(target=send)
    began = time.monotonic()
    sender.start()
    # About 800 KB/s: 16 KiB every 20 ms, far below what the relay could deliver.
    got = bytearray()
    receiver.settimeout(scaled(10))
    while len(got) < len(data):
        chunk = receiver.recv(16 * 1024)
        assert chunk, f"closed after {len(got)} of {len(data)} bytes"
        got += chunk
        time.sleep(0.02)
    took = time.monotonic() - began
    sender.join(10)
    receiver.close()
    source.close()
    assert not failed, failed
    if got != data:
        first = next((i for i, (a, b) in enumerate(zip(got, data)) if a != b), min(len(got), len(data)))
        pytest.fail(f"{len(got)} bytes arrived, the first wrong one at offset {first}")
    # It came at the reader's pace: the relay held the source back rather than hurry or drop.
    assert took >= 3.0, f"4 MB in {took:.1f} s: not read slowly"
