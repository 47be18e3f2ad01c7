"""Checks of the conformance runner itself: its frames decode with an independent parser,
and its verdicts catch a peer that breaks the rules the relay is known to break.

    /usr/bin/python3 -m pytest -q tests/conformance/test_runner.py
"""

import asyncio
import base64
import hashlib
import struct
import sys
from pathlib import Path

import pytest
from websockets.frames import Frame
from websockets.streams import StreamReader

sys.path.insert(0, str(Path(__file__).resolve().parent))

import cases  # noqa: E402
import fuzzing_client as fc  # noqa: E402


class CapturingConnection(fc.FuzzingConnection):
    """A connection whose writes are kept instead of sent."""

    def __init__(self):
        self.written = bytearray()
        self.send_queue = []
        self.queue_running = False
        self.state = fc.OPEN
        self.transport = self

    def write(self, data):
        self.written += data


def parse_all(data):
    reader = StreamReader()
    reader.feed_data(bytes(data))
    reader.feed_eof()
    frames = []
    while reader.buffer:
        parser = Frame.parse(reader.read_exact, mask=True)
        try:
            next(parser)
        except StopIteration as done:
            frames.append(done.value)
    return frames


@pytest.mark.parametrize("length", [0, 1, 125, 126, 127, 65535, 65536, 70000])
def test_frames_decode_with_websockets_parser_at_every_length_encoding(length):
    conn = CapturingConnection()
    conn.send_frame(2, b"\x00\xfe\x23", payload_len=length, fin=False)
    (frame,) = parse_all(conn.written)
    assert (frame.opcode, frame.fin, len(frame.data)) == (2, False, length)
    assert frame.data == (b"\x00\xfe\x23" * length)[:length]


def test_fragmented_message_ends_with_empty_final_frame_when_size_divides():
    conn = CapturingConnection()
    conn.send_message(b"abcdef", fragment_size=3)
    frames = parse_all(conn.written)
    assert [(f.opcode, f.fin, f.data) for f in frames] == [
        (1, False, b"abc"), (0, False, b"def"), (0, True, b"")]


def test_streamed_frame_masks_across_pieces():
    conn = CapturingConnection()
    conn.begin_streamed_frame(1, 7)
    for piece in (b"ab", b"cde", b"fg"):
        conn.send_frame_data(piece)
    conn.end_message()
    frames = parse_all(conn.written)
    assert [(f.opcode, f.fin, f.data) for f in frames] == [(1, False, b"abcdefg"), (0, True, b"")]


async def sloppy_peer(reader, writer):
    """A server that breaks the rules the way an early relay did: it echoes each data frame
    as a message of its own (fragments come back apart, empty ones vanish), passes invalid
    UTF-8 on, and answers every close with 1000, whatever it carried."""
    head = await reader.readuntil(b"\r\n\r\n")
    key = next(line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
               if line.lower().startswith(b"sec-websocket-key"))
    accept = base64.b64encode(hashlib.sha1(key + fc.WS_GUID).digest())
    writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    try:
        while True:
            b0, b1 = await reader.readexactly(2)
            length = b1 & 0x7F
            if length == 126:
                length = struct.unpack("!H", await reader.readexactly(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", await reader.readexactly(8))[0]
            key = await reader.readexactly(4)
            payload = fc.mask_bytes(await reader.readexactly(length), key)
            opcode = b0 & 0x0F
            if opcode == 8:
                writer.write(b"\x88\x02" + struct.pack("!H", 1000))
                await writer.drain()
                break
            if opcode == 9:
                writer.write(bytes([0x8A, len(payload)]) + payload)
            elif payload and opcode in (0, 1, 2):
                kind = 2 if opcode == 2 else 1
                head = bytes([0x80 | kind]) + (bytes([len(payload)]) if len(payload) < 126
                                               else b"\x7e" + struct.pack("!H", len(payload)))
                writer.write(head + payload)
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    writer.close()


# (case, verdict, close verdict) against the sloppy peer: valid traffic passes, each of its
# faults fails the case that looks for it.
SLOPPY_VERDICTS = [
    ("1.1.2", fc.OK, fc.OK),
    ("2.2", fc.OK, fc.OK),
    ("7.7.1", fc.OK, fc.OK),
    ("1.1.1", fc.FAILED, fc.OK),              # the empty message vanished
    ("5.3", fc.FAILED, fc.OK),                # fragments echoed as two messages
    ("6.3.1", fc.FAILED, fc.FAILED),          # invalid UTF-8 passed on, connection not failed
    ("7.9.1", fc.FAILED, fc.WRONG_CODE),      # close code 0 answered with 1000
    ("7.3.6", fc.FAILED, fc.WRONG_CODE),      # a 126-byte close payload answered with 1000
]


@pytest.mark.parametrize("case_id,verdict,close_verdict", SLOPPY_VERDICTS)
def test_verdicts_against_a_sloppy_peer(case_id, verdict, close_verdict):
    case = next(c for c in cases.all_cases() if c.id == case_id)

    async def run():
        server = await asyncio.start_server(sloppy_peer, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        try:
            outcome, _ = await fc.run_case(case, "127.0.0.1", port, deadline=10)
        finally:
            server.close()
            await server.wait_closed()
        return outcome

    outcome = asyncio.run(run())
    assert (outcome.verdict, outcome.close_verdict) == (verdict, close_verdict), outcome.notes
