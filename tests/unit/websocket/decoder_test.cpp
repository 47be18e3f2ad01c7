// Frame decoder: client frames unmasked in place, walked through a block the way the relay
// loop walks them, whole, split at every offset and byte by byte; frames larger than the
// read buffer in pieces; protocol errors; the close reply and pongs the decoder reports.
#include "websocket/ws_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

// The four bytes differ from each other and from zero, so a payload byte left masked, or unmasked
// with the wrong key position, comes out different from what the test sent.
const uint8_t KEY[4] = {0x37, 0xfa, 0x21, 0x3d};
// Fills memory the decoder has no business writing to. It must not be 0, or a stray terminating
// NUL would go unnoticed.
constexpr uint8_t CANARY = 0xEE;

// One client frame: first byte b0, the payload with the length code it needs, masked with
// KEY unless told otherwise.
bytes frame(uint8_t b0, const std::string &payload, bool masked = true)
{
    bytes f{b0};
    const uint64_t n = payload.size();
    const uint8_t mask_bit = masked ? 0x80 : 0x00;
    // The 7-bit length field holds up to 125; 126 and 127 there announce a 16-bit or 64-bit
    // length, high byte first. Masked, 200 bytes give FE 00 C8, and 70000 bytes give FF 00 00 00
    // 00 00 01 11 70. With the key, the header is therefore 6, 8 or 14 bytes long, which the
    // offsets in the tests below depend on.
    if (n <= 125) {
        f.push_back(static_cast<uint8_t>(mask_bit | n));
    } else if (n <= 0xFFFF) {
        f.push_back(mask_bit | 126);
        f.push_back(static_cast<uint8_t>(n >> 8));
        f.push_back(static_cast<uint8_t>(n));
    } else {
        f.push_back(mask_bit | 127);
        for (int i = 7; i >= 0; --i)
            f.push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
    if (masked)
        f.insert(f.end(), KEY, KEY + 4);
    // The key position starts at 0 with the first payload byte of each frame, whatever came before
    // it in the stream.
    for (uint64_t i = 0; i < n; ++i)
        f.push_back(static_cast<uint8_t>(payload[i] ^ (masked ? KEY[i % 4] : 0)));
    return f;
}

// The same with the 64-bit length form whatever the payload length, as clients may send.
bytes frame64(uint8_t b0, const std::string &payload)
{
    // The header is 14 bytes even for a tiny payload: two bytes, eight of length and four of key.
    bytes f{b0, 0x80 | 127};
    for (int i = 7; i >= 0; --i)
        f.push_back(static_cast<uint8_t>(static_cast<uint64_t>(payload.size()) >> (8 * i)));
    f.insert(f.end(), KEY, KEY + 4);
    for (size_t i = 0; i < payload.size(); ++i)
        f.push_back(static_cast<uint8_t>(payload[i] ^ KEY[i % 4]));
    return f;
}

// Nothing is put between the frames, so neighbours share a read unless a cut separates them, and
// the NUL after one payload lands on the first byte of the next frame.
bytes join(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Repeats the alphabet, so it is valid as text and may be cut anywhere without splitting a
// character. Tests that need an invalid or split character append one to it.
std::string pattern(size_t n)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// The first four vectors run in parallel: index i in each describes the same piece. replies joins
// the control frames of the whole walk, so a reply reported twice shows up as extra bytes.
struct walked {
    std::vector<std::string> payloads; // pieces relayed (piece_data), in order
    std::vector<bool> firsts;          // piece_first of each piece
    std::vector<bool> finals;          // piece_final of each piece
    std::vector<bool> texts;           // msg_text of each piece
    int64_t end = 1;                   // the negative result that ended the session, or 1
    // Counts bytes delivered, not bytes the decoder used: a session that fails in a read is
    // recorded with the end of that read. Only with reads of one byte does it point exactly at the
    // byte that caused the failure.
    size_t end_at = 0;                 // wire bytes read when the session ended
    int skipped = 0;                   // results with nothing to relay
    bool waiting = false;              // the last block ended inside a frame
    bytes replies;                     // the control frames the decoder asked to send
};

// Feeds wire in reads that end at the offsets in cuts (ascending) and walks each block as
// the relay loop does: an incomplete frame is moved to the start of the buffer and
// completed by the next read; the next frame starts at next_frame; a text piece of a frame
// that goes on in the next read keeps the bytes of a character it cuts for the next block
// (stream_held). Bytes beyond the spare byte behind each block must stay untouched.
walked walk(ws_session &ws, const bytes &wire, const std::vector<size_t> &cuts = {})
{
    walked w;
    // One byte longer than the wire, for the NUL that may follow the last payload. Held bytes are
    // bytes already received, so held plus a new read never exceeds the wire's size.
    bytes buf(wire.size() + 1);
    size_t held = 0;
    size_t pos = 0;
    size_t next_cut = 0;
    while (pos < wire.size()) {
        // Once the cuts are used up, one last read takes the rest, so callers need not list the
        // end of the wire. A cut at or before pos adds no bytes and is skipped.
        size_t stop = next_cut < cuts.size() ? cuts[next_cut++] : wire.size();
        if (stop <= pos)
            continue;
        // Everything behind the held bytes is refilled before each read. Otherwise remains of an
        // earlier block could pass for input or hide a write beyond the block.
        std::fill(buf.begin() + static_cast<long>(held), buf.end(), CANARY);
        memcpy(buf.data() + held, wire.data() + pos, stop - pos);
        uint8_t *frame_start = buf.data();
        // The block is what was held plus what was just read: 3 held bytes and 5 new ones make msg
        // 8, and the byte at index 8 is the spare one.
        uint64_t msg = held + (stop - pos);
        pos = stop;
        held = 0;
        for (;;) {
            uint8_t *payload = nullptr;
            const int64_t n = ws.decode(frame_start, msg, &payload);
            // Starts one past the spare byte, the only byte behind the block that decode() may
            // change.
            for (uint8_t *b = frame_start + msg + 1; b < buf.data() + buf.size(); ++b)
                EXPECT_EQ(*b, CANARY) << "written beyond the spare byte";
            // Collected before the result is looked at, because a call that ends the session
            // leaves its close frame here as well. The size is then cleared so the next call's
            // reply is not mixed with this one.
            w.replies.insert(w.replies.end(), ws.reply, ws.reply + ws.reply_size);
            ws.reply_size = 0;
            // Checked first because an incomplete frame returns the size of the block, which would
            // otherwise be taken for a payload length. The frame goes back to the start of the
            // buffer from its first byte, so the next call sees its header again. If the wire ends
            // here, waiting stays true.
            if (ws.partial) {
                EXPECT_EQ(n, static_cast<int64_t>(msg));
                memmove(buf.data(), frame_start, msg);
                held = msg;
                w.waiting = true;
                break;
            }
            w.waiting = false;
            if (n < 0) {
                w.end = n;
                // pos has already moved past this read, so the whole read is counted.
                w.end_at = pos;
                return w;
            }
            EXPECT_GE(payload, frame_start);
            EXPECT_LE(payload + n, frame_start + msg);
            // Pings, pongs and empty fragments that do not end their message come through here:
            // the frame is used up but there is nothing to relay.
            if (!ws.piece_data) {
                EXPECT_EQ(n, 0);
                ++w.skipped;
            } else {
                // When another frame follows directly, this NUL sits on that frame's first byte
                // until the next decode() call restores it.
                EXPECT_EQ(payload[n], 0) << "no NUL after the payload";
                size_t size = static_cast<size_t>(n);
                const bool streaming = ws.msg_text && ws.stream_left > 0;
                // Only a text piece whose frame continues may have an open tail. If it ends in E2
                // 82, cut is 2: those bytes are left out of this piece, moved to the start of the
                // buffer and followed there by the next read, which brings AC. They are already
                // unmasked, and stream_held tells the decoder how many such bytes lead the block.
                const size_t cut = streaming ? utf8_open_tail(payload, size) : 0;
                w.payloads.emplace_back(reinterpret_cast<char *>(payload), size - cut);
                w.firsts.push_back(ws.piece_first != 0);
                w.finals.push_back(ws.piece_final != 0);
                w.texts.push_back(ws.msg_text != 0);
                if (streaming) {
                    EXPECT_FALSE(ws.more_frames); // a piece takes the rest of the block
                    memmove(buf.data(), payload + size - cut, cut);
                    held = cut;
                    ws.stream_held = static_cast<uint8_t>(cut);
                    break;
                }
            }
            // The block is used up with nothing held, so the next read starts at the beginning of
            // the buffer.
            if (!ws.more_frames)
                break;
            // The next frame must lie strictly behind this one and inside the block; otherwise the
            // loop would stand still or run past the data. With two frames of 11 bytes in a block
            // of 22, next is at offset 11 and msg drops to 11.
            uint8_t *next = ws.next_frame;
            EXPECT_GT(next, frame_start);
            EXPECT_LT(next, frame_start + msg);
            msg -= static_cast<uint64_t>(next - frame_start);
            frame_start = next;
        }
    }
    return w;
}

// Reads of step bytes each.
std::vector<size_t> steps_of(size_t step, size_t n)
{
    // The end itself is not listed, since walk() reads the remainder on its own. Step 7 over 20
    // bytes gives cuts 7 and 14 and a last read of 6; a step of n or more gives no cuts, so a
    // single read.
    std::vector<size_t> cuts;
    for (size_t k = step; k < n; k += step)
        cuts.push_back(k);
    return cuts;
}

// Each message's first piece, and only it, says so; likewise its last.
void expect_message_marks(const walked &w, size_t messages)
{
    ASSERT_EQ(w.firsts.size(), w.payloads.size());
    EXPECT_EQ(static_cast<size_t>(std::count(w.firsts.begin(), w.firsts.end(), true)), messages);
    EXPECT_EQ(static_cast<size_t>(std::count(w.finals.begin(), w.finals.end(), true)), messages);
    // A piece opens a message exactly when it is the very first one or the piece before it closed
    // a message. Final marks of no, yes, yes therefore demand first marks of yes, no, yes, which
    // is two messages.
    for (size_t i = 0; i < w.firsts.size(); ++i)
        EXPECT_EQ(w.firsts[i], i == 0 || w.finals[i - 1]) << "piece " << i;
}

// Cuts 1 to n - 1, so that walk() makes n reads of one byte each.
std::vector<size_t> every_byte(size_t n)
{
    std::vector<size_t> cuts;
    for (size_t k = 1; k < n; ++k)
        cuts.push_back(k);
    return cuts;
}

// Opening requests that the handshake accepts, as version 13 and as draft-76 (version 8).
const std::string REQUEST_13 = "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
// The eight bytes after the blank line are part of the request: draft-76 sends the last piece of
// its challenge there, without a length header. The size given to handshake() has to include them.
const std::string REQUEST_76 = "GET / HTTP/1.1\r\nHost: h\r\nOrigin: http://h\r\n"
                               "Upgrade: WebSocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                               "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n^n:ds[4U";

// A session as the relay starts one: the opening handshake of that version (13 or 8),
// then the framing state cleared.
void start(ws_session &ws, uint32_t version)
{
    const std::string &request = version == 13 ? REQUEST_13 : REQUEST_76;
    char response[WS_HEADER_SIZE];
    // A positive result means the request was accepted. An ASSERT that fails here leaves only
    // start(), so the calling test goes on with a session that is not ready, and its later
    // failures follow from this one.
    ASSERT_GT(ws.handshake(reinterpret_cast<const uint8_t *>(request.c_str()),
                           static_cast<int64_t>(request.size()), response),
              0);
    ASSERT_EQ(ws.version, version);
    ws.reset_framing();
}

// Each is a final close frame with a two-byte payload, the status with its high byte first: 03 E8
// is 1000, 03 EA is 1002 and 03 EF is 1007. The mask bit is clear because a server sends its
// frames unmasked.
const bytes CLOSE_1000{0x88, 0x02, 0x03, 0xE8};
const bytes CLOSE_1002{0x88, 0x02, 0x03, 0xEA};
const bytes CLOSE_1007{0x88, 0x02, 0x03, 0xEF};

// skipped is the number of results without a piece. It has to stay the same for every split too,
// so a control frame handled twice is noticed.
struct stream_case {
    const char *what;
    bytes wire;
    std::vector<std::string> payloads;
    int skipped;
};

// Every case read whole, split at each offset and byte by byte relays the same payloads.
void check_every_split(const stream_case &c)
{
    SCOPED_TRACE(c.what);
    // The empty list is the single read, followed by the byte-by-byte run and one run for each
    // offset. The 11 bytes of a masked "Hello" give 12 runs: 2 and the 10 inner offsets.
    std::vector<std::vector<size_t>> runs{{}, every_byte(c.wire.size())};
    for (size_t k = 1; k < c.wire.size(); ++k)
        runs.push_back({k});
    for (const std::vector<size_t> &cuts : runs) {
        SCOPED_TRACE(cuts.size() == 1 ? "split at " + std::to_string(cuts[0])
                                      : std::to_string(cuts.size()) + " cuts");
        // A new session for each run, so no framing state left by one split can help or harm the
        // next.
        ws_session ws;
        start(ws, 13);
        walked w = walk(ws, c.wire, cuts);
        EXPECT_EQ(w.end, 1);
        EXPECT_FALSE(w.waiting);
        EXPECT_EQ(w.payloads, c.payloads);
        EXPECT_EQ(w.skipped, c.skipped);
    }
}

TEST(WsDecoder, FramesInEveryReadPattern)
{
    const std::string p200 = pattern(200);
    // The first byte of a frame is the FIN bit 0x80 plus the opcode: 1 text, 2 binary, 0
    // continuation, 9 ping, 0xA pong. So 0x01 opens a text message that goes on and 0x80 ends it.
    // The binary payload is given with its length because it starts with a zero byte, where a
    // plain literal would end.
    const stream_case cases[] = {
        {"masked Hello", frame(0x81, "Hello"), {"Hello"}, 0},
        {"binary",
         frame(0x82, std::string("\x00\xff\x10", 3)),
         {std::string("\x00\xff\x10", 3)},
         0},
        {"two text frames",
         join({frame(0x81, "Hello"), frame(0x81, "World!")}),
         {"Hello", "World!"},
         0},
        {"16-bit length then short", join({frame(0x82, p200), frame(0x81, "x")}), {p200, "x"}, 0},
        {"64-bit length then short",
         join({frame64(0x82, "abcdefghij"), frame(0x81, "x")}),
         {"abcdefghij", "x"},
         0},
        {"fragmented message",
         join({frame(0x01, "ab"), frame(0x00, "cd"), frame(0x80, "ef")}),
         {"ab", "cd", "ef"},
         0},
        {"ping between two data frames",
         join({frame(0x81, "one"), frame(0x89, "are you there"), frame(0x81, "two")}),
         {"one", "two"},
         1},
        {"pong skipped, empty messages relayed",
         join({frame(0x8A, "late"), frame(0x81, ""), frame(0x82, ""), frame(0x81, "x")}),
         {"", "", "x"},
         1},
        {"ping inside a fragmented message",
         join({frame(0x01, "a"), frame(0x89, ""), frame(0x80, "b")}),
         {"a", "b"},
         1},
        {"empty final fragment",
         join({frame(0x01, "a"), frame(0x80, ""), frame(0x81, "z")}),
         {"a", "", "z"},
         0},
        {"empty first fragment is no piece", join({frame(0x02, ""), frame(0x80, "b")}), {"b"}, 1},
    };
    for (const stream_case &c : cases)
        check_every_split(c);
}

TEST(WsDecoder, UnmasksEveryTailLengthAndLongFrames)
{
    // 0 to 17 bytes cover every 8-byte word count with every tail; 70000 needs 64-bit length.
    std::vector<std::string> payloads;
    for (size_t n = 1; n <= 17; ++n)
        payloads.push_back(pattern(n));
    // 65535 is the longest payload with a 16-bit length and 65536 the shortest that needs 64 bits.
    // 70001 is 8750 words of eight bytes and one byte more, so a long run of words ends in a tail.
    payloads.push_back(pattern(65535));
    payloads.push_back(pattern(65536));
    payloads.push_back(pattern(70001));
    for (const std::string &p : payloads) {
        SCOPED_TRACE(p.size());
        ws_session ws;
        start(ws, 13);
        walked w = walk(ws, frame(0x82, p));
        ASSERT_EQ(w.payloads.size(), 1u);
        EXPECT_EQ(w.payloads[0], p);
    }
}

TEST(WsDecoder, TwoFramesInOneBlockKeepTheSecondFirstByte)
{
    // Each frame is 11 bytes: 2 of header, 4 of key and 5 of payload. They start at offsets 0 and
    // 11, and the spare byte is at 22.
    bytes block = join({frame(0x81, "Hello"), frame(0x81, "World")});
    block.push_back(CANARY); // the spare byte
    ws_session ws;
    start(ws, 13);
    uint8_t *payload = nullptr;
    ASSERT_EQ(ws.decode(block.data(), block.size() - 1, &payload), 5);
    EXPECT_EQ(payload, block.data() + 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(payload)), "Hello"); // NUL-terminated
    EXPECT_EQ(ws.more_frames, 1);
    // The NUL after "Hello" belongs at offset 11, where the second frame starts. The decoder keeps
    // the 0x81 it overwrites in saved_byte; without that the second frame would have lost its
    // opcode.
    EXPECT_EQ(ws.saved_byte, 0x81);
    EXPECT_EQ(block[11], 0);

    // Five bytes past the first payload is offset 11, the overwritten byte. The call that starts
    // there puts the 0x81 back before it reads the header, so frames of a block have to be decoded
    // in order on the same session.
    uint8_t *second = payload + 5;
    ASSERT_EQ(ws.decode(second, block.size() - 1 - 11, &payload), 5);
    EXPECT_EQ(block[11], 0x81);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(payload)), "World");
    EXPECT_EQ(ws.more_frames, 0);
    EXPECT_EQ(block.back(), 0); // the NUL went to the spare byte
}

TEST(WsDecoder, IncompleteFramesWaitUntouched)
{
    const bytes f126 = frame(0x82, pattern(300));
    const bytes f127 = frame(0x82, pattern(70000));
    const bytes hello = frame(0x81, "Hello");
    struct cut_case {
        const char *what;
        bytes wire;
    };
    // Each block stops in a different part of the frame: one of two length bytes, seven of eight,
    // two of four key bytes, all but the last payload byte. The last case announces 4 GiB and
    // brings two bytes of it; with no read_capacity set by the test, the frame waits like a small
    // one instead of going out in pieces.
    const cut_case cases[] = {
        {"first byte only", {0x81}},
        {"16-bit length cut", bytes(f126.begin(), f126.begin() + 3)},
        {"64-bit length cut", bytes(f127.begin(), f127.begin() + 9)},
        {"inside the key", bytes(hello.begin(), hello.begin() + 4)},
        {"inside the payload", bytes(hello.begin(), hello.end() - 1)},
        {"more than a read buffer holds",
         {0x82, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6}},
    };
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.what);
        ws_session ws;
        start(ws, 13);
        // The second call gets the same bytes on the same session, since waiting must not change
        // any state that the repeated decoding of this frame depends on.
        for (int call = 0; call < 2; ++call) {
            bytes block = c.wire;
            block.push_back(CANARY);
            uint8_t *payload = nullptr;
            EXPECT_EQ(ws.decode(block.data(), c.wire.size(), &payload),
                      static_cast<int64_t>(c.wire.size()));
            EXPECT_EQ(ws.partial, 1);
            EXPECT_EQ(ws.more_frames, 0);
            // The spare byte is taken off first, so the comparison covers just the frame: no byte
            // of it may be unmasked before the frame is complete, or the next call would unmask it
            // twice.
            block.pop_back();
            EXPECT_EQ(block, c.wire);
        }
    }
}

TEST(WsDecoder, ProtocolErrorsEndTheSession)
{
    struct error_case {
        const char *what;
        bytes wire;
        int64_t result;
        std::vector<std::string> relayed = {}; // whole messages before the offending frame
    };
    // -2 is a continuation with no message open; the other violations here give -1. An opening
    // frame(0x01, "") starts a message without producing a piece, so the relayed list stays empty.
    // The pong with a 64-bit length and the length with its top bit set come without any payload:
    // the header alone has to be enough to refuse them.
    std::vector<error_case> cases = {
        {"RSV1", frame(0xC1, "x"), -1},
        {"RSV2", frame(0xA1, "x"), -1},
        {"RSV3", frame(0x91, "x"), -1},
        {"RSV on a ping", frame(0xC9, ""), -1},
        {"continuation first", frame(0x80, "x"), -2},
        {"continuation without FIN first", frame(0x00, "x"), -2},
        {"close without FIN", frame(0x08, ""), -1},
        {"ping without FIN", frame(0x09, ""), -1},
        {"pong without FIN", frame(0x0A, ""), -1},
        {"ping with a 16-bit length", frame(0x89, pattern(126)), -1},
        {"pong with a 64-bit length", {0x8A, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1}, -1},
        {"unmasked text", frame(0x81, "Hello", false), -1},
        {"64-bit length with the top bit set",
         {0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4},
         -1},
        {"unmasked ping", frame(0x89, "hi", false), -1},
        {"unmasked empty binary", frame(0x82, "", false), -1},
        {"new message inside a fragmented one", join({frame(0x01, ""), frame(0x81, "x")}), -1},
        {"new binary inside a fragmented text", join({frame(0x01, ""), frame(0x02, "x")}), -1},
        {"continuation after the final fragment",
         join({frame(0x01, ""), frame(0x80, ""), frame(0x80, "x")}),
         -2,
         {""}},
    };
    // The ten opcodes without a meaning, five for data and five for control frames. FIN and the
    // mask are in order, so the opcode is the only reason to refuse the frame.
    for (uint8_t op : {3, 4, 5, 6, 7, 0xB, 0xC, 0xD, 0xE, 0xF})
        cases.push_back({"reserved opcode", frame(static_cast<uint8_t>(0x80 | op), "x"), -1});
    for (const error_case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.wire[0]));
        ws_session ws;
        start(ws, 13);
        walked w = walk(ws, c.wire);
        EXPECT_EQ(w.end, c.result);
        EXPECT_EQ(w.payloads, c.relayed);
        // A refused frame must not look like one that waits for more bytes, or the loop would keep
        // reading for it.
        EXPECT_EQ(ws.partial, 0);
        EXPECT_EQ(w.replies, CLOSE_1002); // the client learns why
        // Version 0 marks a session that is over; ClosedSessionRefusesEverything shows what later
        // calls then answer.
        EXPECT_EQ(ws.version, 0u);
    }
}

TEST(WsDecoder, FragmentationState)
{
    struct fragment_case {
        const char *what;
        bytes wire;
        std::vector<std::string> payloads;
        int64_t end;
    };
    // Pieces relayed before an error stay relayed; the offending frame and what follows it add
    // nothing. In the last case the message is never finished, which is no error by itself: the
    // session simply remains open, with end at 1.
    const fragment_case cases[] = {
        {"continuation after the final fragment",
         join({frame(0x01, "a"), frame(0x80, "b"), frame(0x80, "c")}),
         {"a", "b"},
         -2},
        {"a new message after the final fragment",
         join({frame(0x01, "a"), frame(0x80, "b"), frame(0x81, "c")}),
         {"a", "b", "c"},
         1},
        {"continuation after a whole message",
         join({frame(0x81, "a"), frame(0x80, "b")}),
         {"a"},
         -2},
        {"new message inside a fragmented one",
         join({frame(0x01, "a"), frame(0x81, "b"), frame(0x00, "c")}),
         {"a"},
         -1},
        {"control frames leave it set",
         join({frame(0x02, "a"), frame(0x8A, ""), frame(0x89, "p"), frame(0x00, "b")}),
         {"a", "b"},
         1},
    };
    for (const fragment_case &c : cases) {
        SCOPED_TRACE(c.what);
        ws_session ws;
        start(ws, 13);
        walked w = walk(ws, c.wire);
        EXPECT_EQ(w.payloads, c.payloads);
        EXPECT_EQ(w.end, c.end);
    }

    // A final fragment split over two reads is accepted on the second call.
    ws_session ws;
    start(ws, 13);
    const bytes wire = join({frame(0x01, "head"), frame(0x80, "tail")});
    // The frames are 10 bytes each, so the cut at 18 leaves the last two bytes of "tail" for the
    // second read. The final fragment is thus decoded twice from its header. If the first attempt
    // already closed the message, the second would be refused as a continuation without one.
    walked w = walk(ws, wire, {wire.size() - 2});
    EXPECT_EQ(w.payloads, (std::vector<std::string>{"head", "tail"}));
    EXPECT_EQ(w.end, 1);
}

TEST(WsDecoderControl, CloseFrameIsAnsweredWithStatus1000)
{
    // The payload is status 4000 (0F A0) and ten characters of reason. The answer carries 1000 all
    // the same: the client's status is not echoed.
    const bytes close_with_reason = frame(0x88, std::string("\x0f\xa0going away", 12));
    for (size_t cut : {size_t{0}, size_t{1}}) {
        SCOPED_TRACE(cut);
        ws_session ws;
        start(ws, 13);
        // The frame behind the close must not be relayed, even when it arrives in the same read.
        const bytes wire = join({frame(0x81, "last"), close_with_reason, frame(0x81, "never")});
        walked w =
            walk(ws, wire,
                 cut ? std::vector<size_t>{frame(0x81, "last").size() + 1} : std::vector<size_t>{});
        EXPECT_EQ(w.payloads, std::vector<std::string>{"last"});
        EXPECT_EQ(w.end, -8);
        EXPECT_EQ(ws.version, 0u);
        EXPECT_EQ(w.replies, CLOSE_1000);

        // The session is over: later calls neither decode nor change the bytes.
        bytes later = frame(0x81, "x");
        uint8_t *payload = nullptr;
        // No spare byte is appended here: the last byte of later is left out of the size and takes
        // that place. The comparison that follows shows that it is not written either.
        EXPECT_EQ(ws.decode(later.data(), later.size() - 1, &payload), -8);
        EXPECT_EQ(later, frame(0x81, "x"));
        EXPECT_EQ(ws.reply_size, 0);
    }
}

TEST(WsDecoderControl, PingIsAnsweredWithPongOnce)
{
    const std::string p125 = pattern(125);
    struct ping_case {
        const char *what;
        bytes wire;
        std::vector<std::string> payloads;
        bytes reply; // what the client gets per walk
    };
    // A pong is 0x8A, the length and the ping's payload unmasked, as a server sends it. 125 bytes
    // is the most a control frame may carry, so the longest reply has 127 bytes. The case with the
    // client's own pong shows that only a ping is answered.
    const ping_case cases[] = {
        {"empty ping", frame(0x89, ""), {}, {0x8A, 0x00}},
        {"masked ping", frame(0x89, "hi"), {}, {0x8A, 0x02, 'h', 'i'}},
        {"longest ping",
         frame(0x89, p125),
         {},
         join({{0x8A, 125}, bytes(p125.begin(), p125.end())})},
        {"pong gets no answer", frame(0x8A, "hi"), {}, {}},
        {"ping between data frames",
         join({frame(0x81, "before"), frame(0x89, "beat"), frame(0x82, "after")}),
         {"before", "after"},
         {0x8A, 0x04, 'b', 'e', 'a', 't'}},
    };
    for (const ping_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Whole, then split at every offset: each walk reports the pong exactly once.
        std::vector<std::vector<size_t>> runs{{}};
        for (size_t k = 1; k < c.wire.size(); ++k)
            runs.push_back({k});
        // A ping cut by the read is decoded again when its rest arrives. The pong may be reported
        // only by the call that completes it; one from the waiting call as well would double the
        // bytes in replies.
        for (const std::vector<size_t> &cuts : runs) {
            ws_session ws;
            start(ws, 13);
            walked w = walk(ws, c.wire, cuts);
            EXPECT_EQ(w.end, 1);
            EXPECT_EQ(w.payloads, c.payloads);
            EXPECT_EQ(w.replies, c.reply);
        }
    }
}

// A frame the read buffer can never hold whole is relayed in pieces as it arrives: the
// pieces, put together, are the payload; only the last is final; the key position goes on
// across reads of any size; the frame after it is decoded as usual.
TEST(WsDecoder, FrameLargerThanTheReadBufferGoesInPieces)
{
    // The rest of big is lower case, so a small payload such as "a" or "tail" cannot be mistaken
    // for its beginning. The sorting of pieces below depends on that capital letter.
    const std::string big = "B" + pattern(999); // no small payload below starts like it
    struct large_case {
        const char *what;
        bytes wire;
        std::vector<std::string> messages; // payloads of the pieces, joined per message
    };
    const large_case cases[] = {
        {"one large frame", frame(0x82, big), {big}},
        {"large frame between small ones",
         join({frame(0x81, "a"), frame(0x82, big), frame(0x81, "z")}),
         {"a", big, "z"}},
        {"large fragment of a fragmented message",
         join({frame(0x01, "head"), frame(0x00, big), frame(0x80, "tail")}),
         {"head", big, "tail"}},
        {"ping right after a large frame",
         join({frame(0x82, big), frame(0x89, ""), frame(0x81, "z")}),
         {big, "z"}},
    };
    for (const large_case &c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t step : {size_t{1}, size_t{7}, size_t{64}, size_t{300}, c.wire.size()}) {
            SCOPED_TRACE(step);
            std::vector<size_t> cuts;
            for (size_t k = step; k < c.wire.size(); k += step)
                cuts.push_back(k);
            ws_session ws;
            start(ws, 13);
            // Between the two kinds of frame: the small ones here take at most 10 bytes and wait
            // until they are whole, while big needs 1008 with its header and is streamed.
            ws.read_capacity = 64;
            walked w = walk(ws, c.wire, cuts);
            EXPECT_EQ(w.end, 1);
            EXPECT_FALSE(w.waiting);
            // Pieces of one frame join up to its payload; a whole small frame is one piece.
            std::vector<std::string> joined;
            std::string current;
            for (const std::string &piece : w.payloads) {
                // Asks whether current and this piece together are a prefix of big. If so, the
                // piece belongs to the large frame and is collected until big is complete; if not,
                // it is a small message of its own. "a" fails on its first character, since big
                // starts with "B".
                if (big.compare(0, current.size() + piece.size(), current + piece) != 0) {
                    joined.push_back(piece);
                    continue;
                }
                current += piece;
                if (current == big) {
                    joined.push_back(current);
                    current.clear();
                }
            }
            // Anything left over means that the large payload began but never came to its end.
            EXPECT_TRUE(current.empty());
            EXPECT_EQ(joined, c.messages);
            // Has to stop the test when there are no pieces, because back() on an empty vector is
            // undefined.
            ASSERT_FALSE(w.finals.empty());
            EXPECT_TRUE(w.finals.back());
        }
    }
}

TEST(WsDecoder76, MessageLargerThanTheReadBufferGoesInPieces)
{
    const std::string big = pattern(500);
    bytes wire{0x00};
    wire.insert(wire.end(), big.begin(), big.end());
    wire.push_back(0xFF);
    const bytes after{0x00, 'z', 0xFF};
    wire.insert(wire.end(), after.begin(), after.end());
    // The large message takes offsets 0 to 501 and carries no length, so the decoder learns its
    // size only from the 0xFF. With step 499 the first read stops two payload bytes short, and the
    // second brings those, the terminator and the whole next message.
    for (size_t step : {size_t{64}, size_t{100}, size_t{499}}) {
        SCOPED_TRACE(step);
        std::vector<size_t> cuts;
        for (size_t k = step; k < wire.size(); k += step)
            cuts.push_back(k);
        ws_session ws;
        start(ws, 8);
        ws.read_capacity = 64;
        walked w = walk(ws, wire, cuts);
        EXPECT_EQ(w.end, 1);
        ASSERT_GE(w.payloads.size(), 2u);
        EXPECT_EQ(w.payloads.back(), "z");
        std::string joined;
        // All pieces but the last belong to the large message; "z" was checked on its own above.
        for (size_t i = 0; i + 1 < w.payloads.size(); ++i)
            joined += w.payloads[i];
        EXPECT_EQ(joined, big);
    }
}

// draft-76: 0x00, the payload, 0xFF.

TEST(WsDecoder76, TwoMessagesInOneBlock)
{
    // In this framing the NUL replaces the 0xFF at offsets 2 and 5, so it falls inside the
    // message's own frame. No byte of the next frame has to be saved, and the spare byte at offset
    // 6 stays as it was.
    bytes block{0x00, 0x61, 0xFF, 0x00, 0x62, 0xFF, CANARY};
    ws_session ws;
    start(ws, 8);
    uint8_t *payload = nullptr;
    ASSERT_EQ(ws.decode(block.data(), 6, &payload), 1);
    EXPECT_EQ(payload, block.data() + 1);
    EXPECT_EQ(block[2], 0);
    EXPECT_EQ(ws.more_frames, 1);
    EXPECT_EQ(ws.next_frame, block.data() + 3);
    ASSERT_EQ(ws.decode(ws.next_frame, 3, &payload), 1);
    EXPECT_EQ(payload, block.data() + 4);
    EXPECT_EQ(block[5], 0);
    EXPECT_EQ(ws.more_frames, 0);
    EXPECT_EQ(block[6], CANARY);
}

TEST(WsDecoder76, Blocks)
{
    struct block_case {
        const char *what;
        bytes wire;
        std::vector<std::string> payloads;
        int64_t end;
        bool waiting;
    };
    // A 0x00 followed at once by 0xFF is the closing handshake, not an empty message, and ends the
    // session with -8. A lone 0x00 must therefore wait: until the next byte is known, it may begin
    // either of the two.
    const block_case cases[] = {
        {"two messages", {0x00, 'a', 0xFF, 0x00, 'b', 'c', 0xFF}, {"a", "bc"}, 1, false},
        {"close", {0x00, 0xFF}, {}, -8, false},
        {"close after a message", {0x00, 'a', 0xFF, 0x00, 0xFF, 0x00, 'x', 0xFF}, {"a"}, -8, false},
        {"no 0x00 first", {0xFF, 0x00}, {}, -1, false},
        {"text without framing", {'h', 'i'}, {}, -1, false},
        {"unterminated", {0x00, 'a', 'b'}, {}, 1, true},
        {"single 0x00 waits for the rest", {0x00}, {}, 1, true},
    };
    for (const block_case &c : cases) {
        SCOPED_TRACE(c.what);
        ws_session ws;
        start(ws, 8);
        walked w = walk(ws, c.wire);
        EXPECT_EQ(w.payloads, c.payloads);
        EXPECT_EQ(w.end, c.end);
        EXPECT_EQ(w.waiting, c.waiting);
        // Of the results in this table only the close clears the version; after a -1 it is still
        // 8.
        EXPECT_EQ(ws.version, c.end == -8 ? 0u : 8u);
    }

    // A message split inside its payload is completed by the next read.
    ws_session ws;
    start(ws, 8);
    // The reads are 00 a b, then c FF 00, then d FF. The second completes one message and also
    // brings the first byte of the next, which has to be held until the third.
    walked w = walk(ws, {0x00, 'a', 'b', 'c', 0xFF, 0x00, 'd', 0xFF}, {3, 6});
    EXPECT_EQ(w.payloads, (std::vector<std::string>{"abc", "d"}));
    EXPECT_EQ(w.end, 1);

    // Every split point and byte by byte, including a read that ends right after a 0x00.
    const bytes wire{0x00, 'a', 0xFF, 0x00, 'b', 'c', 0xFF, 0x00, 'd', 0xFF};
    std::vector<std::vector<size_t>> runs{every_byte(wire.size())};
    for (size_t k = 1; k < wire.size(); ++k)
        runs.push_back({k});
    for (const std::vector<size_t> &cuts : runs) {
        SCOPED_TRACE(cuts.size() == 1 ? cuts[0] : 0);
        // The session is reused from run to run: start() performs the handshake again and clears
        // the framing state, so each run begins as a new connection would.
        start(ws, 8);
        w = walk(ws, wire, cuts);
        EXPECT_EQ(w.payloads, (std::vector<std::string>{"a", "bc", "d"}));
        EXPECT_EQ(w.end, 1);
        EXPECT_FALSE(w.waiting);
    }
}

TEST(WsDecoder, ClosedSessionRefusesEverything)
{
    ws_session before; // no handshake yet
    ws_session after;  // closed by its client
    start(after, 13);
    bytes close = frame(0x88, std::string("\x03\xE8", 2));
    close.push_back(CANARY);
    uint8_t *payload = nullptr;
    ASSERT_EQ(after.decode(close.data(), close.size() - 1, &payload), -8);
    // A session that has not shaken hands yet gives the same answer as one that is over.
    for (ws_session *ws : {&before, &after}) {
        bytes block = frame(0x81, "late");
        block.push_back(CANARY);
        // Copied with the spare byte included, so the comparison also shows that no NUL was
        // written behind the frame.
        const bytes sent = block;
        payload = nullptr;
        EXPECT_EQ(ws->decode(block.data(), block.size() - 1, &payload), -8);
        EXPECT_EQ(payload, nullptr);
        EXPECT_EQ(block, sent) << "a closed session leaves the bytes alone";
    }
}

// Text messages are UTF-8 over all their fragments and pieces.

struct fragment {
    // FIN bit and opcode together, as frame() takes them.
    uint8_t b0;
    std::string payload;
};

bytes frames_of(const std::vector<fragment> &fs)
{
    bytes all;
    for (const fragment &f : fs) {
        const bytes one = frame(f.b0, f.payload);
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

// The data fragments' payloads joined: what a receiver of the message gets.
std::string message_text(const std::vector<fragment> &fs)
{
    std::string text;
    for (const fragment &f : fs) {
        // Bit 0x08 is set in the control opcodes, 8 and above. So 0x8A is left out, while 0x81,
        // 0x80 and 0x01 add their payload.
        if (!(f.b0 & 0x08))
            text += f.payload;
    }
    return text;
}

struct invalid_text_case {
    const char *what;
    std::vector<fragment> fragments;
    size_t bad_fragment;    // the first invalid byte: in this fragment's payload,
    size_t bad_byte;        // at this offset (a character cut by FIN: the frame's last byte)
    uint64_t read_capacity; // 0: frames are never streamed
};

TEST(WsDecoderUtf8, InvalidTextFailsWith1007AtTheFirstInvalidByte)
{
    const std::string p300 = pattern(300);
    // The offset is that of the byte which rules out any valid character, not of the character's
    // start. C0 can begin none, so it is itself the bad byte; E0 can, but not before 80, so there
    // the bad byte is the second one. For "ab" E2 82 cut by FIN nothing is wrong until the message
    // ends, which puts the failure on the last byte, offset 3. A literal is split where a
    // following letter would be read as part of the hex escape.
    const invalid_text_case cases[] = {
        {"overlong 2-byte form",
         {{0x81, "a\xC0\x80"
                 "b"}},
         0,
         1,
         0},
        {"overlong 3-byte form", {{0x81, "a\xE0\x80\xAF"}}, 0, 2, 0},
        {"overlong 4-byte form", {{0x81, "\xF0\x80\x80\xAF"}}, 0, 1, 0},
        {"surrogate U+D800", {{0x81, "a\xED\xA0\x80"}}, 0, 2, 0},
        {"above U+10FFFF", {{0x81, "\xF4\x90\x80\x80"}}, 0, 1, 0},
        {"no lead byte F5", {{0x81, "\xF5\x80\x80\x80"}}, 0, 0, 0},
        {"0xFF", {{0x81, "ab\xFF"}}, 0, 2, 0},
        {"lone continuation byte", {{0x81, "\x80"}}, 0, 0, 0},
        {"lead byte then ASCII", {{0x81, "\xC3(x"}}, 0, 1, 0},
        {"cut by FIN", {{0x81, "ab\xE2\x82"}}, 0, 3, 0},
        {"in the second fragment", {{0x01, "ok"}, {0x80, "x\xFFy"}}, 1, 1, 0},
        {"character across fragments not continued", {{0x01, "\xE2\x82"}, {0x80, "("}}, 1, 0, 0},
        {"cut by the final fragment", {{0x01, "a"}, {0x00, "\xF0\x9F"}, {0x80, "\x98"}}, 2, 0, 0},
        {"after a pong between fragments",
         {{0x01, "\xC3"}, {0x8A, "\xFF"}, {0x80, "\xC3"}},
         2,
         0,
         0},
        {"inside a frame larger than the read buffer",
         {{0x81, p300 + "\xC3\x28" + pattern(50)}},
         0,
         301,
         64},
        {"surrogate inside a large frame", {{0x81, pattern(100) + "\xED\xA0\x80"}}, 0, 101, 64},
        {"large frame cut by FIN", {{0x81, pattern(200) + "\xE2\x82"}}, 0, 201, 64},
        {"large fragment ends inside a character the next breaks",
         {{0x01, pattern(150) + "\xF0\x9F"}, {0x80, "A"}},
         1,
         0,
         64},
    };
    for (const invalid_text_case &c : cases) {
        SCOPED_TRACE(c.what);
        const bytes wire = frames_of(c.fragments);
        const std::string text = message_text(c.fragments);
        size_t bad_at = 0; // the invalid byte's offset in the wire and in the message
        size_t bad_in_text = 0;
        for (size_t i = 0; i < c.bad_fragment; ++i) {
            // A control frame between fragments takes up room on the wire but is not part of the
            // text, so it moves only the first of the two offsets.
            bad_at += frame(c.fragments[i].b0, c.fragments[i].payload).size();
            if (!(c.fragments[i].b0 & 0x08))
                bad_in_text += c.fragments[i].payload.size();
        }
        const fragment &f = c.fragments[c.bad_fragment];
        // Frame size minus payload size is the header. For "ok" then "x", FF, "y": 8 bytes for the
        // first frame, 6 for the second header and 1 for the "x" put the bad byte at wire offset
        // 15; in the text it is at 3.
        bad_at += frame(f.b0, f.payload).size() - f.payload.size() + c.bad_byte;
        bad_in_text += c.bad_byte;
        for (size_t step : {size_t{1}, size_t{5}, size_t{64}, wire.size()}) {
            SCOPED_TRACE(step);
            ws_session ws;
            start(ws, 13);
            ws.read_capacity = c.read_capacity;
            walked w = walk(ws, wire, steps_of(step, wire.size()));
            EXPECT_EQ(w.end, -7);
            EXPECT_EQ(w.replies, CLOSE_1007);
            EXPECT_EQ(ws.version, 0u);
            // Read a byte at a time, the session fails with the invalid byte itself.
            if (step == 1) {
                // The decoder may not wait for the frame to be complete before it judges the text:
                // the read that delivers the bad byte has to be the last one.
                EXPECT_EQ(w.end_at, bad_at + 1);
            }
            // Nothing from the invalid byte on is relayed.
            std::string relayed;
            for (const std::string &piece : w.payloads)
                relayed += piece;
            // An upper bound, not an exact count: good bytes just before the bad one may be
            // dropped along with their frame. What was relayed must still be the beginning of the
            // message, without gaps.
            EXPECT_LE(relayed.size(), bad_in_text);
            EXPECT_EQ(text.compare(0, relayed.size(), relayed), 0);
        }
    }
}

TEST(WsDecoderUtf8, ValidTextIsRelayedWhole)
{
    std::string mixed;
    // Each round adds 10 bytes, one character of each length from 1 to 4, for 500 bytes in all.
    // Reads of 7 bytes share no factor with 10, so over the frame they end at each position within
    // the group, inside characters as well as between them.
    for (int i = 0; i < 50; ++i)
        mixed += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; // a, U+00E9, U+20AC, U+1F600
    struct valid_case {
        const char *what;
        std::vector<fragment> fragments;
        uint64_t read_capacity;
    };
    // The boundary case holds the last or first code point of each length and the neighbours of
    // the surrogate range: U+007F, U+0080, U+07FF, U+0800, U+D7FF, U+E000, U+FFFF, U+10000 and
    // U+10FFFF. The binary payload would be refused as text, so it shows that the check depends on
    // the opcode.
    const valid_case cases[] = {
        {"greek", {{0x81, "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5"}}, 0},
        {"every boundary of every length",
         {{0x81, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
                 "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"}},
         0},
        {"4-byte character across three fragments",
         {{0x01, "\xF0\x9F"}, {0x00, "\x98"}, {0x80, "\x80!"}},
         0},
        {"binary is not text", {{0x82, "\xFF\xC0\x80\xED\xA0\x80"}}, 0},
        {"large text frame", {{0x81, mixed}}, 64},
        {"large text fragment between small ones",
         {{0x01, "\xE2\x82"}, {0x00, "\xAC" + mixed}, {0x80, "\xC3\xA9"}},
         64},
    };
    for (const valid_case &c : cases) {
        SCOPED_TRACE(c.what);
        const bytes wire = frames_of(c.fragments);
        for (size_t step : {size_t{1}, size_t{7}, size_t{64}, wire.size()}) {
            SCOPED_TRACE(step);
            ws_session ws;
            start(ws, 13);
            ws.read_capacity = c.read_capacity;
            walked w = walk(ws, wire, steps_of(step, wire.size()));
            EXPECT_EQ(w.end, 1);
            EXPECT_TRUE(w.replies.empty());
            std::string relayed;
            for (const std::string &piece : w.payloads)
                relayed += piece;
            EXPECT_EQ(relayed, message_text(c.fragments));
            // Each case is one message, however many fragments and reads it takes.
            expect_message_marks(w, 1);
            // The pieces of one large frame each end on a character boundary.
            if (c.fragments.size() == 1 && c.fragments[0].b0 == 0x81) {
                // Restricted to single frames because a client may end a fragment inside a
                // character, as F0 9F above does, and such a fragment is relayed as it came.
                for (const std::string &piece : w.payloads)
                    EXPECT_TRUE(
                        utf8_valid(reinterpret_cast<const uint8_t *>(piece.data()), piece.size()));
            }
        }
    }
}

// A close frame: nothing, or a status a client may send and a UTF-8 reason, is answered
// with 1000; half a status or another status with 1002; a reason not UTF-8 with 1007.
TEST(WsDecoderControl, CloseFramePayloadIsChecked)
{
    struct close_case {
        std::string what;
        bytes wire;
        int64_t end;
        bytes reply;
    };
    // Writes the status high byte first: status(1000, "bye") is 03 E8 and three letters. Building
    // the string from a list of two characters keeps zero bytes, so status(0) is two bytes long
    // and not an empty payload.
    auto status = [](uint16_t code, const std::string &reason = "") {
        return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
    };
    // The checks have an order. 124 characters of reason and the status make 126 bytes, over the
    // limit for control frames, and are refused for their length. With status 1005 and a reason
    // that is not UTF-8, the status decides: the reply is 1002, not 1007.
    std::vector<close_case> cases = {
        {"no payload", frame(0x88, ""), -8, CLOSE_1000},
        {"one byte", frame(0x88, "\x03"), -1, CLOSE_1002},
        {"reason in UTF-8",
         frame(0x88, status(1000, "\xCE\xBA\xE1\xBD\xB9"
                                  "bye")),
         -8, CLOSE_1000},
        {"125 bytes", frame(0x88, status(4000, pattern(123))), -8, CLOSE_1000},
        {"126 bytes", frame(0x88, status(4000, pattern(124))), -1, CLOSE_1002},
        {"unmasked", frame(0x88, status(1000), false), -1, CLOSE_1002},
        {"reason with a surrogate", frame(0x88, status(1000, "\xED\xA0\x80")), -7, CLOSE_1007},
        {"reason with an overlong form", frame(0x88, status(1001, "a\xC0\x80")), -7, CLOSE_1007},
        {"reason cut inside a character", frame(0x88, status(3000, "ok\xE2\x82")), -7, CLOSE_1007},
        {"bad reason after a bad status", frame(0x88, status(1005, "\xFF")), -1, CLOSE_1002},
    };
    for (uint16_t code :
         {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999})
        cases.push_back(
            {"status " + std::to_string(code), frame(0x88, status(code)), -8, CLOSE_1000});
    // Codes on both sides of the accepted ranges, such as 999, 2999 and 5000, and some in the gaps
    // between them. 1005, 1006 and 1015 are reserved for local use and may not appear in a close
    // frame.
    for (uint16_t code :
         {0, 999, 1004, 1005, 1006, 1012, 1013, 1014, 1015, 1016, 1100, 2000, 2999, 5000, 65535})
        cases.push_back(
            {"status " + std::to_string(code), frame(0x88, status(code)), -1, CLOSE_1002});
    for (const close_case &c : cases) {
        SCOPED_TRACE(c.what);
        // After a message; whole, and split at every offset of the close frame.
        const bytes before = frame(0x81, "last");
        const bytes wire = join({before, c.wire, frame(0x81, "never")});
        // The first k is the end of "last", so that read stops between the two frames; the others
        // stop inside the close frame. Its payload may be judged only once it is complete, and the
        // result may not depend on the split.
        for (size_t k = before.size(); k < before.size() + c.wire.size(); ++k) {
            SCOPED_TRACE(k);
            ws_session ws;
            start(ws, 13);
            walked w = walk(ws, wire, {k});
            EXPECT_EQ(w.payloads, std::vector<std::string>{"last"});
            EXPECT_EQ(w.end, c.end);
            EXPECT_EQ(w.replies, c.reply);
            EXPECT_EQ(ws.version, 0u);
        }
    }
}

// An empty message is one piece: first, final, of its kind; an empty fragment that does
// not end its message is no piece at all.
TEST(WsDecoder, EmptyMessagesAreReportedWithTheirFlags)
{
    struct piece {
        std::string payload;
        bool first;
        bool final;
        bool text;
        bool operator==(const piece &o) const
        {
            return payload == o.payload && first == o.first && final == o.final && text == o.text;
        }
    };
    struct empty_case {
        const char *what;
        bytes wire;
        std::vector<piece> pieces;
    };
    // A continuation has no type of its own, so its text flag comes from the frame that opened the
    // message. The first mark also outlasts empty fragments: after an empty 0x01, the "b" is the
    // first piece, and of three empty binary fragments only the last is reported, as first and
    // final at once.
    const empty_case cases[] = {
        {"empty text", frame(0x81, ""), {{"", true, true, true}}},
        {"empty binary", frame(0x82, ""), {{"", true, true, false}}},
        {"empty final continuation",
         join({frame(0x01, "a"), frame(0x80, "")}),
         {{"a", true, false, true}, {"", false, true, true}}},
        {"message of empty fragments",
         join({frame(0x02, ""), frame(0x00, ""), frame(0x80, "")}),
         {{"", true, true, false}}},
        {"empty first fragment",
         join({frame(0x01, ""), frame(0x80, "b")}),
         {{"b", true, true, true}}},
        {"empty message after a ping",
         join({frame(0x89, ""), frame(0x82, ""), frame(0x81, "x")}),
         {{"", true, true, false}, {"x", true, true, true}}},
    };
    for (const empty_case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::vector<size_t> &cuts : {std::vector<size_t>{}, every_byte(c.wire.size())}) {
            ws_session ws;
            start(ws, 13);
            walked w = walk(ws, c.wire, cuts);
            EXPECT_EQ(w.end, 1);
            std::vector<piece> got;
            for (size_t i = 0; i < w.payloads.size(); ++i)
                got.push_back({w.payloads[i], w.firsts[i], w.finals[i], w.texts[i]});
            EXPECT_TRUE(got == c.pieces);
        }
    }
}

TEST(WsDecoder, FirstPieceOfEachMessageIsMarked)
{
    const std::string big = pattern(700);
    // Four messages: big alone; "head", big and "tail" with a ping among them; an empty text; and
    // big twice as two fragments. The ping must neither end the second message nor cause another
    // first mark.
    const bytes wire =
        join({frame(0x82, big), frame(0x01, "head"), frame(0x00, big), frame(0x89, "beat"),
              frame(0x80, "tail"), frame(0x81, ""), frame(0x02, big), frame(0x80, big)});
    for (size_t step : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}, wire.size()}) {
        SCOPED_TRACE(step);
        ws_session ws;
        start(ws, 13);
        ws.read_capacity = 64;
        walked w = walk(ws, wire, steps_of(step, wire.size()));
        EXPECT_EQ(w.end, 1);
        expect_message_marks(w, 4);
        std::string relayed;
        for (const std::string &piece : w.payloads)
            relayed += piece;
        // The empty message leaves no trace in the joined text; only the count of four marks shows
        // that it was relayed.
        EXPECT_EQ(relayed, big + "head" + big + "tail" + big + big);
    }
}

// draft-76: every message is text. Pieces of a large message end on character boundaries;
// a byte that is not UTF-8 ends the session without a reply (there is no close status).

TEST(WsDecoder76, LargeMessagePiecesEndOnCharacters)
{
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    bytes wire{0x00};
    wire.insert(wire.end(), text.begin(), text.end());
    wire.push_back(0xFF);
    const bytes after{0x00, 0xC3, 0xA9, 0xFF};
    wire.insert(wire.end(), after.begin(), after.end());
    // None of the steps exceeds read_capacity, so the message of 400 bytes cannot arrive in one
    // read. Steps 1 and 2 are shorter than some characters, which then have to be carried over
    // more than one read.
    for (size_t step : {size_t{1}, size_t{2}, size_t{7}, size_t{63}, size_t{64}}) {
        SCOPED_TRACE(step);
        ws_session ws;
        start(ws, 8);
        ws.read_capacity = 64;
        walked w = walk(ws, wire, steps_of(step, wire.size()));
        EXPECT_EQ(w.end, 1);
        EXPECT_FALSE(w.waiting);
        // At least two pieces of the large message and the small one behind it; fewer would mean
        // that nothing was streamed.
        ASSERT_GE(w.payloads.size(), 3u);
        EXPECT_EQ(w.payloads.back(), "\xC3\xA9");
        std::string joined;
        for (size_t i = 0; i + 1 < w.payloads.size(); ++i) {
            const std::string &piece = w.payloads[i];
            EXPECT_TRUE(utf8_valid(reinterpret_cast<const uint8_t *>(piece.data()), piece.size()))
                << "piece " << i;
            joined += piece;
        }
        EXPECT_EQ(joined, text);
        // The wire holds two messages, so the marks must change exactly once, between the large
        // one and the last piece.
        expect_message_marks(w, 2);
    }
}

TEST(WsDecoder76, InvalidTextEndsTheSession)
{
    struct invalid_76_case {
        const char *what;
        bytes wire;
        size_t bad_at; // offset of the first invalid byte (the 0xFF when it ends a character)
    };
    bytes large{0x00};
    const std::string p100 = pattern(100);
    large.insert(large.end(), p100.begin(), p100.end());
    // The message holds 100 letters after the 0x00, so ED is at offset 101 and the A0 that makes
    // it a surrogate at 102, the bad_at of its case.
    for (uint8_t b : bytes{0xED, 0xA0, 0x80, 'x', 0xFF})
        large.push_back(b);
    // When the message ends inside a character, the 0xFF is the byte that fails: 00 a E2 82 FF
    // goes wrong at offset 4. In the second message of the third case, the 80 at offset 5 cannot
    // begin a character.
    const invalid_76_case cases[] = {
        {"overlong form", {0x00, 'a', 0xC0, 0x80, 0xFF}, 2},
        {"ended inside a character", {0x00, 'a', 0xE2, 0x82, 0xFF}, 4},
        {"in the second message", {0x00, 'o', 'k', 0xFF, 0x00, 0x80, 0xFF}, 5},
        {"surrogate in a message larger than the read buffer", large, 102},
    };
    for (const invalid_76_case &c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t step : {size_t{1}, size_t{3}, c.wire.size()}) {
            SCOPED_TRACE(step);
            ws_session ws;
            start(ws, 8);
            ws.read_capacity = 64;
            walked w = walk(ws, c.wire, steps_of(step, c.wire.size()));
            EXPECT_EQ(w.end, -7);
            EXPECT_TRUE(w.replies.empty());
            EXPECT_EQ(ws.version, 0u);
            if (step == 1) {
                // With one byte per read, the session has to end on the bad byte itself, before
                // the terminator arrives in the cases where the fault lies inside the text.
                EXPECT_EQ(w.end_at, c.bad_at + 1);
            }
            // Whatever was relayed before the failure must consist of whole characters, so a
            // receiver never holds the start of one that turned out to be invalid.
            for (const std::string &piece : w.payloads)
                EXPECT_TRUE(
                    utf8_valid(reinterpret_cast<const uint8_t *>(piece.data()), piece.size()));
        }
    }
}

} // namespace
