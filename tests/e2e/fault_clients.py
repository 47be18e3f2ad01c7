"""Helpers for the fault and soak tests (test_fault_*.py).

- soak_seconds(): how long the long cases run. POLYRELAY_SOAK_SECONDS sets it; the
  default keeps the ordinary suite short.
- open_fds(), rss_kib(): what the relay process holds, read from /proc.
- Sender streams whose bytes name their sender: sender s writes only the 11 printable
  ASCII characters of its own alphabet, so a receiver's bytes can be split by sender
  whatever the block boundaries were, and each sender's share compared byte for byte
  with what it sent. The stream is a run of records (start mark, sequence number, length,
  payload, CRC-32) so that a difference can be named by its record. Printable ASCII also
  keeps every stream valid UTF-8 and free of the 0x00/0xFF of draft-76 framing.
- Peer: one client of any kind on an asyncio loop, reading everything it is sent.
- Traffic: a background loop thread with one sender and a receiver of every kind,
  streaming while a test does harm elsewhere; afterwards every receiver must hold the
  whole stream.
"""

import asyncio
import base64
import hashlib
import os
import random
import re
import socket
import ssl
import struct
import threading
import time
import zlib

import websockets

import relay_clients
from relay_clients import KINDS, LABELS, tls_context
from timing import scaled

SOAK_ENV = "POLYRELAY_SOAK_SECONDS"
SEND_LIMIT = 30.0  # seconds the relay waits on a receiver that takes nothing
DETECT_TIMEOUT = 0.5  # each peek, and the opening request, give up after this

NOISE = b" "  # a byte outside every alphabet: receivers ignore it
FILLER = b"z"  # outside every alphabet too; for faults whose bytes may be relayed by design
IGNORED = NOISE + FILLER
FIRST_SYMBOL = 0x21
SYMBOLS = 11  # per sender: the record mark and ten digits
MAX_SENDERS = 8


def soak_seconds(default=6.0):
    value = os.environ.get(SOAK_ENV)
    return float(value) if value else default


# ---------------------------------------------------------------------------------------
# The relay process


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def sanitized(pid):
    """True when the process runs under a sanitizer runtime, whose own bookkeeping (the
    quarantine of freed memory) makes resident memory say nothing about leaks."""
    with open(f"/proc/{pid}/maps") as f:
        maps = f.read()  # once: a second read() of the file gives ""
    return any(name in maps for name in ("libasan", "libtsan", "libubsan"))


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


# ---------------------------------------------------------------------------------------
# Plain sockets for faults


def tcp_connect(port, rcvbuf=None, sndbuf=None, timeout=scaled(5.0)):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    # Before connect(), so the window the peer sees is small from the start.
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if sndbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def reset(sock):
    """Ends a connection with a TCP reset instead of an orderly close."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def tls_handshake(sock, cafile=None):
    """Runs a TLS client handshake over sock through memory buffers and returns the
    session object; sock stays a plain socket, so a test can write anything on it."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = tls_context(cafile).wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
    while True:
        try:
            obj.do_handshake()
            break
        except ssl.SSLWantReadError:
            sock.sendall(outgoing.read())
            data = sock.recv(65536)
            if not data:
                raise ConnectionError("closed during the TLS handshake")
            incoming.write(data)
    sock.sendall(outgoing.read())
    return obj


def client_hello():
    """The first flight of a real TLS client: a ClientHello record."""
    ctx = tls_context()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def wait_closed(sock, seconds):
    """True when the peer ends the connection within seconds; what it sends is dropped."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(left)
        try:
            if not sock.recv(65536):
                return True
        except socket.timeout:
            return False
        except (ConnectionError, ssl.SSLError):
            return True


# ---------------------------------------------------------------------------------------
# Streams whose bytes name their sender


def alphabet(sid):
    return bytes(range(FIRST_SYMBOL + SYMBOLS * sid, FIRST_SYMBOL + SYMBOLS * (sid + 1)))


ALL_SYMBOLS = b"".join(alphabet(s) for s in range(MAX_SENDERS))
ALL_BUT = [bytes(b for b in range(256) if b not in alphabet(s)) for s in range(MAX_SENDERS)]
SENDER_OF = [-1] * 256
for _s in range(MAX_SENDERS):
    for _b in alphabet(_s):
        SENDER_OF[_b] = _s
DIGITS = bytes(b"0123456789"[i % 10] for i in range(256))


class SenderStream:
    """Records of one sender: mark, 8-digit sequence number, 4-digit length, payload
    digits, 10-digit CRC-32 of the payload; all of it in the sender's alphabet."""

    def __init__(self, sid, seed=None):
        assert 0 <= sid < MAX_SENDERS
        self.sid = sid
        self.table = bytes.maketrans(b"#0123456789", alphabet(sid))
        self.rnd = random.Random(seed if seed is not None else sid)
        self.seq = 0
        self.sent = bytearray()  # bytes handed to the connection, in order, from offset base
        self.base = 0

    def record(self, length):
        payload = self.rnd.randbytes(length).translate(DIGITS)
        text = b"#%08d%04d" % (self.seq, length) + payload + b"%010d" % zlib.crc32(payload)
        self.seq += 1
        return text.translate(self.table)

    def batch(self, size, max_record=600):
        """Whole records of about size bytes in all, recorded as sent."""
        out = bytearray()
        while len(out) < size:
            out += self.record(self.rnd.randint(1, max_record))
        self.sent += out
        return bytes(out)

    def end(self):
        """Offset just after the last byte sent."""
        return self.base + len(self.sent)

    def trim(self, upto):
        """Forgets what every receiver has already checked, up to offset upto."""
        if upto > self.base:
            del self.sent[: upto - self.base]
            self.base = upto

    def record_at(self, offset):
        """Sequence number of the record holding offset, or '?' when forgotten."""
        i = offset - self.base
        start = self.sent.rfind(alphabet(self.sid)[0:1], 0, i + 1)
        if i < 0 or start < 0:
            return "?"
        digits = bytes(self.sent[start + 1 : start + 9])
        return digits.translate(bytes.maketrans(alphabet(self.sid)[1:], b"0123456789")).decode("ascii", "replace")


def share_of(sid, data):
    """The bytes of sender sid in data, in the order they came."""
    return bytes(data).translate(None, ALL_BUT[sid])


def foreign_bytes(data):
    """Bytes of data that belong to no sender and are not noise."""
    return bytes(data).translate(None, ALL_SYMBOLS + IGNORED)


def single_sender(frame):
    """True when every byte of frame (noise and filler aside) comes from one sender."""
    body = bytes(frame).translate(None, IGNORED)
    if not body:
        return True
    s = SENDER_OF[body[0]]
    return s >= 0 and not body.translate(None, alphabet(s))


def describe_difference(stream, got):
    """Where got, a receiver's whole share of stream, first departs from what was sent."""
    sent = bytes(stream.sent)
    got = bytes(got)
    if got == sent:
        return None
    n = min(len(sent), len(got))
    i = next((k for k in range(n) if sent[k] != got[k]), n)
    what = "missing" if i == len(got) else "extra" if i == len(sent) else "different"
    return (f"sender {stream.sid}: {len(got)} of {len(sent)} bytes; {what} from byte {i}, "
            f"in record {stream.record_at(stream.base + i)}")


class Checker:
    """Compares what one receiver gets, as it arrives, with what every sender sent, so a
    long run needs no copy of everything received. own: the receiver's own sender id,
    whose bytes must never come back to it."""

    def __init__(self, streams, own=None, name=""):
        self.streams = streams  # sender id -> SenderStream
        self.pos = {sid: 0 for sid in streams}  # offset checked so far, per sender
        self.own = own
        self.name = name
        self.problems = []
        self.bad = set()
        self.frames = 0
        self.mixed_frames = 0

    def feed(self, chunk):
        chunk = bytes(chunk)
        foreign = foreign_bytes(chunk)
        if foreign and len(self.problems) < 20:
            self.problems.append(f"{self.name}: bytes of no sender {foreign[:40]!r}")
        for sid, stream in self.streams.items():
            part = chunk.translate(None, ALL_BUT[sid])
            if not part:
                continue
            if sid == self.own:
                if "echo" not in self.bad:
                    self.bad.add("echo")
                    self.problems.append(f"{self.name}: got its own bytes back")
                continue
            at = self.pos[sid]
            self.pos[sid] = at + len(part)
            if sid in self.bad:
                continue
            want = bytes(stream.sent[at - stream.base : at - stream.base + len(part)])
            if want != part:
                self.bad.add(sid)
                n = min(len(want), len(part))
                i = next((k for k in range(n) if want[k] != part[k]), n)
                what = "more than was sent" if i == len(want) else "a different byte"
                self.problems.append(f"{self.name}: sender {sid}: {what} at byte {at + i}, "
                                     f"in record {stream.record_at(at + i)}")

    def complete(self):
        return all(self.pos[s] >= st.end() for s, st in self.streams.items() if s != self.own)

    def shortfall(self):
        return {s: st.end() - self.pos[s] for s, st in self.streams.items()
                if s != self.own and self.pos[s] < st.end()}


# ---------------------------------------------------------------------------------------
# Clients on an asyncio loop


def draft76_request(port, tls=False):
    """(request with its 8-byte body, the 16-byte answer the relay must give); its Origin
    is the relay's own page's, which draft-76 clients always send."""
    key1, q1 = relay_clients.draft76_key()
    key2, q2 = relay_clients.draft76_key()
    body = os.urandom(8)
    head = (
        "GET /demo HTTP/1.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
        f"Host: 127.0.0.1:{port}\r\nOrigin: {'https' if tls else 'http'}://127.0.0.1:{port}\r\n"
        f"Sec-WebSocket-Key1: {key1}\r\nSec-WebSocket-Key2: {key2}\r\n\r\n"
    ).encode()
    return head + body, hashlib.md5(struct.pack(">II", q1, q2) + body).digest()


class Peer:
    """One client of kind (relay_clients.KINDS) on the running asyncio loop.

    After open() and start_reading() it reads everything the relay sends it into .data
    (payload bytes, framing removed) and counts frames and frames that mix senders.
    pause()/resume() stop and restart its reading; small_buffers keeps what the client
    side buffers small (4 KB socket buffers; RFC 6455 then by a hand-written client, since
    `websockets` reads ahead), so that a pause soon blocks the relay's send to it.
    """

    def __init__(self, kind, port, cafile=None, small_buffers=False):
        self.kind = kind
        self.label = LABELS[kind]
        self.port = port
        self.tls = tls_context(cafile) if kind in ("TLS", "WSS", "WS76S") else None
        self.small = small_buffers
        self.data = bytearray()
        self.sink = None  # when set, receives each payload instead of .data
        self.frames = 0
        self.mixed_frames = 0
        self.closed = False
        self.error = None
        self.reader = self.writer = self.ws = None
        self.task = None
        self.going = None
        self.local_port = None
        self.slot = None
        self.reads_left = None  # see allow()

    async def open(self, timeout=scaled(5.0)):
        # With small buffers a WebSocket client is the hand-written one below: the
        # `websockets` library reads ahead of its caller.
        if self.kind in ("WS", "WSS") and not self.small:
            scheme = "wss" if self.tls else "ws"
            self.ws = await websockets.connect(
                f"{scheme}://127.0.0.1:{self.port}/", ssl=self.tls, compression=None, max_size=None,
                ping_interval=None, ping_timeout=None, open_timeout=timeout, close_timeout=scaled(1))
            self.local_port = self.ws.local_address[1]
        else:
            small = 4096 if self.small else None
            sock = tcp_connect(self.port, rcvbuf=small, sndbuf=small)
            sock.setblocking(False)
            self.local_port = sock.getsockname()[1]
            self.reader, self.writer = await asyncio.wait_for(
                asyncio.open_connection(sock=sock, ssl=self.tls, server_hostname="127.0.0.1" if self.tls else None,
                                        limit=4096 if self.small else 1 << 16), timeout)
            if self.small:
                self.writer.transport.set_write_buffer_limits(high=4096)
            if self.kind in ("WS76", "WS76S"):
                request, answer = draft76_request(self.port, tls=self.kind == "WS76S")
                self.writer.write(request)
                head = await asyncio.wait_for(self.reader.readuntil(b"\r\n\r\n"), timeout)
                assert head.startswith(b"HTTP/1.1 101 "), head
                got = await asyncio.wait_for(self.reader.readexactly(16), timeout)
                assert got == answer, "wrong draft-76 answer"
            elif self.kind in ("WS", "WSS"):
                key = base64.b64encode(os.urandom(16)).decode()
                self.writer.write(relay_clients.ws13_request(self.port, key))
                head = (await asyncio.wait_for(self.reader.readuntil(b"\r\n\r\n"), timeout)).decode("latin-1")
                assert head.startswith("HTTP/1.1 101 "), head
                assert f"Sec-WebSocket-Accept: {relay_clients.ws13_accept(key)}\r\n" in head, head
        self.going = asyncio.Event()
        self.going.set()
        return self

    async def announce(self):
        """Sends one noise byte from a raw or TLS client, so that the relay labels it at
        once instead of after its detection time-outs."""
        if self.kind in ("RAW", "TLS"):
            self.writer.write(NOISE)
            await self.writer.drain()

    async def send(self, data):
        """One payload: bytes on a stream, one message on a WebSocket."""
        if self.ws is not None:
            await self.ws.send(data.decode("ascii"))
            return
        if self.kind in ("WS76", "WS76S"):
            data = b"\x00" + data + b"\xff"
        elif self.kind in ("WS", "WSS"):
            data = relay_clients.ws13_frame(data)
        self.writer.write(data)
        await self.writer.drain()

    def start_reading(self):
        self.task = asyncio.get_running_loop().create_task(self._read())

    def pause(self):
        self.going.clear()

    def resume(self):
        self.going.set()

    def allow(self, reads):
        """Resumes for this many reads (of at most 4 KB, or one frame, with small
        buffers), then pauses again: a trickle."""
        self.reads_left = reads
        self.going.set()

    def _counted(self):
        if self.reads_left is not None:
            self.reads_left -= 1
            if self.reads_left <= 0:
                self.reads_left = None
                self.going.clear()

    def _take(self, payload):
        if self.sink is not None:
            self.sink(payload)
        else:
            self.data += payload

    def _frame(self, payload):
        self.frames += 1
        if not single_sender(payload):
            self.mixed_frames += 1
        self._take(payload)

    async def _read(self):
        buf = bytearray()
        try:
            while True:
                await self.going.wait()
                self._counted()
                if self.ws is not None:
                    message = await self.ws.recv()
                    self._frame(message.encode() if isinstance(message, str) else message)
                    continue
                if self.kind in ("WS", "WSS"):
                    self._frame(await self._ws13_frame())
                    continue
                chunk = await self.reader.read(4096 if self.small else 1 << 16)
                if not chunk:
                    break
                if self.kind in ("RAW", "TLS"):
                    self._take(chunk)
                    continue
                buf += chunk
                while buf:
                    if buf[0] != 0:
                        raise ValueError(f"draft-76 frame starts with {bytes(buf[:8])!r}")
                    end = buf.find(b"\xff")
                    if end < 0:
                        break
                    self._frame(bytes(buf[1:end]))
                    del buf[: end + 1]
        except websockets.ConnectionClosed:
            pass
        except (ConnectionError, ssl.SSLError, asyncio.IncompleteReadError):
            pass
        except asyncio.CancelledError:
            raise
        except Exception as e:  # a framing fault: recorded and checked by the test
            self.error = repr(e)
        self.closed = True

    async def _ws13_frame(self):
        """The payload of the next server frame (hand-written client)."""
        b0, b1 = await self.reader.readexactly(2)
        if b0 != 0x81 and b0 != 0x82 or b1 & 0x80:
            raise ValueError(f"server frame starts {b0:#x} {b1:#x}")
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", await self.reader.readexactly(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", await self.reader.readexactly(8))[0]
        return await self.reader.readexactly(n)

    async def close(self, abort=False):
        if self.task:
            self.task.cancel()
            try:
                await self.task
            except BaseException:
                pass
        try:
            if self.ws is not None:
                if abort:
                    self.ws.transport.abort()
                else:
                    await asyncio.wait_for(self.ws.close(), 2)
            elif self.writer is not None:
                if abort:
                    sock = self.writer.get_extra_info("socket")
                    if sock is not None:
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.writer.transport.abort()
                else:
                    self.writer.close()
        except Exception:
            pass


async def open_labelled(relay, peer, timeout=scaled(5.0)):
    """Opens peer and waits until the relay has labelled it: from then on it relays. One
    at a time: the relay leaves a label out when two connections start together."""
    await peer.open(timeout)
    await peer.announce()
    deadline = time.monotonic() + timeout
    while True:
        m = _find_syn(relay, peer.local_port)
        if m is not None:
            if m["label"] != peer.label:
                raise AssertionError(f"{peer.kind} labelled {m['label']}")
            peer.slot = m["slot"]
            break
        if relay.proc.poll() is not None or time.monotonic() > deadline:
            raise AssertionError(f"{peer.kind} on :{peer.local_port} not labelled:\n{relay.stdout()[-2000:]}")
        await asyncio.sleep(0.01)
    peer.start_reading()
    return peer


def _find_syn(relay, port, start=0):
    import conftest

    for m in conftest.SYN_RE.finditer(relay.stdout(), start):
        if int(m["cport"]) == port and m["nl"]:
            return m
    return None


def connect_fresh(relay, kind, timeout=scaled(5.0)):
    """relay.connect() for a relay that has seen thousands of connections: client ports
    come round again, so only the connection lines printed after this connect count."""
    start = len(relay.stdout())
    client = relay.track(relay_clients.open_client(kind, relay.port, cafile=relay.cert))
    deadline = time.monotonic() + timeout
    while (m := _find_syn(relay, client.local_port, start)) is None:
        if time.monotonic() > deadline:
            raise AssertionError(f"{kind} on :{client.local_port} not labelled:\n{relay.stdout()[-2000:]}")
        time.sleep(0.01)
    assert m["label"] == client.label, f"{kind} labelled {m['label']}"
    client.slot = m["slot"]  # labelled once it has joined the room: it relays from here
    return client


def connections(relay):
    """(connections begun, connections ended) so far, from the relay's lines."""
    out = relay.stdout()
    return out.count(".working  active "), out.count(".fin  active ")


def wait_served(relay, live, seconds=scaled(5.0)):
    """Waits until all but live connections have ended (their fin line is out). True when
    that happened within seconds."""
    deadline = time.monotonic() + seconds
    while True:
        begun, ended = connections(relay)
        if begun - ended <= live:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)


async def settle():
    # The label is printed just before the slot joins the relay.
    await asyncio.sleep(0.1)


# ---------------------------------------------------------------------------------------
# A stream that runs in the background while a test does harm


class Traffic:
    """One sender streaming records to a receiver of every kind, on a loop thread.

    start() opens the peers one by one (each labelled before the next) and starts the
    stream at about rate bytes per second; finish() stops it, waits until every receiver
    that was not closed on purpose holds the whole stream, and returns the problems found
    (empty when nothing was lost, duplicated, reordered or mixed).
    """

    def __init__(self, relay, sender_kind="RAW", receiver_kinds=KINDS, rate=400_000, sid=0):
        self.relay = relay
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name="traffic", daemon=True)
        self.thread.start()
        self.stream = SenderStream(sid)
        # Small buffers on the sender: a stream the relay stops taking stands still soon.
        self.sender = Peer(sender_kind, relay.port, relay.cert, small_buffers=True)
        self.receivers = [Peer(k, relay.port, relay.cert) for k in receiver_kinds]
        self.rate = rate
        self.stop = None
        self.send_task = None
        self.blocked = 0.0  # longest time one finished send waited on the relay, in seconds
        self.sending_since = None  # start of the send in progress

    def run(self, coro, timeout=scaled(30.0)):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def start(self):
        async def begin():
            for p in [*self.receivers, self.sender]:
                await open_labelled(self.relay, p)
            await settle()
            self.stop = asyncio.Event()
            self.send_task = asyncio.get_running_loop().create_task(self._stream())

        self.run(begin(), 60)
        return self

    async def _stream(self):
        chunk = max(self.rate // 50, 512)
        while not self.stop.is_set():
            began = self.sending_since = time.monotonic()
            await self.sender.send(self.stream.batch(chunk, max_record=min(600, chunk)))
            self.sending_since = None
            took = time.monotonic() - began
            self.blocked = max(self.blocked, took)
            await asyncio.sleep(max(0.02 - took, 0.001))

    def sent(self):
        return len(self.stream.sent)

    def longest_wait(self):
        """Longest time one send has waited on the relay so far, the one in progress included."""
        since = self.sending_since
        return max(self.blocked, time.monotonic() - since if since is not None else 0.0)

    def received(self, peer):
        return len(share_of(self.stream.sid, peer.data))

    def finish(self, timeout=scaled(30.0), gone=()):
        """Stops the stream and checks every receiver not in gone."""

        async def end():
            self.stop.set()
            await self.send_task
            want = len(self.stream.sent)
            deadline = time.monotonic() + timeout
            live = [p for p in self.receivers if p not in gone]
            while time.monotonic() < deadline:
                if all(self.received(p) >= want or p.closed for p in live):
                    break
                await asyncio.sleep(0.05)
            await asyncio.sleep(0.2)  # anything duplicated would arrive now
            problems = []
            for p in live:
                if p.error:
                    problems.append(f"{p.kind}: {p.error}")
                difference = describe_difference(self.stream, share_of(self.stream.sid, p.data))
                if difference:
                    problems.append(f"{p.kind} (slot {p.slot}): {difference}")
                if foreign_bytes(p.data):
                    problems.append(f"{p.kind}: bytes of no sender: {foreign_bytes(p.data)[:40]!r}")
                if p.mixed_frames:
                    problems.append(f"{p.kind}: {p.mixed_frames} frames mix senders")
            return problems

        return self.run(end(), timeout + scaled(30))

    def close(self):
        async def end():
            if self.send_task is not None and not self.send_task.done():
                self.send_task.cancel()
            for p in [self.sender, *self.receivers]:
                await p.close()

        try:
            self.run(end(), 15)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(5)
