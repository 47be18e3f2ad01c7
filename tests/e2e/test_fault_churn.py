"""Churn: thousands of connect, handshake, disconnect cycles of every client kind, ended in
turn by an orderly close, a close frame (or TLS close_notify) and a reset. Afterwards the
relay holds as many descriptors and threads as after start-up, its resident memory is back
near its level after a first round (the allocator keeps what the first connections of each
thread took), and it still relays between every kind.

Cycles per kind: 1000, or 100 per second of POLYRELAY_SOAK_SECONDS when that is more.
"""

import ssl
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from fault_clients import (NOISE, connect_fresh, connections, open_fds, rss_kib, sanitized, soak_seconds,
                           thread_count, wait_served)
from relay_clients import KINDS, Draft76Client, RawClient, Ws13Client, tls_context
from timing import scaled

WORKERS = 8
RSS_GROWTH_LIMIT_KIB = 4096  # after the warm-up round; a leak of 1 KiB per cycle exceeds it


def cycles_per_kind():
    return max(1000, int(100 * soak_seconds()))


def one_cycle(port, cafile, kind, ending):
    """Connects a client of kind, completes its handshake, and ends it: 0 orderly, 1 the
    protocol's own goodbye (close frame, close_notify), 2 a reset."""
    tls = tls_context(cafile) if kind in ("TLS", "WSS", "WS76S") else None
    if kind in ("RAW", "TLS"):
        client = RawClient(port, tls=tls)
        client.send(NOISE)  # detection ends at once
    elif kind in ("WS", "WSS"):
        client = Ws13Client(port, tls=tls)
        client.handshake()
        if ending == 1:
            client.send(b"\x88\x82abcd" + bytes([0x03 ^ ord("a"), 0xE8 ^ ord("b")]))
            client.read_exact(4)  # the relay's close reply
    else:
        client = Draft76Client(port, tls=tls)
        client.handshake()
        if ending == 1:
            client.send(b"\x00\xff")  # draft-76's closing message
    if ending == 2:
        client.abort()
        return
    if ending == 1 and tls is not None:
        try:
            client.sock.unwrap()
        except (OSError, ValueError, ssl.SSLError):
            pass
    client.close()


def churn(relay, per_kind):
    """Runs per_kind cycles of every kind on WORKERS threads; the seconds it took."""
    jobs = [(kind, i % 3) for i in range(per_kind) for kind in KINDS]
    failures = []
    lock = threading.Lock()

    def run(job):
        try:
            one_cycle(relay.port, relay.cert, *job)
        except Exception as e:  # collected: one broken cycle must not hide the others
            with lock:
                failures.append(f"{job}: {e!r}")

    start = time.monotonic()
    with ThreadPoolExecutor(WORKERS) as pool:
        list(pool.map(run, jobs))
    return time.monotonic() - start, failures


def settled_fds(pid, want, seconds=scaled(5.0)):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and open_fds(pid) != want:
        time.sleep(0.05)
    return open_fds(pid)


def test_churn_of_every_kind_leaves_no_descriptor_thread_or_memory_behind(relay):
    pid = relay.proc.pid
    fds_start, threads_start, rss_start = open_fds(pid), thread_count(pid), rss_kib(pid)

    took, failures = churn(relay, 20)  # the warm-up round
    assert not failures, failures[:5]
    assert wait_served(relay, 0, 10)
    rss_warm = rss_kib(pid)

    per_kind = cycles_per_kind()
    took, failures = churn(relay, per_kind)
    assert not failures, f"{len(failures)} cycles failed: {failures[:5]}"
    assert wait_served(relay, 0, 10), f"connections begun, ended: {connections(relay)}"
    begun, ended = connections(relay)
    # A raw or TLS client reset right after its first write may be gone before the relay
    # read a byte of it: such a connection ends without a line.
    resets = sum(1 for n in (per_kind, 20) for i in range(n) if i % 3 == 2)
    assert begun == ended
    assert (per_kind + 20) * len(KINDS) - 2 * resets <= begun <= (per_kind + 20) * len(KINDS)

    fds_end = settled_fds(pid, fds_start)
    rss_end = rss_kib(pid)
    print(f"\nchurn: {per_kind * len(KINDS)} cycles in {took:.1f} s ({per_kind * len(KINDS) / took:.0f}/s); "
          f"fds {fds_start} -> {fds_end}; threads {threads_start} -> {thread_count(pid)}; "
          f"RSS {rss_start} KiB at start-up, {rss_warm} after warm-up, {rss_end} after churn")
    assert fds_end == fds_start
    assert thread_count(pid) == threads_start
    if not sanitized(pid):
        assert rss_end - rss_warm <= RSS_GROWTH_LIMIT_KIB, f"RSS grew {rss_end - rss_warm} KiB over the churn"

    # It still relays between every kind.
    clients = [connect_fresh(relay, kind) for kind in KINDS]
    clients[0].send(b"after the churn")
    for c in clients[1:]:
        assert c.recv_payload(15)[1] == b"after the churn", c.kind
