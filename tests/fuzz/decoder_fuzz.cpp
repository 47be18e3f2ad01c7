// Fuzz target for decode(): a client's byte stream cut into reads at arbitrary points and
// walked the way the relay loop walks its read buffer: frame after frame while more_frames
// is set, the bytes of an incomplete frame kept at the front for the next read, and the
// connection ended once the kept bytes fill the buffer.
//
// Input: byte 0 picks the framing (bit 0: draft-76), bit 1 adds 64 KiB to the read
// buffer's capacity, given by bytes 1-2, and bit 2 lets frames larger than the buffer go
// on in pieces; byte 3 is a count of read sizes and that many
// bytes of sizes follow (cycled, 0 fills the buffer); the rest is the stream. Each block is
// an exact heap allocation of its bytes and the spare byte, so AddressSanitizer flags any
// access outside it. Every complete frame is checked against its own header: where the
// payload lies, its length, its unmasked bytes, the byte kept for the next frame.
#include "fuzz_check.h"
#include "websocket/ws_session.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

uint64_t read_be(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | p[i];
    return v;
}

// Header and payload lengths of the RFC 6455 frame at the start of bytes, or false when
// the bytes do not hold the whole frame.
bool frame_bounds(const std::vector<uint8_t> &bytes, uint64_t &header, uint64_t &length)
{
    const uint64_t len = bytes.size();
    if (len < 2)
        return false;
    const uint8_t code = bytes[1] & 0x7F;
    header = 2;
    length = code;
    if (code == 126) {
        if (len < 4)
            return false;
        header = 4;
        length = read_be(bytes.data() + 2, 2);
    } else if (code == 127) {
        if (len < 10)
            return false;
        header = 10;
        length = read_be(bytes.data() + 2, 8);
    }
    if (bytes[1] & 0x80)
        header += 4;
    return header <= len && length <= len - header;
}

// One decode() at frame (len bytes; before the call the decoder puts back the byte that
// the previous call's NUL covered). original holds the frame's bytes as the client sent
// them. Checks the result against them.
void check_rfc6455(const ws_session &ws, int64_t n, const uint8_t *frame, uint64_t len,
                   const uint8_t *payload, const std::vector<uint8_t> &original)
{
    uint64_t header = 0;
    uint64_t length = 0;
    const bool whole = frame_bounds(original, header, length);
    if (ws.partial) {
        fuzz_check(!whole, "a whole frame reported incomplete");
        fuzz_check(memcmp(frame, original.data(), len) == 0, "an incomplete frame was changed");
        return;
    }
    if (n < 0)
        return;
    fuzz_check(whole, "an incomplete frame decoded");
    fuzz_check((original[1] & 0x80) != 0, "an unmasked client frame decoded");
    const uint8_t op = original[0] & 0x0F;
    const bool data = op <= 2;
    const uint64_t end = header + length; // the frame's end in the block
    if (data) {
        fuzz_check(payload == frame + header, "payload not behind the header");
        fuzz_check(static_cast<uint64_t>(n) == length, "payload length differs from the header");
    } else {
        fuzz_check(n == 0, "a control frame relayed");
        fuzz_check(payload == frame + end, "next frame not behind a control frame");
    }
    fuzz_check(ws.more_frames == (end < len), "more_frames differs from the bytes left");
    if (ws.more_frames) {
        fuzz_check(ws.saved_byte == original[end], "saved byte is not the next frame's first");
        fuzz_check(ws.next_frame == frame + end, "next frame not behind this one");
    }
    fuzz_check(frame[end] == 0, "no NUL behind the frame");
    if (!data)
        return;
    const bool masked = original[1] & 0x80;
    const uint8_t *key = original.data() + header - 4;
    for (uint64_t i = 0; i < length; ++i) {
        const uint8_t want = masked ? original[header + i] ^ key[i & 3] : original[header + i];
        fuzz_check(payload[i] == want, "payload byte not unmasked with its key");
    }
}

void check_draft76(const ws_session &ws, int64_t n, const uint8_t *frame, uint64_t len,
                   const uint8_t *payload, const std::vector<uint8_t> &original)
{
    const uint8_t *end = static_cast<const uint8_t *>(
        len > 1 ? memchr(original.data() + 1, 0xFF, len - 1) : nullptr);
    if (original[0] != 0x00) {
        fuzz_check(n == -1, "a draft-76 block without 0x00 accepted");
        return;
    }
    if (ws.partial) {
        fuzz_check(end == nullptr, "a terminated draft-76 message reported incomplete");
        fuzz_check(memcmp(frame, original.data(), len) == 0, "an incomplete message was changed");
        return;
    }
    if (n < 0) {
        // -8 the client's close, -7 a message that is not UTF-8.
        fuzz_check(n == -8 || n == -7, "a draft-76 message refused with other than -8 or -7");
        fuzz_check(ws.version == 0, "draft-76 session over but version kept");
        return;
    }
    fuzz_check(end != nullptr, "an unterminated draft-76 message decoded");
    const int64_t i = end - original.data();
    fuzz_check(n == i - 1, "draft-76 result is not the payload's length");
    fuzz_check(payload == frame + 1, "draft-76 payload not behind 0x00");
    fuzz_check(frame[i] == 0, "draft-76 terminator not replaced by NUL");
    fuzz_check(memcmp(frame, original.data(), static_cast<size_t>(i)) == 0,
               "draft-76 payload changed");
    fuzz_check(ws.more_frames == (static_cast<uint64_t>(i) < len - 1),
               "more_frames differs from the bytes left");
    if (ws.more_frames)
        fuzz_check(ws.next_frame == frame + i + 1, "next message not behind the terminator");
}

// Decodes one block as the relay loop does. Returns the bytes to keep for the next read
// (an incomplete frame), or -1 when the connection ends.
int64_t walk_block(ws_session &ws, uint8_t *block, uint64_t block_size)
{
    uint8_t *frame = block;
    uint64_t len = block_size;
    for (;;) {
        std::vector<uint8_t> original(frame, frame + len);
        const bool rfc6455 = ws.version >= 13;
        // The NUL behind the last piece lies on this frame's first byte: the decoder puts
        // the saved byte back (draft-76 too, where a piece may end inside a character).
        if (ws.more_frames)
            original[0] = ws.saved_byte;
        uint8_t *payload = nullptr;
        const bool streamed_before = ws.stream_left > 0 || ws.stream76;
        const int64_t n = ws.decode(frame, len, &payload);
        const bool streamed = streamed_before || ws.stream_left > 0 || ws.stream76;
        fuzz_check(n <= static_cast<int64_t>(len), "result beyond the bytes given");
        if (ws.partial) {
            fuzz_check(n == static_cast<int64_t>(len), "incomplete frame without len");
            fuzz_check(!ws.more_frames, "incomplete frame with more frames");
        }
        if (n < 0 && ws.reply_size > 0)
            fuzz_check(ws.reply[0] == 0x88 && ws.reply_size == 4, "a session ends without a close");
        if (n == -7 && rfc6455)
            fuzz_check(ws.reply_size == 4 && ws.reply[2] == 0x03 && ws.reply[3] == 0xEF,
                       "invalid UTF-8 not answered with 1007");
        ws.reply_size = 0;
        // A text message relayed in one piece is valid UTF-8 on its own.
        if (n >= 0 && !ws.partial && ws.piece_data && ws.piece_first && ws.piece_final &&
            ws.msg_text)
            fuzz_check(utf8_valid(payload, static_cast<uint64_t>(n)), "invalid text relayed");
        if (ws.piece_data)
            fuzz_check(n > 0 || ws.piece_final, "an empty piece that does not end its message");
        if (streamed && ws.partial) {
            // Inside a long message, only the start of a character arrived: kept as it is.
            fuzz_check(memcmp(frame, original.data(), len) == 0, "kept bytes were changed");
        } else if (streamed) {
            // A piece of a frame larger than the buffer: inside the block, NUL behind it.
            if (n > 0) {
                fuzz_check(payload >= frame && payload + n <= frame + len, "piece outside");
                fuzz_check(payload[n] == 0, "no NUL behind a piece");
            }
        } else if (rfc6455) {
            check_rfc6455(ws, n, frame, len, payload, original);
        } else {
            check_draft76(ws, n, frame, len, payload, original);
        }
        if (ws.partial) {
            memmove(block, frame, len);
            return static_cast<int64_t>(len);
        }
        if (n < 0)
            return -1;
        fuzz_check(payload + n <= frame + len, "payload runs past the block");
        if (!ws.more_frames)
            return 0;
        uint8_t *next = ws.next_frame;
        fuzz_check(next > frame && next < frame + len, "more frames but no progress");
        len -= static_cast<uint64_t>(next - frame);
        frame = next;
    }
}

// Starts a session as the relay does: the opening handshake of that version (13, or 8 for
// draft-76), then the framing state cleared.
void open_session(ws_session &ws, uint32_t version)
{
    static const char request_13[] = "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n"
                                     "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    static const char request_76[] = "GET / HTTP/1.1\r\nHost: h\r\nOrigin: http://h\r\n"
                                     "Upgrade: WebSocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                                     "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n^n:ds[4U";
    const char *request = version == 13 ? request_13 : request_76;
    char response[WS_HEADER_SIZE];
    const int64_t n = ws.handshake(reinterpret_cast<const uint8_t *>(request),
                                   static_cast<int64_t>(strlen(request)), response);
    fuzz_check(n > 0 && ws.version == version, "the opening handshake failed");
    ws.reset_framing();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in{data, size};
    const uint64_t mode = in.take(1);
    const uint32_t version = (mode & 1) ? 8 : 13;
    const uint64_t capacity = 1 + in.take(2) + ((mode & 2) ? 65536 : 0);
    const uint64_t count = in.take(1) % 16;
    std::vector<uint64_t> sizes;
    for (uint64_t i = 0; i < count; ++i)
        sizes.push_back(in.take(1)); // 0: as much as the buffer holds
    if (sizes.empty())
        sizes.push_back(0);

    ws_session ws;
    open_session(ws, version);
    if (mode & 4)
        ws.read_capacity = capacity;
    std::vector<uint8_t> kept;
    size_t pos = 0;
    for (size_t r = 0; pos < in.size; ++r) {
        const uint64_t room = capacity - kept.size();
        uint64_t take = sizes[r % sizes.size()];
        take = std::min<uint64_t>(take == 0 ? room : std::min(take, room), in.size - pos);
        const uint64_t block_size = kept.size() + take;
        auto block = std::make_unique<uint8_t[]>(block_size + 1); // and the spare byte
        std::copy(kept.begin(), kept.end(), block.get());
        memcpy(block.get() + kept.size(), in.data + pos, take);
        pos += take;

        const int64_t keep = walk_block(ws, block.get(), block_size);
        if (keep < 0)
            return 0;
        kept.assign(block.get(), block.get() + keep);
        if (kept.size() >= capacity)
            return 0; // the relay ends a frame that cannot fit its read buffer
    }
    return 0;
}
