"""A WebSocket client that speaks raw RFC 6455 frames on purpose, and judges one case.

The peer under test is a server. The client sends whatever a case asks for, valid or not
(reserved bits, reserved opcodes, broken fragmentation, bad close frames, invalid UTF-8),
in the chops and at the moments the case chooses, and records what comes back: echoed
messages, pongs and the timeouts a case marks. When the TCP connection ends it compares
that record and the way the connection closed with what the case expects and gives the
two verdicts of the field's fuzzing client: the case verdict (OK, NON-STRICT, FAILED,
INFORMATIONAL, UNIMPLEMENTED) and the close verdict (OK, FAILED, WRONG CODE, UNCLEAN,
FAILED BY CLIENT, INFORMATIONAL).

Its own conduct as a client follows that fuzzing client, because the verdicts depend on it:
a protocol error in what the server sends is answered with a close frame (1002, or 1007 for
invalid UTF-8), not a dropped connection; a close frame we send waits 1 s for the reply and
the reply waits 1 s for the server to drop TCP; a close the server starts is answered with
code 1000 and the server is left to drop TCP.
"""

import asyncio
import base64
import codecs
import hashlib
import os
import struct
import time

OK = "OK"
NON_STRICT = "NON-STRICT"
FAILED = "FAILED"
INFORMATIONAL = "INFORMATIONAL"
UNIMPLEMENTED = "UNIMPLEMENTED"
VERDICTS = (OK, NON_STRICT, INFORMATIONAL, UNIMPLEMENTED, FAILED)

WRONG_CODE = "WRONG CODE"
UNCLEAN = "UNCLEAN"
FAILED_BY_CLIENT = "FAILED BY CLIENT"
CLOSE_VERDICTS = (OK, INFORMATIONAL, FAILED_BY_CLIENT, WRONG_CODE, UNCLEAN, FAILED)

CLOSE_NORMAL = 1000
CLOSE_GOING_AWAY = 1001
CLOSE_PROTOCOL_ERROR = 1002
CLOSE_INVALID_PAYLOAD = 1007

# Codes a peer may put in a close frame below 3000; 1004-1006, 1012-2999 and 0-999 are
# reserved or never sent, 5000 and up do not exist.
CLOSE_CODES_SENDABLE = (1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011)

CONNECTING, OPEN, CLOSING, CLOSED = "CONNECTING", "OPEN", "CLOSING", "CLOSED"

OPEN_HANDSHAKE_TIMEOUT = 5.0
CLOSE_HANDSHAKE_TIMEOUT = 1.0   # we sent close: the reply must come within this
SERVER_DROP_TIMEOUT = 1.0       # close handshake done: the server must drop TCP within this
QUEUED_WRITE_DELAY = 0.00001    # pause between two chopped or synchronous writes
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def mask_bytes(data, key, offset=0):
    """data XOR the 4-byte key, the key starting at byte offset of a frame's payload."""
    n = len(data)
    if n == 0:
        return b""
    shift = offset % 4
    key = key[shift:] + key[:shift]
    stream = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "big") ^ int.from_bytes(stream, "big")).to_bytes(n, "big")


def repeat_to(pattern, length):
    """pattern repeated (the last copy cut) to exactly length bytes."""
    return (pattern * (length // len(pattern) + 1))[:length]


class Utf8Check:
    """Incremental UTF-8 validation of one text message: valid so far, and whether the
    bytes seen so far end on a code point boundary."""

    def __init__(self):
        self.decoder = codecs.getincrementaldecoder("utf-8")("strict")
        self.valid = True
        self.on_boundary = True

    def feed(self, data):
        if self.valid:
            try:
                self.decoder.decode(data, False)
            except UnicodeDecodeError:
                self.valid = False
        self.on_boundary = self.valid and self.decoder.getstate()[0] == b""
        return self.valid


class Outcome:
    """What a case saw and its verdicts, filled in when the connection ends."""

    def __init__(self):
        self.verdict = FAILED
        self.close_verdict = FAILED
        self.result = "Received events differ from every expected sequence."
        self.close_result = "TCP connection was dropped without a close handshake."
        self.duration = 0.0
        self.notes = []


class FuzzingConnection(asyncio.Protocol):
    """One case's connection. The case drives it through the send_* methods and the
    timers, and reads `received`, `expected` and `expected_close`."""

    def __init__(self, case, host, port, path, done):
        self.case = case
        self.host = host
        self.port = port
        self.path = path
        self.done = done                   # future resolved with the Outcome
        self.loop = asyncio.get_running_loop()
        self.transport = None
        self.state = CONNECTING
        self.handshake_buffer = b""
        self.key = base64.b64encode(os.urandom(16))
        self.buffer = bytearray()
        self.send_queue = []               # chopped or synchronous writes, in order
        self.queue_running = False
        self.streamed_key = None           # mask of the frame begun by begin_streamed_frame()
        self.streamed_sent = 0             # its payload bytes sent so far
        self.timers = []
        self.script_task = None
        self.opened_at = None
        self.outcome = Outcome()
        self.finished = False

        # Receive side.
        self.frame = None                  # (opcode, fin, rsv, length, mask) of the frame being read
        self.frame_read = 0                # payload bytes of that frame read so far
        self.control_payload = []
        self.inside_message = False
        self.message_binary = False
        self.message_parts = []
        self.utf8 = None

        # Close bookkeeping.
        self.connection_was_open = False
        self.closed_by_me = False
        self.failed_by_me = False
        self.dropped_by_me = False
        self.was_clean = False
        self.local_close_code = None
        self.remote_close_code = None
        self.remote_close_reason = None
        self.close_handshake_timer = None
        self.server_drop_timer = None

        # What the case expects and what arrived.
        self.received = []
        self.expected = {}
        self.expected_close = {"closed_by_me": True, "codes": [CLOSE_NORMAL], "require_clean": True}
        self.suppress_close = False

    # -- transport ------------------------------------------------------------------------

    def connection_made(self, transport):
        self.transport = transport
        request = (f"GET {self.path} HTTP/1.1\r\n"
                   f"Host: {self.host}:{self.port}\r\n"
                   "User-Agent: polyrelay-conformance\r\n"
                   "Upgrade: websocket\r\n"
                   "Connection: Upgrade\r\n"
                   "Pragma: no-cache\r\n"
                   "Cache-Control: no-cache\r\n"
                   f"Sec-WebSocket-Key: {self.key.decode()}\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n")
        transport.write(request.encode())
        self.after(OPEN_HANDSHAKE_TIMEOUT, self.open_handshake_timeout)

    def data_received(self, data):
        if self.state == CONNECTING:
            self.handshake_buffer += data
            end = self.handshake_buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            head, rest = self.handshake_buffer[:end], self.handshake_buffer[end + 4:]
            failure = self.check_handshake(head)
            if failure:
                self.outcome.notes.append("opening handshake failed: " + failure)
                self.drop(abort=True)
                return
            self.state = OPEN
            self.connection_was_open = True
            self.opened_at = time.monotonic()
            self.script_task = self.loop.create_task(self.run_script())
            data = rest
            if not data:
                return
        if self.state in (OPEN, CLOSING):
            self.buffer += data
            while self.state != CLOSED and self.process_buffer():
                pass

    def connection_lost(self, exc):
        if self.server_drop_timer:
            self.server_drop_timer.cancel()
            self.server_drop_timer = None
        self.state = CLOSED
        self.finish()

    def check_handshake(self, head):
        lines = head.decode("latin-1").split("\r\n")
        status = lines[0].split(" ", 2)
        if len(status) < 2 or status[1] != "101":
            return f"status line {lines[0]!r}"
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        accept = base64.b64encode(hashlib.sha1(self.key + WS_GUID).digest()).decode()
        if headers.get("sec-websocket-accept") != accept:
            return f"Sec-WebSocket-Accept {headers.get('sec-websocket-accept')!r}, expected {accept!r}"
        if headers.get("upgrade", "").lower() != "websocket":
            return f"Upgrade {headers.get('upgrade')!r}"
        return None

    async def run_script(self):
        try:
            await self.case.script(self)
        except asyncio.CancelledError:
            pass
        except Exception as exc:
            # A broken case must show as a failure of that case, not as a stalled run.
            self.outcome.notes.append(f"case script raised {exc!r}")
            self.drop(abort=True)

    # -- timers (each runs only while the connection is not closed) ------------------------

    def after(self, delay, action):
        handle = self.loop.call_later(delay, lambda: self.state != CLOSED and action())
        self.timers.append(handle)
        return handle

    def kill_after(self, delay):
        """Fails the connection after delay: the case's deadline for the peer to act."""
        self.after(delay, self.fail_connection)

    def close_after(self, delay):
        """Starts the close handshake (no code) after delay, unless it is already under way."""
        self.after(delay, self.send_close)

    async def pause(self, delay, tag=None):
        """Waits delay seconds; returns whether the connection is still open (state OPEN),
        recording a timeout under tag when it is. A case goes on only if this is true."""
        await asyncio.sleep(delay)
        if self.state != OPEN:
            return False
        if tag is not None:
            self.received.append(("timeout", tag))
        return True

    def open_handshake_timeout(self):
        if self.state == CONNECTING:
            self.outcome.notes.append("opening handshake timed out")
            self.drop(abort=True)

    # -- sending ---------------------------------------------------------------------------

    def send_data(self, data, sync=False, chop_size=None):
        """Writes data now, or queued when chopped, synchronous, or behind queued writes;
        each queued piece is one write followed by a return to the event loop, so the
        pieces leave as separate TCP segments."""
        if chop_size:
            for start in range(0, max(len(data), 1), chop_size):
                self.send_queue.append(data[start:start + chop_size])
        elif sync or self.send_queue:
            self.send_queue.append(data)
        else:
            self.transport.write(data)
            return
        if not self.queue_running:
            self.queue_running = True
            self.send_queued()

    def send_queued(self):
        if not self.send_queue:
            self.queue_running = False
            return
        piece = self.send_queue.pop(0)
        if self.state != CLOSED:
            self.transport.write(piece)
        self.loop.call_later(QUEUED_WRITE_DELAY, self.send_queued)

    def send_frame(self, opcode, payload=b"", fin=True, rsv=0, payload_len=None, chop_size=None, sync=False):
        """One masked frame, exactly as given, valid or not. payload_len repeats payload to
        that length."""
        if payload_len is not None:
            payload = repeat_to(payload, payload_len)
        length = len(payload)
        key = os.urandom(4)
        head = bytes([(0x80 if fin else 0) | (rsv % 8) << 4 | opcode % 128])
        if length <= 125:
            head += bytes([0x80 | length])
        elif length <= 0xFFFF:
            head += bytes([0x80 | 126]) + struct.pack("!H", length)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", length)
        self.send_data(head + key + mask_bytes(payload, key), sync, chop_size)

    def send_message(self, payload, binary=False, fragment_size=None):
        """A message as a library would send it: one frame, or frames of fragment_size bytes.
        When the payload is a whole number of fragments the last frame is an empty
        continuation frame carrying FIN; cases rely on that exact framing."""
        if self.state != OPEN:
            return
        opcode = 2 if binary else 1
        if fragment_size is None or len(payload) <= fragment_size:
            self.send_frame(opcode, payload)
            return
        start = 0
        first = True
        while True:
            end = start + fragment_size
            last = end > len(payload)
            self.send_frame(opcode if first else 0, payload[start:end], fin=last)
            first = False
            if last:
                return
            start = end

    def begin_streamed_frame(self, opcode, length):
        """The header of a text or binary first frame without FIN, whose payload the case
        then sends in pieces with send_frame_data(); end_message() closes the message."""
        if self.state != OPEN:
            return
        self.streamed_key = os.urandom(4)
        self.streamed_sent = 0
        if length <= 125:
            size = bytes([0x80 | length])
        elif length <= 0xFFFF:
            size = bytes([0x80 | 126]) + struct.pack("!H", length)
        else:
            size = bytes([0x80 | 127]) + struct.pack("!Q", length)
        self.send_data(bytes([opcode]) + size + self.streamed_key)

    def send_frame_data(self, data):
        if self.state != OPEN:
            return
        self.send_data(mask_bytes(data, self.streamed_key, self.streamed_sent))
        self.streamed_sent += len(data)

    def end_message(self):
        if self.state != OPEN:
            return
        self.send_frame(0, b"", fin=True)

    def send_close_frame(self, code=None, reason=None, is_reply=False):
        """A close frame with any code and reason bytes, valid or not; moves to CLOSING.
        Ignored once a close frame went out or the connection is closed."""
        if self.state != OPEN:
            return
        payload = b""
        if code is not None:
            payload += struct.pack("!H", code)
        if reason is not None:
            payload += reason
        self.send_frame(8, payload)
        self.state = CLOSING
        self.closed_by_me = not is_reply
        self.local_close_code = code
        if self.closed_by_me:
            self.close_handshake_timer = self.after(CLOSE_HANDSHAKE_TIMEOUT, self.close_handshake_timeout)

    def send_close(self, code=None, reason=None):
        """A well-formed close as an application would start it: code 1000 or 3000-4999,
        the reason cut to fit a control frame."""
        if code is not None and code != CLOSE_NORMAL and not 3000 <= code <= 4999:
            raise ValueError(f"close code {code} cannot be sent by an application")
        reason_bytes = None
        if reason is not None:
            reason_bytes = reason.encode() if isinstance(reason, str) else reason
            if len(reason_bytes) + 2 > 125:
                reason_bytes = reason_bytes[:120] + b"..."
        self.send_close_frame(code, reason_bytes)

    def send_pong(self, payload):
        self.send_frame(10, payload)

    # -- failing and dropping ----------------------------------------------------------------

    def fail_connection(self, code=CLOSE_GOING_AWAY, reason=b"Going Away"):
        """Fails the connection by starting a close handshake with code; if one is already
        under way, drops TCP."""
        if self.state == CLOSED:
            return
        self.failed_by_me = True
        if self.state != CLOSING:
            self.send_close_frame(code, reason[:123])
        else:
            self.drop(abort=False)

    def protocol_violation(self, reason):
        self.outcome.notes.append("peer sent " + reason)
        self.fail_connection(CLOSE_PROTOCOL_ERROR, reason.encode())

    def invalid_payload(self, reason):
        self.outcome.notes.append("peer sent " + reason)
        self.fail_connection(CLOSE_INVALID_PAYLOAD, reason.encode())

    def drop(self, abort):
        if self.state == CLOSED:
            return
        self.dropped_by_me = True
        self.state = CLOSED
        if abort:
            self.transport.abort()
        else:
            self.transport.close()

    def close_handshake_timeout(self):
        self.was_clean = False
        self.outcome.notes.append("no close reply within %.0f s" % CLOSE_HANDSHAKE_TIMEOUT)
        self.drop(abort=True)

    def server_drop_timeout(self):
        self.server_drop_timer = None
        if self.state == CLOSED:
            return
        self.was_clean = False
        self.outcome.notes.append("server kept TCP open after the close handshake")
        self.drop(abort=True)

    # -- receiving -----------------------------------------------------------------------------

    def process_buffer(self):
        """Consumes what the buffer holds of one frame header or one frame's payload.
        Returns whether another round may make progress."""
        if self.frame is None:
            if len(self.buffer) < 2:
                return False
            b0, b1 = self.buffer[0], self.buffer[1]
            fin, rsv, opcode = bool(b0 & 0x80), (b0 >> 4) & 7, b0 & 0x0F
            masked, len1 = bool(b1 & 0x80), b1 & 0x7F
            if rsv:
                self.protocol_violation(f"RSV = {rsv} without a negotiated extension")
            if masked:
                self.protocol_violation("a masked server-to-client frame")
            if opcode > 7:
                if not fin:
                    self.protocol_violation("a fragmented control frame")
                if len1 > 125:
                    self.protocol_violation("a control frame longer than 125 bytes")
                if opcode not in (8, 9, 10):
                    self.protocol_violation(f"reserved control opcode {opcode}")
                if opcode == 8 and len1 == 1:
                    self.protocol_violation("a close frame with a 1-byte payload")
            else:
                if opcode not in (0, 1, 2):
                    self.protocol_violation(f"reserved data opcode {opcode}")
                if not self.inside_message and opcode == 0:
                    self.protocol_violation("a continuation frame outside a fragmented message")
                if self.inside_message and opcode != 0:
                    self.protocol_violation("a new data frame inside a fragmented message")
            header_len = 2 + (4 if masked else 0) + {126: 2, 127: 8}.get(len1, 0)
            if len(self.buffer) < header_len:
                return False
            at = 2
            length = len1
            if len1 == 126:
                length = struct.unpack_from("!H", self.buffer, 2)[0]
                if length < 126:
                    self.protocol_violation("a 16-bit length below 126")
                at = 4
            elif len1 == 127:
                length = struct.unpack_from("!Q", self.buffer, 2)[0]
                if length > 0x7FFFFFFFFFFFFFFF or length < 65536:
                    self.protocol_violation("a 64-bit length that is not minimal")
                at = 10
            key = bytes(self.buffer[at:at + 4]) if masked else None
            del self.buffer[:header_len]
            self.frame = (opcode, fin, rsv, length, key)
            self.frame_read = 0
            self.frame_begin()
            return length == 0 or len(self.buffer) > 0
        opcode, fin, rsv, length, key = self.frame
        take = min(length - self.frame_read, len(self.buffer))
        chunk = bytes(self.buffer[:take])
        del self.buffer[:take]
        if key:
            chunk = mask_bytes(chunk, key, self.frame_read)
        self.frame_read += take
        self.frame_data(chunk)
        if self.frame_read == length:
            self.frame_end()
        return len(self.buffer) > 0

    def frame_begin(self):
        opcode = self.frame[0]
        if opcode > 7:
            self.control_payload = []
            return
        if not self.inside_message:
            self.inside_message = True
            self.message_binary = opcode == 2
            self.message_parts = []
            self.utf8 = Utf8Check() if opcode == 1 else None

    def frame_data(self, chunk):
        if self.frame[0] > 7:
            self.control_payload.append(chunk)
            return
        if self.utf8 and not self.utf8.feed(chunk):
            self.invalid_payload("invalid UTF-8 in a text message")
        if not self.failed_by_me:
            self.message_parts.append(chunk)

    def frame_end(self):
        opcode, fin = self.frame[0], self.frame[1]
        if opcode > 7:
            self.control_frame(opcode, b"".join(self.control_payload))
        elif fin:
            if self.utf8 and not self.utf8.on_boundary:
                self.invalid_payload("a text message that ends inside a code point")
            self.inside_message = False
            if not self.failed_by_me:
                self.case.on_message(self, b"".join(self.message_parts), self.message_binary)
            self.message_parts = []
        self.frame = None

    def control_frame(self, opcode, payload):
        if opcode == 8:
            code = struct.unpack("!H", payload[:2])[0] if len(payload) > 1 else None
            reason = payload[2:] if len(payload) > 2 else None
            self.close_frame(code, reason)
        elif opcode == 9:
            if self.state == OPEN:
                self.send_pong(payload)
        elif opcode == 10:
            self.case.on_pong(self, payload)

    def close_frame(self, code, reason):
        self.remote_close_code = code
        if code is not None and (code < 1000 or (code <= 2999 and code not in CLOSE_CODES_SENDABLE) or code >= 5000):
            self.protocol_violation(f"close code {code}")
        if reason is not None:
            self.remote_close_reason = reason
            check = Utf8Check()
            if not check.feed(reason) or not check.on_boundary:
                self.invalid_payload("a close reason that is not UTF-8")
        if self.state == CLOSING:
            # The reply to our close: the handshake is complete, the server drops TCP.
            if self.close_handshake_timer:
                self.close_handshake_timer.cancel()
                self.close_handshake_timer = None
            self.was_clean = True
            self.server_drop_timer = self.after(SERVER_DROP_TIMEOUT, self.server_drop_timeout)
        elif self.state == OPEN:
            # The server starts the close: answer with 1000 and let it drop TCP.
            self.was_clean = True
            self.send_close_frame(CLOSE_NORMAL, is_reply=True)

    # -- the verdict --------------------------------------------------------------------------

    def finish_when_done(self):
        """Once what arrived matches every expected sequence, starts the close the case
        expects us to start."""
        for events in self.expected.values():
            if self.received != events:
                return
        if self.expected_close["closed_by_me"] and not self.suppress_close:
            self.send_close(self.expected_close["codes"][0])

    def finish(self):
        if self.finished:
            return
        self.finished = True
        for handle in self.timers:
            handle.cancel()
        if self.script_task:
            self.script_task.cancel()
        out = self.outcome
        out.duration = time.monotonic() - self.opened_at if self.opened_at else 0.0
        for verdict, events in self.expected.items():
            if self.received == events:
                out.verdict = verdict
                out.result = "Received events match an expected sequence."
                break
        if not self.connection_was_open:
            out.close_verdict = FAILED
            out.close_result = "The opening handshake did not complete."
        else:
            expected = self.expected_close
            if expected["closed_by_me"] != self.closed_by_me:
                out.close_verdict = FAILED
                out.close_result = "The connection was failed by the wrong endpoint."
            elif expected["require_clean"] and not self.was_clean:
                out.close_verdict = UNCLEAN
                out.close_result = "The connection had to close cleanly here."
            elif self.remote_close_code is not None and self.remote_close_code not in expected["codes"]:
                out.close_verdict = WRONG_CODE
                out.close_result = "The close code had to be %s or none." % ",".join(map(str, expected["codes"]))
            elif self.dropped_by_me:
                out.close_verdict = FAILED_BY_CLIENT
                out.close_result = "The server should have dropped TCP."
            else:
                out.close_verdict = OK
                out.close_result = "The connection closed properly."
            # A text case whose peer never noticed the invalid UTF-8 has failed outright.
            if expected.get("wrong_endpoint_fatal") and expected["closed_by_me"] != self.closed_by_me:
                out.verdict = FAILED
        self.case.judge(self, out)
        if not self.done.done():
            self.done.set_result(out)


async def run_case(case, host, port, path="/", deadline=60.0):
    """Runs one case against ws://host:port/path; returns (Outcome, connection)."""
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    conn = FuzzingConnection(case, host, port, path, done)
    try:
        await loop.create_connection(lambda: conn, host, port)
    except OSError as exc:
        conn.outcome.notes.append(f"connect failed: {exc}")
        conn.outcome.close_result = "No TCP connection."
        conn.finish()
        return conn.outcome, conn
    try:
        await asyncio.wait_for(asyncio.shield(done), deadline)
    except asyncio.TimeoutError:
        # The case's own timers should have ended it; a peer that holds a half-closed
        # connection forever is cut here so one case cannot stall the run.
        conn.outcome.notes.append(f"runner deadline of {deadline:.0f} s")
        conn.drop(abort=True)
        try:
            await asyncio.wait_for(asyncio.shield(done), 2.0)
        except asyncio.TimeoutError:
            conn.finish()
    return conn.outcome, conn
