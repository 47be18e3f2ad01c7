"""Clients of every kind the relay serves, for the end-to-end tests.

Each client connects to 127.0.0.1, every receive has a time-out, and every client can be
closed twice. The kinds:

  RAW   plain TCP                       TLS    TCP under Python's ssl
  WS    RFC 6455 via `websockets`       WSS    the same over TLS
  WS76  hand-written draft-76 client    WS76S  the same over TLS
  Ws13Client: a hand-written RFC 6455 client for byte-exact frames and split requests.

Clients used in a table share one interface: send_payload(bytes), recv_payload(size) ->
(kind of frame, bytes), expect_nothing(seconds), wait_closed(seconds), close().
"""

import asyncio
import base64
import hashlib
import os
import random
import select
import socket
import ssl
import struct
import subprocess
import threading
import time

import websockets

from timing import scaled

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
DEFAULT_TIMEOUT = scaled(5.0)

# What a receiver reports as the kind of frame a payload came in.
STREAM = "stream"  # raw or TLS bytes, no framing
TEXT = "text"
BINARY = "binary"
DRAFT76 = "draft76"


def tls_context(cafile=None):
    """Client context: verifies against cafile when given, otherwise trusts anything."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if cafile:
        ctx.load_verify_locations(cafile)
        return ctx
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class Stream:
    """A TCP connection, plain or TLS, with a receive buffer and bounded reads."""

    def __init__(self, port, tls=None, rcvbuf=None, timeout=DEFAULT_TIMEOUT):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if rcvbuf:
            # Before connect(), so the window the peer sees is small from the start.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.settimeout(timeout)
        sock.connect(("127.0.0.1", port))
        self.local_port = sock.getsockname()[1]
        if tls is not None:
            try:
                sock = tls.wrap_socket(sock, server_hostname="127.0.0.1")
            except BaseException:
                sock.close()
                raise
        self.sock = sock
        self.buf = bytearray()
        self.closed_by_peer = False

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, timeout):
        """Reads once into the buffer. False on time-out; raises EOFError when closed."""
        self.sock.settimeout(max(timeout, 0.001))
        try:
            chunk = self.sock.recv(1 << 20)
        except (socket.timeout, ssl.SSLWantReadError):
            return False
        except (ConnectionError, ssl.SSLEOFError, ssl.SSLZeroReturnError):
            chunk = b""
        if not chunk:
            self.closed_by_peer = True
            raise EOFError("connection closed by the relay")
        self.buf += chunk
        return True

    def read_exact(self, n, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0 or (not self._fill(left) and time.monotonic() >= deadline):
                raise TimeoutError(f"wanted {n} bytes, have {len(self.buf)}: {bytes(self.buf[:64])!r}")
        data = bytes(self.buf[:n])
        del self.buf[:n]
        return data

    def read_until(self, delim, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while delim not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0 or (not self._fill(left) and time.monotonic() >= deadline):
                raise TimeoutError(f"no {delim!r} in {bytes(self.buf[:200])!r}")
        end = self.buf.index(delim) + len(delim)
        data = bytes(self.buf[:end])
        del self.buf[:end]
        return data

    def read_some(self, timeout=DEFAULT_TIMEOUT):
        """Whatever is buffered or arrives next; b"" after a time-out."""
        if not self.buf:
            self._fill(timeout)
        data = bytes(self.buf)
        self.buf.clear()
        return data

    def expect_nothing(self, seconds=scaled(0.3)):
        """Bytes that arrived within seconds (the caller asserts they are none)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self.buf:
            try:
                self._fill(deadline - time.monotonic())
            except EOFError:
                break
        data = bytes(self.buf)
        self.buf.clear()
        return data

    def wait_closed(self, seconds=DEFAULT_TIMEOUT):
        """True when the relay closes the connection within seconds (data is discarded)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                self._fill(deadline - time.monotonic())
            except EOFError:
                return True
            self.buf.clear()
        return False

    def abort(self):
        """Closes with a reset instead of an orderly close."""
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.close()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class RawClient(Stream):
    """Plain TCP (tls None) or TLS bytes: what is sent is relayed as it stands."""

    def __init__(self, port, tls=None, **kw):
        super().__init__(port, tls=tls, **kw)
        self.kind = "TLS" if tls is not None else "RAW"
        self.label = self.kind

    def send_payload(self, data):
        self.send(data)

    def recv_payload(self, size, timeout=DEFAULT_TIMEOUT):
        return STREAM, self.read_exact(size, timeout)


# ---------------------------------------------------------------------------------------
# Hand-written WebSocket clients


def ws13_frame(payload, opcode=1, fin=True, mask=True, rsv=0):
    """One client frame; masked with a random key unless mask is False."""
    head = bytearray([(0x80 if fin else 0) | (rsv << 4) | opcode])
    n = len(payload)
    bit = 0x80 if mask else 0
    if n < 126:
        head.append(bit | n)
    elif n < 65536:
        head.append(bit | 126)
        head += struct.pack(">H", n)
    else:
        head.append(bit | 127)
        head += struct.pack(">Q", n)
    if not mask:
        return bytes(head) + payload
    key = os.urandom(4)
    body = bytes(b ^ key[i & 3] for i, b in enumerate(payload)) if n < 4096 else _mask_fast(payload, key)
    return bytes(head) + key + body


def _mask_fast(payload, key):
    n = len(payload)
    k = int.from_bytes((key * ((n + 3) // 4))[:n], "big")
    return (int.from_bytes(payload, "big") ^ k).to_bytes(n, "big")


def ws13_request(port, key, protocol=None):
    lines = [
        "GET /chat HTTP/1.1",
        f"Host: 127.0.0.1:{port}",
        "Upgrade: websocket",
        "Connection: Upgrade",
        f"Sec-WebSocket-Key: {key}",
        "Sec-WebSocket-Version: 13",
    ]
    if protocol:
        lines.append(f"Sec-WebSocket-Protocol: {protocol}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def ws13_accept(key):
    return base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest()).decode()


class Ws13Client(Stream):
    """RFC 6455 client that controls every byte on the wire.

    handshake() sends the request (optionally in pieces, or followed by frames in the
    same segment) and checks the 101 response and its accept value.
    """

    def __init__(self, port, tls=None, **kw):
        super().__init__(port, tls=tls, **kw)
        self.port = port
        self.key = base64.b64encode(os.urandom(16)).decode()
        self.kind = "WS13"
        self.label = "WSS" if tls is not None else "WS"

    def request(self):
        return ws13_request(self.port, self.key)

    def handshake(self, pieces=None, delay=0.1, trailer=b"", timeout=DEFAULT_TIMEOUT):
        request = self.request()
        if pieces is None:
            self.send(request + trailer)
        else:
            cuts = [0] + list(pieces) + [len(request)]
            for i in range(len(cuts) - 1):
                if i:
                    time.sleep(delay)
                part = request[cuts[i] : cuts[i + 1]]
                self.send(part + (trailer if i == len(cuts) - 2 else b""))
        response = self.read_until(b"\r\n\r\n", timeout).decode("latin-1")
        assert response.startswith("HTTP/1.1 101 "), response
        assert f"Sec-WebSocket-Accept: {ws13_accept(self.key)}\r\n" in response, response
        return response

    def send_frame(self, payload, opcode=1, **kw):
        self.send(ws13_frame(payload, opcode, **kw))

    def send_payload(self, data):
        # As a browser does: a string goes as text, bytes that are not UTF-8 as binary.
        try:
            data.decode("utf-8")
            opcode = 1
        except UnicodeDecodeError:
            opcode = 2
        self.send_frame(data, opcode=opcode)

    def recv_frame(self, timeout=DEFAULT_TIMEOUT):
        """(opcode, payload) of the next server frame; server frames are never masked."""
        b0, b1 = self.read_exact(2, timeout)
        assert b1 & 0x80 == 0, "server frame is masked"
        assert b0 & 0x80, "server frame without FIN"
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self.read_exact(2, timeout))[0]
        elif n == 127:
            n = struct.unpack(">Q", self.read_exact(8, timeout))[0]
        return b0 & 0x0F, self.read_exact(n, timeout)

    def recv_payload(self, size, timeout=DEFAULT_TIMEOUT):
        opcode, payload = self.recv_frame(timeout)
        return {1: TEXT, 2: BINARY}.get(opcode, f"opcode {opcode}"), payload


def draft76_key():
    """(key text, quotient): a key whose digits divided by its space count give quotient."""
    spaces = random.randint(1, 8)
    quotient = random.randint(0, 0xFFFFFFFF // spaces)
    digits = list(str(quotient * spaces))
    for _ in range(random.randint(1, 6)):
        digits.insert(random.randint(0, len(digits)), random.choice("%&*#abcXYZ"))
    for _ in range(spaces):
        digits.insert(random.randint(1, len(digits) - 1), " ")
    return "".join(digits), quotient


class Draft76Client(Stream):
    """The older WebSocket handshake (two keys, 8-byte body, MD5 answer) and its framing:
    0x00, payload, 0xFF."""

    def __init__(self, port, tls=None, **kw):
        super().__init__(port, tls=tls, **kw)
        self.port = port
        self.kind = "WS76S" if tls is not None else "WS76"
        self.label = "WSS" if tls is not None else "WS"
        # Draft-76 requests always carry an Origin: the relay's own page's.
        self.origin = f"{'https' if tls is not None else 'http'}://127.0.0.1:{port}"
        self.key1, q1 = draft76_key()
        self.key2, q2 = draft76_key()
        self.body = os.urandom(8)
        self.answer = hashlib.md5(struct.pack(">II", q1, q2) + self.body).digest()

    def request_head(self):
        return (
            "GET /demo HTTP/1.1\r\n"
            "Upgrade: WebSocket\r\n"
            "Connection: Upgrade\r\n"
            f"Host: 127.0.0.1:{self.port}\r\n"
            f"Origin: {self.origin}\r\n"
            f"Sec-WebSocket-Key1: {self.key1}\r\n"
            f"Sec-WebSocket-Key2: {self.key2}\r\n"
            "\r\n"
        ).encode()

    def handshake(self, body_delay=None, timeout=DEFAULT_TIMEOUT):
        if body_delay is None:
            self.send(self.request_head() + self.body)
        else:
            self.send(self.request_head())
            time.sleep(body_delay)
            self.send(self.body)
        response = self.read_until(b"\r\n\r\n", timeout).decode("latin-1")
        assert response.startswith("HTTP/1.1 101 WebSocket Protocol Handshake\r\n"), response
        scheme = "wss" if self.kind == "WS76S" else "ws"
        assert f"Sec-WebSocket-Location: {scheme}://127.0.0.1:{self.port}/\r\n" in response, response
        assert self.read_exact(16, timeout) == self.answer, "wrong MD5 answer"
        return response

    def send_payload(self, data):
        assert b"\xff" not in data, "draft-76 payloads cannot carry 0xFF"
        self.send(b"\x00" + data + b"\xff")

    def recv_payload(self, size=None, timeout=DEFAULT_TIMEOUT):
        start = self.read_exact(1, timeout)
        assert start == b"\x00", f"draft-76 frame starts with {start!r}"
        return DRAFT76, self.read_until(b"\xff", timeout)[:-1]


# ---------------------------------------------------------------------------------------
# RFC 6455 through the `websockets` library, driven from one event loop thread.


class _LoopThread:
    loop = None
    lock = threading.Lock()

    @classmethod
    def submit(cls, coro):
        """Schedules coro on the loop thread; returns a concurrent.futures.Future."""
        with cls.lock:
            if cls.loop is None:
                cls.loop = asyncio.new_event_loop()
                threading.Thread(target=cls.loop.run_forever, name="ws-loop", daemon=True).start()
        return asyncio.run_coroutine_threadsafe(coro, cls.loop)

    @classmethod
    def run(cls, coro, timeout):
        future = cls.submit(coro)
        try:
            return future.result(timeout)
        except BaseException:
            future.cancel()
            raise


class WsLibClient:
    """A `websockets` client (ws:// or wss://); each message is one frame of the relay."""

    def __init__(self, port, tls=None, ping_interval=None, ping_timeout=None, timeout=DEFAULT_TIMEOUT):
        scheme = "wss" if tls is not None else "ws"
        self.kind = scheme.upper()
        self.label = self.kind
        async def connect():
            return await websockets.connect(
                f"{scheme}://127.0.0.1:{port}/",
                ssl=tls,
                compression=None,
                max_size=None,
                ping_interval=ping_interval,
                ping_timeout=ping_timeout,
                open_timeout=timeout,
                close_timeout=scaled(1),
            )

        self.ws = _LoopThread.run(connect(), timeout + 1)
        self.local_port = self.ws.local_address[1]

    def send(self, message, timeout=DEFAULT_TIMEOUT):
        _LoopThread.run(self.ws.send(message), timeout)

    def send_payload(self, data):
        # As a browser does: a string goes as text, bytes that are not UTF-8 as binary.
        try:
            self.send(data.decode("utf-8"))
        except UnicodeDecodeError:
            self.send(data)

    def recv(self, timeout=DEFAULT_TIMEOUT):
        return _LoopThread.run(asyncio.wait_for(self.ws.recv(), timeout), timeout + 1)

    def recv_payload(self, size=None, timeout=DEFAULT_TIMEOUT):
        message = self.recv(timeout)
        if isinstance(message, str):
            return TEXT, message.encode()
        return BINARY, message

    def ping(self, data=b"are you there", timeout=DEFAULT_TIMEOUT):
        """Seconds until the pong came back."""
        start = time.monotonic()
        waiter = _LoopThread.run(self.ws.ping(data), timeout)
        _LoopThread.run(asyncio.wait_for(waiter, timeout), timeout + 1)
        return time.monotonic() - start

    def expect_nothing(self, seconds=scaled(0.3)):
        try:
            _, data = self.recv_payload(timeout=seconds)
        except (asyncio.TimeoutError, TimeoutError):
            return b""
        except websockets.ConnectionClosed:
            return b""
        return data

    def wait_closed(self, seconds=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                self.recv(max(deadline - time.monotonic(), 0.01))
            except websockets.ConnectionClosed:
                return True
            except (asyncio.TimeoutError, TimeoutError):
                break
        return False

    def close(self):
        try:
            _LoopThread.run(self.ws.close(), 3)
        except Exception:
            pass


# ---------------------------------------------------------------------------------------


KINDS = ("RAW", "TLS", "WS", "WSS", "WS76", "WS76S")
LABELS = {"RAW": "RAW", "TLS": "TLS", "WS": "WS", "WSS": "WSS", "WS76": "WS", "WS76S": "WSS"}


def open_client(kind, port, cafile=None, **kw):
    """A connected client of kind, its WebSocket handshake done."""
    tls = tls_context(cafile) if kind in ("TLS", "WSS", "WS76S") else None
    if kind in ("RAW", "TLS"):
        return RawClient(port, tls=tls, **kw)
    if kind in ("WS", "WSS"):
        return WsLibClient(port, tls=tls, **kw)
    if kind in ("WS76", "WS76S"):
        client = Draft76Client(port, tls=tls, **kw)
        client.handshake()
        return client
    raise ValueError(kind)


class SClient:
    """`openssl s_client -quiet` as a TLS client: what is written to its stdin goes out
    right after the handshake, what the relay sends appears on its stdout."""

    def __init__(self, port, data):
        self.proc = subprocess.Popen(
            ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-quiet"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        )
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def read(self, n, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        out = b""
        fd = self.proc.stdout.fileno()
        while len(out) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                break
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            out += chunk
        return out

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(scaled(3))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(scaled(3))
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass
