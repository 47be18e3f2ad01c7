"""Integrity under load: 8 senders of every kind at once to 24 receivers of every kind.

Each sender writes records in an alphabet of its own (fault_clients.SenderStream), so
every receiver's bytes split by sender whatever the block boundaries were, and each
share is compared, as it arrives, with what that sender wrote: nothing may be lost,
duplicated or reordered within a sender's stream. Every WebSocket frame must carry the
bytes of one sender only (the relay forwards whole blocks), and no client may get its own
bytes back. The senders are receivers too.

Every client lives in this one Python process, which reads far slower than the relay
sends: unpaced, its slowest receivers fall further behind the fastest than the room's log
holds and are dropped, as the relay means to. So each sender is paced at SENDER_RATE, a
load every receiver here keeps up with; nobody may be dropped.

Runs for POLYRELAY_SOAK_SECONDS (default 6 s) of sending.
"""

import asyncio
import random
import time

from fault_clients import Checker, Peer, SenderStream, open_labelled, settle, soak_seconds, rss_kib
from relay_clients import KINDS
from timing import scaled

SENDER_KINDS = ("RAW", "TLS", "WS", "WSS", "WS76", "WS76S", "RAW", "WSS")
RECEIVER_KINDS = KINDS * 4
MAX_WS_MESSAGE = 3000  # a WebSocket sender's frame must fit in one read of the relay (4095 bytes)
MAX_STREAM_WRITE = 9000  # raw and TLS writes span several reads of the relay
# Bytes a second per sender: 8 senders reach 24 receivers at about 29 MB/s in all, which
# this process reads on a loaded machine too (at twice that, a loaded machine's Python
# fell seconds behind on its TLS receivers, and the relay dropped them as it should).
SENDER_RATE = 150_000


async def stream(peer, sender, until, counts):
    rnd = random.Random(sender.sid)
    framed = peer.kind not in ("RAW", "TLS")
    began, sent = time.monotonic(), 0
    while time.monotonic() < until:
        size = rnd.randint(1, MAX_WS_MESSAGE if framed else MAX_STREAM_WRITE)
        await peer.send(sender.batch(size, max_record=min(size, 600)))
        counts[sender.sid] += 1
        sent += size
        ahead = sent / SENDER_RATE - (time.monotonic() - began)
        if ahead > 0:
            await asyncio.sleep(ahead)


async def run_load(relay, seconds, report):
    streams = {sid: SenderStream(sid, seed=1000 + sid) for sid in range(len(SENDER_KINDS))}
    senders = []
    receivers = []
    checkers = []
    for sid, kind in enumerate(SENDER_KINDS):
        peer = Peer(kind, relay.port, relay.cert)
        checker = Checker(streams, own=sid, name=f"sender {sid} {kind}")
        peer.sink = checker.feed
        senders.append(peer)
        checkers.append((peer, checker))
    for kind in RECEIVER_KINDS:
        peer = Peer(kind, relay.port, relay.cert)
        checker = Checker(streams, name=f"receiver {kind}")
        peer.sink = checker.feed
        receivers.append(peer)
        checkers.append((peer, checker))
    peers = [*receivers, *senders]
    for peer in peers:
        await open_labelled(relay, peer)
    await settle()
    report["rss_start_kib"] = rss_kib(relay.proc.pid)

    writes = {sid: 0 for sid in streams}
    began = time.monotonic()
    until = began + seconds
    tasks = [asyncio.create_task(stream(p, streams[sid], until, writes)) for sid, p in enumerate(senders)]

    # Every few seconds forget what all receivers have checked, so a long run stays small.
    while not all(t.done() for t in tasks):
        await asyncio.sleep(1.0)
        for sid, st in streams.items():
            st.trim(min(c.pos[sid] for p, c in checkers if c.own != sid))
    for t in tasks:
        await t  # a failed send surfaces here
    sending = time.monotonic() - began

    deadline = time.monotonic() + scaled(60)
    while time.monotonic() < deadline and not all(c.complete() or p.closed for p, c in checkers):
        await asyncio.sleep(0.1)
    drained = time.monotonic() - began - sending
    await asyncio.sleep(0.3)  # anything duplicated at the end would arrive now

    problems = []
    for p, c in checkers:
        problems += c.problems
        if p.closed:
            problems.append(f"{c.name} (slot {p.slot}): connection ended by the relay")
        if p.error:
            problems.append(f"{c.name}: {p.error}")
        if not c.complete():
            problems.append(f"{c.name} (slot {p.slot}): short by {c.shortfall()} bytes after 60 s")
        if p.mixed_frames:
            problems.append(f"{c.name}: {p.mixed_frames} of {p.frames} frames mix senders")
    report.update(
        sent_bytes=sum(st.end() for st in streams.values()),
        writes=sum(writes.values()),
        sending_s=sending,
        drain_s=drained,
        frames=sum(p.frames for p in peers),
        rss_end_kib=rss_kib(relay.proc.pid),
    )
    for p in peers:
        await p.close()
    return problems


def test_eight_senders_of_every_kind_to_twenty_four_receivers(relay):
    seconds = soak_seconds()
    report = {}
    problems = asyncio.run(asyncio.wait_for(run_load(relay, seconds, report), seconds + 180))
    delivered = report["sent_bytes"] * 31  # every byte goes to the 31 other clients
    took = report["sending_s"] + report["drain_s"]
    print(
        f"\nload: {seconds:.0f} s, {report['writes']} writes, {report['sent_bytes']} bytes sent, "
        f"{delivered} bytes delivered in {took:.1f} s ({delivered / took / 1e6:.1f} MB/s), "
        f"{report['frames']} WebSocket frames checked, drained in {report['drain_s']:.1f} s, "
        f"RSS {report['rss_start_kib']} -> {report['rss_end_kib']} KiB"
    )
    assert not problems, "\n".join(problems[:40])
    assert report["sent_bytes"] > 0
