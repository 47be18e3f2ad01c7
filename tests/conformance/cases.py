"""The cases of the field's WebSocket fuzzing client, sections 1-7 and 9, as data.

Every case sends the same bytes in the same frames, chops, delays and order as the
public case of the same number, and expects the same events and the same close. Each
case is a script (a coroutine run once the opening handshake completes) plus what it
expects: `conn.expected` maps a verdict to the exact sequence of events that earns it,
`conn.expected_close` says who must start the close, with which codes, and whether the
close handshake must complete.

Section 9 runs at reduced sizes: no message is longer than `max_size` bytes (1 MiB unless
the runner is told otherwise), and no case waits longer than `max_wait` seconds for its
echo.
"""

import fuzzing_client as fc
from fuzzing_client import CLOSE_INVALID_PAYLOAD, CLOSE_NORMAL, CLOSE_PROTOCOL_ERROR, NON_STRICT, OK

HELLO = b"Hello, world!"
BINARY_8 = b"\x00\xff\xfe\xfd\xfc\xfb\x00\xff"
# Greek "kosme": five code points of two and three bytes.
KOSME = b"\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5"
UTF8_TEXT = "Hello-\u00b5@\u00df\u00f6\u00e4\u00fc\u00e0\u00e1-UTF-8!!".encode()
# kosme, then a UTF-16 surrogate encoded as UTF-8 (invalid at its second byte), then "edited".
KOSME_SURROGATE = KOSME + b"\xed\xa0\x80" + b"edited"
# kosme, then U+110000 in the 4-byte scheme (invalid at its second byte, 0x90), then "edited".
KOSME_BEYOND = KOSME + b"\xf4\x90\x80\x80" + b"edited"
REPEAT_TEXT = b"BAsd7&jh23"
REPEAT_BINARY = b"\x00\xfe\x23\xfa\xf0"

CLEAN_NORMAL = {"closed_by_me": True, "codes": [CLOSE_NORMAL], "require_clean": True}
PEER_FAILS = {"closed_by_me": False, "codes": [CLOSE_PROTOCOL_ERROR], "require_clean": False}
PEER_FAILS_UTF8 = {"closed_by_me": False, "codes": [CLOSE_INVALID_PAYLOAD], "require_clean": False,
                   "wrong_endpoint_fatal": True}


class Case:
    """One case: an id ("6.4.1"), a short title and its script. on_message, on_pong and
    judge may be replaced per case."""

    def __init__(self, case_id, title, script, on_message=None, judge=None):
        self.id = case_id
        self.title = title
        self.script = script
        if on_message:
            self.on_message = on_message
        if judge:
            self.judge = judge

    def key(self):
        return tuple(int(part) for part in self.id.split("."))

    def on_message(self, conn, payload, binary):
        conn.received.append(("message", payload, binary))
        conn.finish_when_done()

    def on_pong(self, conn, payload):
        conn.received.append(("pong", payload))
        conn.finish_when_done()

    def judge(self, conn, outcome):
        pass


def wrong_code_fails(conn, outcome):
    """In the close cases a wrong close code fails the case itself, not just its close."""
    if outcome.close_verdict == fc.WRONG_CODE:
        outcome.verdict = fc.FAILED
        outcome.result = outcome.close_result


def informational(conn, outcome):
    outcome.verdict = fc.INFORMATIONAL
    outcome.close_verdict = fc.INFORMATIONAL
    outcome.result = "Behaviour left open by RFC 6455; recorded only."


CASES = []


def case(case_id, title, on_message=None, judge=None):
    def register(script):
        CASES.append(Case(case_id, title, script, on_message, judge))
        return script
    return register


def size_text(n):
    if n >= 2**20 and n % 2**20 == 0:
        return f"{n // 2**20} MiB"
    if n >= 2**10 and n % 2**10 == 0:
        return f"{n // 2**10} KiB"
    return f"{n} B"


# -- 1 Framing: text and binary messages of the lengths around each length encoding -------

def echo_one(opcode, payload, chop_size, wait):
    async def script(conn):
        conn.expected[OK] = [("message", payload, opcode == 2)]
        conn.expected_close = dict(CLEAN_NORMAL)
        conn.send_frame(opcode, payload, chop_size=chop_size)
        conn.kill_after(wait)
    return script


for group, opcode, fill, kind in ((1, 1, b"*", "text"), (2, 2, b"\xfe", "binary")):
    for number, (length, chop, wait) in enumerate(
            [(0, None, 1), (125, None, 1), (126, None, 1), (127, None, 1), (128, None, 1),
             (65535, None, 10), (65536, None, 10), (65536, 997, 10)], start=1):
        title = f"{kind}, {length} B" + (f", chops of {chop} B" if chop else "")
        CASES.append(Case(f"1.{group}.{number}", title, echo_one(opcode, fill * length, chop, wait)))


# -- 2 Pings and pongs ----------------------------------------------------------------------

def ping_pong(payload, chop_size=None, wait=1):
    async def script(conn):
        conn.expected[OK] = [("pong", payload)]
        conn.expected_close = dict(CLEAN_NORMAL)
        conn.send_frame(9, payload, chop_size=chop_size)
        conn.close_after(wait)
    return script


for case_id, title, payload, chop, wait in (
        ("2.1", "ping, empty", b"", None, 1),
        ("2.2", "ping, short text", HELLO, None, 1),
        ("2.3", "ping, short binary", BINARY_8, None, 1),
        ("2.4", "ping, 125 B", b"\xfe" * 125, None, 1),
        ("2.6", "ping, 125 B in 1-byte chops", b"\xfe" * 125, 1, 2)):
    CASES.append(Case(case_id, title, ping_pong(payload, chop, wait)))


@case("2.5", "ping, 126 B (too long)")
async def ping_too_long(conn):
    conn.expected[OK] = []
    conn.expected_close = dict(PEER_FAILS)
    conn.send_frame(9, b"\xfe" * 126)
    conn.kill_after(1)


def unsolicited_pong(payload):
    async def script(conn):
        conn.expected[OK] = []
        conn.expected_close = dict(CLEAN_NORMAL)
        conn.send_frame(10, payload)
        conn.send_close(CLOSE_NORMAL)
        conn.close_after(1)
    return script


CASES.append(Case("2.7", "unsolicited pong, empty", unsolicited_pong(b"")))
CASES.append(Case("2.8", "unsolicited pong with payload", unsolicited_pong(b"unsolicited pong payload")))


@case("2.9", "unsolicited pong, then ping")
async def pong_then_ping(conn):
    conn.expected[OK] = [("pong", b"ping payload")]
    conn.expected_close = dict(CLEAN_NORMAL)
    conn.send_frame(10, b"unsolicited pong payload")
    conn.send_frame(9, b"ping payload")
    conn.close_after(1)


def ten_pings(chop_size):
    async def script(conn):
        conn.expected[OK] = []
        for i in range(10):
            payload = b"payload-%d" % i
            conn.expected[OK].append(("pong", payload))
            conn.send_frame(9, payload, chop_size=chop_size)
        conn.expected_close = dict(CLEAN_NORMAL)
        conn.close_after(3)
    return script


CASES.append(Case("2.10", "10 pings", ten_pings(None)))
CASES.append(Case("2.11", "10 pings in 1-byte chops", ten_pings(1)))


# -- 3 Reserved bits and 4 reserved opcodes -------------------------------------------------

def one_bad_frame(opcode, payload, rsv=0):
    async def script(conn):
        conn.expected[OK] = []
        conn.expected_close = dict(PEER_FAILS)
        conn.send_frame(opcode, payload, rsv=rsv)
        conn.kill_after(1)
    return script


def good_bad_ping(bad_opcode, bad_payload, rsv=0, sync=False, chop_size=None):
    """A text message, a bad frame, a ping: the echo of the first may or may not arrive
    before the peer fails the connection, the pong must not."""
    async def script(conn):
        conn.expected[OK] = [("message", HELLO, False)]
        conn.expected[NON_STRICT] = []
        conn.expected_close = dict(PEER_FAILS)
        conn.send_frame(1, HELLO, sync=sync, chop_size=chop_size)
        conn.send_frame(bad_opcode, bad_payload, rsv=rsv, sync=sync, chop_size=chop_size)
        conn.send_frame(9, b"", sync=sync, chop_size=chop_size)
        conn.kill_after(1)
    return script


CASES += [
    Case("3.1", "text with RSV = 1", one_bad_frame(1, HELLO, rsv=1)),
    Case("3.2", "text, text with RSV = 2, ping", good_bad_ping(1, HELLO, rsv=2)),
    Case("3.3", "as 3.2 with RSV = 3, frame-wise chops", good_bad_ping(1, HELLO, rsv=3, sync=True)),
    Case("3.4", "as 3.2 with RSV = 4, 1-byte chops", good_bad_ping(1, HELLO, rsv=4, chop_size=1)),
    Case("3.5", "binary with RSV = 5", one_bad_frame(2, BINARY_8, rsv=5)),
    # The public case calls this a ping but sends a binary frame; the bytes are what count.
    Case("3.6", "binary with RSV = 6", one_bad_frame(2, HELLO, rsv=6)),
    Case("3.7", "close with RSV = 7", one_bad_frame(8, b"", rsv=7)),
    Case("4.1.1", "reserved opcode 3", one_bad_frame(3, b"")),
    Case("4.1.2", "reserved opcode 4 with payload", one_bad_frame(4, b"reserved opcode payload")),
    Case("4.1.3", "text, opcode 5, ping", good_bad_ping(5, b"")),
    Case("4.1.4", "text, opcode 6 with payload, ping", good_bad_ping(6, HELLO)),
    Case("4.1.5", "as 4.1.4 with opcode 7, 1-byte chops", good_bad_ping(7, HELLO, chop_size=1)),
    Case("4.2.1", "reserved control opcode 11", one_bad_frame(11, b"")),
    Case("4.2.2", "reserved control opcode 12 with payload", one_bad_frame(12, b"reserved opcode payload")),
    Case("4.2.3", "text, opcode 13, ping", good_bad_ping(13, b"")),
    Case("4.2.4", "text, opcode 14 with payload, ping", good_bad_ping(14, HELLO)),
    Case("4.2.5", "as 4.2.4 with opcode 15, 1-byte chops", good_bad_ping(15, HELLO, chop_size=1)),
]


# -- 5 Fragmentation --------------------------------------------------------------------------

def bad_fragments(frames, sync=False, chop_size=None, echo_first=None):
    """frames: (opcode, fin, payload) the peer must reject; echo_first: a message it may
    echo before it does."""
    async def script(conn):
        if echo_first is None:
            conn.expected[OK] = []
        else:
            conn.expected[OK] = [("message", echo_first, False)]
            conn.expected[NON_STRICT] = []
        conn.expected_close = dict(PEER_FAILS)
        for opcode, fin, payload in frames:
            conn.send_frame(opcode, payload, fin=fin, sync=sync, chop_size=chop_size)
        conn.kill_after(1)
    return script


def good_fragments(with_ping, sync=False, chop_size=None):
    async def script(conn):
        frames = [(1, False, b"fragment1")]
        conn.expected[OK] = []
        if with_ping:
            frames.append((9, True, b"ping payload"))
            conn.expected[OK].append(("pong", b"ping payload"))
        frames.append((0, True, b"fragment2"))
        conn.expected[OK].append(("message", b"fragment1fragment2", False))
        conn.expected_close = dict(CLEAN_NORMAL)
        for opcode, fin, payload in frames:
            conn.send_frame(opcode, payload, fin=fin, sync=sync, chop_size=chop_size)
        conn.close_after(1)
    return script


NOTHING_TO_CONTINUE_FIN = [(0, True, b"non-continuation payload"), (1, True, HELLO)]
NOTHING_TO_CONTINUE = [(0, False, b"non-continuation payload"), (1, True, HELLO)]

CASES += [
    Case("5.1", "ping in 2 fragments", bad_fragments([(9, False, b"fragment1"), (0, True, b"fragment2")])),
    Case("5.2", "pong in 2 fragments", bad_fragments([(10, False, b"fragment1"), (0, True, b"fragment2")])),
    Case("5.3", "text in 2 fragments", good_fragments(False)),
    Case("5.4", "text in 2 fragments, frame-wise chops", good_fragments(False, sync=True)),
    Case("5.5", "text in 2 fragments, 1-byte chops", good_fragments(False, chop_size=1)),
    Case("5.6", "text in 2 fragments, ping between", good_fragments(True)),
    Case("5.7", "as 5.6, frame-wise chops", good_fragments(True, sync=True)),
    Case("5.8", "as 5.6, 1-byte chops", good_fragments(True, chop_size=1)),
    Case("5.9", "continuation (FIN) with nothing to continue", bad_fragments(NOTHING_TO_CONTINUE_FIN)),
    Case("5.10", "as 5.9, frame-wise chops", bad_fragments(NOTHING_TO_CONTINUE_FIN, sync=True)),
    Case("5.11", "as 5.9, 1-byte chops", bad_fragments(NOTHING_TO_CONTINUE_FIN, chop_size=1)),
    Case("5.12", "continuation (no FIN) with nothing to continue", bad_fragments(NOTHING_TO_CONTINUE)),
    Case("5.13", "as 5.12, frame-wise chops", bad_fragments(NOTHING_TO_CONTINUE, sync=True)),
    Case("5.14", "as 5.12, 1-byte chops", bad_fragments(NOTHING_TO_CONTINUE, chop_size=1)),
    Case("5.15", "text in 2 fragments, then a stray continuation",
         bad_fragments([(1, False, b"fragment1"), (0, True, b"fragment2"), (0, False, b"fragment3"),
                        (1, True, b"fragment4")], echo_first=b"fragment1fragment2")),
    Case("5.16", "2x: stray continuation, text in 2 fragments",
         bad_fragments([(0, False, b"fragment1"), (1, False, b"fragment2"), (0, True, b"fragment3")] * 2)),
    Case("5.17", "2x: stray final continuation, text in 2 fragments",
         bad_fragments([(0, True, b"fragment1"), (1, False, b"fragment2"), (0, True, b"fragment3")] * 2)),
    Case("5.18", "text in 2 fragments, both with opcode text",
         bad_fragments([(1, False, b"fragment1"), (1, True, b"fragment2")])),
]


def fragments_with_pings(sync):
    async def script(conn):
        parts = [b"fragment%d" % i for i in range(1, 6)]
        conn.expected[OK] = [("pong", b"pongme 1!"), ("pong", b"pongme 2!"), ("message", b"".join(parts), False)]
        conn.expected_close = dict(CLEAN_NORMAL)
        conn.send_frame(1, parts[0], fin=False, sync=sync)
        conn.send_frame(0, parts[1], fin=False, sync=sync)
        conn.send_frame(9, b"pongme 1!", sync=sync)
        if not await conn.pause(1):
            return
        conn.send_frame(0, parts[2], fin=False, sync=sync)
        conn.send_frame(0, parts[3], fin=False, sync=sync)
        conn.send_frame(9, b"pongme 2!", sync=sync)
        conn.send_frame(0, parts[4], fin=True, sync=sync)
        conn.close_after(1)
    return script


CASES.append(Case("5.19", "text in 5 fragments over 1 s, 2 pings between", fragments_with_pings(False)))
CASES.append(Case("5.20", "as 5.19, frame-wise chops", fragments_with_pings(True)))


# -- 6 UTF-8 handling ---------------------------------------------------------------------------

def text_frames(frames, expected_payload):
    async def script(conn):
        conn.expected[OK] = [("message", expected_payload, False)]
        conn.expected_close = dict(CLEAN_NORMAL)
        for opcode, fin, payload in frames:
            conn.send_frame(opcode, payload, fin=fin)
        conn.close_after(1)
    return script


def text_message(payload, fragment_size=None):
    async def script(conn):
        conn.expected[OK] = [("message", payload, False)]
        conn.expected_close = dict(CLEAN_NORMAL)
        conn.send_message(payload, fragment_size=fragment_size)
        conn.close_after(1)
    return script


def invalid_text(payload, fragment_size=None, wait=1):
    async def script(conn):
        conn.expected[OK] = []
        conn.expected_close = dict(PEER_FAILS_UTF8)
        conn.send_message(payload, fragment_size=fragment_size)
        conn.kill_after(wait)
    return script


def valid_text(payload, wait):
    async def script(conn):
        conn.expected[OK] = [("message", payload, False)]
        conn.expected_close = dict(CLEAN_NORMAL)
        conn.send_message(payload)
        conn.kill_after(wait)
    return script


half = len("Hello-\u00b5@\u00df\u00f6\u00e4".encode())
CASES += [
    Case("6.1.1", "empty text", text_frames([(1, True, b"")], b"")),
    Case("6.1.2", "text in 3 empty fragments", text_frames([(1, False, b""), (0, False, b""), (0, True, b"")], b"")),
    Case("6.1.3", "text in 3 fragments, only the middle one non-empty",
         text_frames([(1, False, b""), (0, False, b"middle frame payload"), (0, True, b"")], b"middle frame payload")),
    Case("6.2.1", "valid UTF-8 text in one frame", text_message(UTF8_TEXT)),
    Case("6.2.2", "valid UTF-8 text, 2 fragments split on a code point",
         text_frames([(1, False, UTF8_TEXT[:half]), (0, True, UTF8_TEXT[half:])], UTF8_TEXT)),
    Case("6.2.3", "valid UTF-8 text in 1-byte fragments", text_message(UTF8_TEXT, fragment_size=1)),
    Case("6.2.4", "valid UTF-8 (kosme) in 1-byte fragments", text_message(KOSME, fragment_size=1)),
    Case("6.3.1", "invalid UTF-8 text in one frame", invalid_text(KOSME_SURROGATE)),
    Case("6.3.2", "invalid UTF-8 text in 1-byte fragments", invalid_text(KOSME_SURROGATE, fragment_size=1)),
]


def fail_fast(parts, as_frames):
    """Invalid text in three parts 1 s apart, the invalid byte in the second. The peer
    should fail the connection on the second part (OK); failing only after the third is
    NON-STRICT. as_frames sends each part as a fragment, otherwise as chops of one frame."""
    async def script(conn):
        conn.expected[OK] = [("timeout", "A")]
        conn.expected[NON_STRICT] = [("timeout", "A"), ("timeout", "B")]
        conn.expected_close = dict(PEER_FAILS_UTF8)
        if as_frames:
            conn.send_frame(1, parts[0], fin=False)
        else:
            conn.begin_streamed_frame(1, sum(map(len, parts)))
            conn.send_frame_data(parts[0])
        if not await conn.pause(1, "A"):
            return
        if as_frames:
            conn.send_frame(0, parts[1], fin=False)
        else:
            conn.send_frame_data(parts[1])
        if not await conn.pause(1, "B"):
            return
        if as_frames:
            conn.send_frame(0, parts[2], fin=True)
        else:
            conn.send_frame_data(parts[2])
            conn.end_message()
        conn.kill_after(1)
    return script


SPLIT_AT_CODE_POINT = (KOSME, b"\xf4\x90\x80\x80", b"edited")
SPLIT_AT_BAD_BYTE = (KOSME_BEYOND[:12], KOSME_BEYOND[12:13], KOSME_BEYOND[13:])
CASES += [
    Case("6.4.1", "invalid UTF-8 fail-fast, 3 fragments", fail_fast(SPLIT_AT_CODE_POINT, True)),
    Case("6.4.2", "as 6.4.1, fragment 2 is the invalid byte only", fail_fast(SPLIT_AT_BAD_BYTE, True)),
    Case("6.4.3", "invalid UTF-8 fail-fast, 3 chops of one frame", fail_fast(SPLIT_AT_CODE_POINT, False)),
    Case("6.4.4", "as 6.4.3, chop 2 is the invalid byte only", fail_fast(SPLIT_AT_BAD_BYTE, False)),
]


def utf8_groups():
    """The UTF-8 decoder stress sequences (Markus Kuhn's test file and additions), one
    group per subsection 6.5 onwards: (title, [(valid, bytes)])."""
    def prefixes_valid():
        out = []
        for n in range(1, len(KOSME) + 1):
            check = fc.Utf8Check()
            out.append((check.feed(KOSME[:n]) and check.on_boundary, KOSME[:n]))
        return out

    def lonely_starts():
        out = []
        for first, stop in ((0xC0, 0xDF), (0xE0, 0xEF), (0xF0, 0xF7), (0xF8, 0xFB), (0xFC, 0xFD)):
            out.append((False, b"".join(bytes([b, 0x20]) for b in range(first, stop))))
        return out

    missing_last = [b"\xc0", b"\xe0\x80", b"\xf0\x80\x80", b"\xf8\x80\x80\x80", b"\xfc\x80\x80\x80\x80",
                    b"\xdf", b"\xef\xbf", b"\xf7\xbf\xbf", b"\xfb\xbf\xbf\xbf", b"\xfd\xbf\xbf\xbf\xbf"]

    def non_characters():
        out = [(True, b"\xef\xbf\xbe"), (True, b"\xef\xbf\xbf")]
        for lead in (0xF0, 0xF1, 0xF2, 0xF3, 0xF4):
            for second in (0x8F, 0x9F, 0xAF, 0xBF):
                if lead == 0xF4 and second != 0x8F:
                    continue  # beyond U+10FFFF
                for last in (0xBE, 0xBF):
                    seq = bytes([lead, second, 0xBF, last])
                    if seq not in (b"\xf0\x8f\xbf\xbe", b"\xf0\x8f\xbf\xbf"):  # overlong
                        out.append((True, seq))
        return out

    surrogates = [b"\xed\xa0\x80", b"\xed\xad\xbf", b"\xed\xae\x80", b"\xed\xaf\xbf",
                  b"\xed\xb0\x80", b"\xed\xbe\x80", b"\xed\xbf\xbf"]
    paired = [high + low for high in (b"\xed\xa0\x80", b"\xed\xad\xbf", b"\xed\xae\x80", b"\xed\xaf\xbf")
              for low in (b"\xed\xb0\x80", b"\xed\xbf\xbf")]
    return [
        ("valid sequences", [(True, b"hello$world"), (True, b"hello\xc2\xa2world"),
                             (True, b"hello\xe2\x82\xacworld"), (True, b"hello\xf0\xa4\xad\xa2world"),
                             (True, KOSME)]),
        ("prefixes of kosme", prefixes_valid()),
        ("first sequence of each length",
         [(True, b"\x00"), (True, b"\xc2\x80"), (True, b"\xe0\xa0\x80"), (True, b"\xf0\x90\x80\x80")]),
        ("first 5/6-byte sequences", [(False, b"\xf8\x88\x80\x80\x80"), (False, b"\xfc\x84\x80\x80\x80\x80")]),
        ("last sequence of each length",
         [(True, b"\x7f"), (True, b"\xdf\xbf"), (True, b"\xef\xbf\xbf"), (True, b"\xf4\x8f\xbf\xbf")]),
        ("last 4/5/6-byte sequences beyond U+10FFFF",
         [(False, b"\xf7\xbf\xbf\xbf"), (False, b"\xfb\xbf\xbf\xbf\xbf"), (False, b"\xfd\xbf\xbf\xbf\xbf\xbf")]),
        ("other boundaries", [(True, b"\xed\x9f\xbf"), (True, b"\xee\x80\x80"), (True, b"\xef\xbf\xbd"),
                              (True, b"\xf4\x8f\xbf\xbf"), (False, b"\xf4\x90\x80\x80")]),
        ("unexpected continuation bytes",
         [(False, b"\x80"), (False, b"\xbf"), (False, b"\x80\xbf"), (False, b"\x80\xbf\x80"),
          (False, b"\x80\xbf\x80\xbf"), (False, b"\x80\xbf\x80\xbf\x80"), (False, b"\x80\xbf\x80\xbf\x80\xbf"),
          (False, bytes(range(0x80, 0xBF)))]),
        ("lonely start bytes", lonely_starts()),
        ("last continuation byte missing", [(False, s) for s in missing_last]),
        ("concatenated incomplete sequences", [(False, b"".join(missing_last))]),
        ("impossible bytes", [(False, b"\xfe"), (False, b"\xff"), (False, b"\xfe\xfe\xff\xff")]),
        ("overlong '/'", [(False, b"\xc0\xaf"), (False, b"\xe0\x80\xaf"), (False, b"\xf0\x80\x80\xaf"),
                          (False, b"\xf8\x80\x80\x80\xaf"), (False, b"\xfc\x80\x80\x80\x80\xaf")]),
        ("maximal overlong sequences",
         [(False, b"\xc1\xbf"), (False, b"\xe0\x9f\xbf"), (False, b"\xf0\x8f\xbf\xbf"),
          (False, b"\xf8\x87\xbf\xbf\xbf"), (False, b"\xfc\x83\xbf\xbf\xbf\xbf")]),
        ("overlong NUL", [(False, b"\xc0\x80"), (False, b"\xe0\x80\x80"), (False, b"\xf0\x80\x80\x80"),
                          (False, b"\xf8\x80\x80\x80\x80"), (False, b"\xfc\x80\x80\x80\x80\x80")]),
        ("single UTF-16 surrogates", [(False, s) for s in surrogates]),
        ("paired UTF-16 surrogates", [(False, s) for s in paired]),
        ("non-characters (valid)", non_characters()),
        ("U+FFF9..U+FFFF (valid)", [(True, bytes([0xEF, 0xBF, last])) for last in range(0xB9, 0xC0)]),
    ]


for group_number, (group_title, sequences) in enumerate(utf8_groups(), start=5):
    for number, (valid, payload) in enumerate(sequences, start=1):
        title = f"{'valid' if valid else 'invalid'} UTF-8: {group_title} ({payload[:8].hex()}" + \
                ("..)" if len(payload) > 8 else ")")
        script = valid_text(payload, 0.5) if valid else invalid_text(payload, wait=0.5)
        CASES.append(Case(f"6.{group_number}.{number}", title, script))


# -- 7 Close handling ---------------------------------------------------------------------------

def close_case(case_id, title, codes, clean, send, expected_events=None, judge=wrong_code_fails):
    async def script(conn):
        conn.suppress_close = True
        conn.expected[OK] = list(expected_events or [])
        conn.expected_close = {"closed_by_me": True, "codes": codes, "require_clean": clean}
        send(conn)
        conn.kill_after(1)
    CASES.append(Case(case_id, title, script, judge=judge))


@case("7.1.1", "text, then the echo and a clean close", judge=wrong_code_fails)
async def message_then_close(conn):
    conn.expected[OK] = [("message", b"Hello World!", False)]
    conn.expected_close = dict(CLEAN_NORMAL)
    conn.send_frame(1, b"Hello World!")
    conn.kill_after(1)


close_case("7.1.2", "close twice", [CLOSE_NORMAL], True,
           lambda c: (c.send_close(CLOSE_NORMAL), c.send_frame(8)))
close_case("7.1.3", "ping after close", [CLOSE_NORMAL], True,
           lambda c: (c.send_close(CLOSE_NORMAL), c.send_frame(9)))
close_case("7.1.4", "text after close", [CLOSE_NORMAL], True,
           lambda c: (c.send_close(CLOSE_NORMAL), c.send_frame(1, b"Hello World!")))
close_case("7.1.5", "fragment, close, last fragment", [CLOSE_NORMAL], True,
           lambda c: (c.send_frame(1, b"fragment1", fin=False), c.send_close(CLOSE_NORMAL),
                      c.send_frame(0, b"fragment2")))


def big_message_then_close(conn):
    conn.send_frame(1, REPEAT_TEXT, payload_len=256 * 2**10)
    conn.send_frame(1, b"Hello World!")
    conn.send_close(CLOSE_NORMAL)
    conn.send_frame(9)


def big_message_judge(conn, outcome):
    informational(conn, outcome)
    outcome.result = ("text echoed before the close" if conn.received == [("message", b"Hello World!", False)]
                      else "close handled before the text echo" if not conn.received
                      else "%d messages echoed before the close" % len(conn.received))


@case("7.1.6", "256 KiB text, text, close, ping", judge=big_message_judge)
async def big_then_close(conn):
    conn.suppress_close = True
    conn.expected[OK] = [("message", b"Hello World!", False)]
    conn.expected[NON_STRICT] = []
    conn.expected_close = dict(CLEAN_NORMAL)
    big_message_then_close(conn)
    conn.kill_after(1)


close_case("7.3.1", "close with empty payload", [CLOSE_NORMAL], True, lambda c: c.send_close_frame())
close_case("7.3.2", "close with 1-byte payload", [CLOSE_PROTOCOL_ERROR], False,
           lambda c: c.send_close_frame(reason=b"a"))
close_case("7.3.3", "close 1000", [CLOSE_NORMAL], True, lambda c: c.send_close(CLOSE_NORMAL))
close_case("7.3.4", "close 1000 with reason", [CLOSE_NORMAL], True,
           lambda c: c.send_close(CLOSE_NORMAL, "Hello World!"))
close_case("7.3.5", "close 1000 with 123-byte reason", [CLOSE_NORMAL], True,
           lambda c: c.send_close(CLOSE_NORMAL, "*" * 123))
close_case("7.3.6", "close 1000 with 124-byte reason (too long)", [CLOSE_PROTOCOL_ERROR], False,
           lambda c: c.send_close_frame(CLOSE_NORMAL, b"*" * 124))
close_case("7.5.1", "close with invalid UTF-8 reason", [CLOSE_PROTOCOL_ERROR, CLOSE_INVALID_PAYLOAD], False,
           lambda c: c.send_close_frame(CLOSE_NORMAL, KOSME_SURROGATE))

for number, code in enumerate([1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999],
                              start=1):
    close_case(f"7.7.{number}", f"close with valid code {code}", [CLOSE_NORMAL, code], True,
               lambda c, code=code: c.send_close_frame(code))

for number, code in enumerate([0, 999, 1004, 1005, 1006, 1016, 1100, 2000, 2999], start=1):
    close_case(f"7.9.{number}", f"close with invalid code {code}", [CLOSE_PROTOCOL_ERROR], False,
               lambda c, code=code: c.send_close_frame(code))

for number, code in enumerate([5000, 65535], start=1):
    close_case(f"7.13.{number}", f"close with code {code}", [CLOSE_NORMAL, code, CLOSE_PROTOCOL_ERROR], False,
               lambda c, code=code: c.send_close_frame(code), judge=informational)


# -- 9 Limits and performance, at reduced sizes ----------------------------------------------------

def limit_cases(max_size, max_wait):
    """Section 9 with every message at most max_size bytes and every wait at most max_wait s."""
    out = []

    def one_big(binary, length, wait, send):
        """send(conn, length) sends one message of length bytes; the first echo decides."""
        async def script(conn):
            conn.expected_close = dict(CLEAN_NORMAL)
            conn.outcome.result = f"No echo within {min(wait, max_wait):g} s."
            send(conn, length)
            conn.close_after(min(wait, max_wait))

        def on_message(conn, payload, is_binary):
            if is_binary != binary:
                conn.outcome.result = "Echo of the wrong type (%s)." % ("binary" if is_binary else "text")
            elif len(payload) != length:
                conn.outcome.result = f"Echo of {len(payload)} bytes, expected {length}."
            else:
                conn.outcome.verdict = OK
                conn.outcome.result = f"Echo of {length} bytes."
            conn.send_close(CLOSE_NORMAL)
        return script, on_message

    def add(case_id, title, binary, length, wait, send):
        script, on_message = one_big(binary, length, wait, send)
        out.append(Case(case_id, title, script, on_message=on_message))

    def reduced(n):
        return min(n, max_size)

    def note(n):
        return size_text(reduced(n)) + ("" if n <= max_size else f" (of {size_text(n)})")

    for number, (n, wait) in enumerate([(64 * 2**10, 10), (256 * 2**10, 10), (2**20, 100), (4 * 2**20, 100),
                                        (8 * 2**20, 100), (16 * 2**20, 100)], start=1):
        add(f"9.1.{number}", f"text, {note(n)}", False, reduced(n), wait,
            lambda c, size: c.send_frame(1, REPEAT_TEXT, payload_len=size))
    for number, (n, wait) in enumerate([(64 * 2**10, 10), (256 * 2**10, 10), (2**20, 10), (4 * 2**20, 10),
                                        (8 * 2**20, 100), (16 * 2**20, 100)], start=1):
        add(f"9.2.{number}", f"binary, {note(n)}", True, reduced(n), wait,
            lambda c, size: c.send_frame(2, REPEAT_BINARY, payload_len=size))
    fragment_sizes = [64, 256, 2**10, 4 * 2**10, 16 * 2**10, 64 * 2**10, 256 * 2**10, 2**20, 4 * 2**20]
    for number, fragment in enumerate(fragment_sizes, start=1):
        n = 4 * 2**20
        add(f"9.3.{number}", f"text, {note(n)} in {size_text(fragment)} fragments", False, reduced(n), 100,
            lambda c, size, fragment=fragment: c.send_message(b"*" * size, fragment_size=fragment))
    for number, fragment in enumerate(fragment_sizes, start=1):
        n = 4 * 2**20
        fill = b"\xfe" if number == 1 else b"*"
        add(f"9.4.{number}", f"binary, {note(n)} in {size_text(fragment)} fragments", True, reduced(n), 100,
            lambda c, size, fragment=fragment, fill=fill: c.send_message(fill * size, True, fragment))
    for number, chop in enumerate([64, 128, 256, 512, 1024, 2048], start=1):
        n = 2**20
        add(f"9.5.{number}", f"text, {note(n)} in {chop} B chops", False, reduced(n), 1000,
            lambda c, size, chop=chop: c.send_frame(1, REPEAT_TEXT, payload_len=size, chop_size=chop))
        add(f"9.6.{number}", f"binary, {note(n)} in {chop} B chops", True, reduced(n), 1000,
            lambda c, size, chop=chop: c.send_frame(2, REPEAT_BINARY, payload_len=size, chop_size=chop))

    def round_trips(binary, length, count, wait):
        async def script(conn):
            conn.expected_close = dict(CLEAN_NORMAL)
            conn.outcome.result = f"Not done within {min(wait, max_wait):g} s."
            conn.sent = 0
            send_one(conn)
            conn.close_after(min(wait, max_wait))

        def send_one(conn):
            conn.send_frame(2 if binary else 1, b"\xfe" if binary else b"*", payload_len=length)
            conn.sent += 1

        def on_message(conn, payload, is_binary):
            if is_binary != binary or len(payload) != length:
                conn.outcome.verdict = fc.FAILED
                conn.outcome.result = f"Echo {conn.sent} differs (binary {is_binary}, {len(payload)} bytes)."
                conn.send_close(CLOSE_NORMAL)
            elif conn.sent < count:
                send_one(conn)
            else:
                conn.outcome.verdict = OK
                conn.outcome.result = f"All {count} echoes arrived."
                conn.send_close(CLOSE_NORMAL)
        return script, on_message

    for group, binary in ((7, False), (8, True)):
        for number, (length, count, wait) in enumerate([(0, 1000, 60), (16, 1000, 60), (64, 1000, 60),
                                                        (256, 1000, 120), (1024, 1000, 240), (4096, 1000, 480)],
                                                       start=1):
            script, on_message = round_trips(binary, length, count, wait)
            kind = "binary" if binary else "text"
            out.append(Case(f"9.{group}.{number}", f"{count} {kind} round trips of {length} B", script,
                            on_message=on_message))
    return out


def all_cases(max_size=2**20, max_wait=10.0):
    return sorted(CASES + limit_cases(max_size, max_wait), key=Case.key)
