// websocket/decoder.cpp - decodes client frames in place in the slot's read buffer.
//
// Nothing is copied: a payload is unmasked where it lies and relayed from there. A NUL is
// written right after each payload; when another frame follows in the same block, the NUL
// lands on that frame's first byte, which is kept in saved_byte and put back by the next
// call. The byte after the block is the reader's spare byte, so the NUL always has room.
// The decoder never sends: a pong or close reply waits in reply for the caller.
#include "websocket/ws_session.h"

#include <cstring>

namespace
{

constexpr uint8_t FIN = 0x80;
constexpr uint8_t RSV_BITS = 0x70;
constexpr uint8_t OPCODE_BITS = 0x0F;
constexpr uint8_t MASK = 0x80;
constexpr uint8_t LENGTH_BITS = 0x7F;

constexpr uint8_t OP_TEXT = 0x1;
constexpr uint8_t OP_BINARY = 0x2;
constexpr uint8_t OP_CLOSE = 0x8;
constexpr uint8_t OP_PING = 0x9;
constexpr uint8_t OP_PONG = 0xA;

constexpr uint8_t PONG_FRAME = 0x8A;  // FIN and pong, unmasked
constexpr uint64_t MASKED_STEP = 256; // bytes of an incomplete frame unmasked at a time
constexpr uint64_t CONTROL_MAX = WS_CONTROL_MAX;
constexpr uint8_t DRAFT76_START = 0x00;
constexpr uint8_t DRAFT76_END = 0xFF;

// XORs length bytes at p with the 4-byte key, 8 bytes a step with the key repeated twice.
// The key repeats every 4 bytes, so each 8-byte step starts at key byte 0 again.
void unmask(uint8_t *p, uint64_t length, const uint8_t key[4])
{
    uint8_t key8[8];
    memcpy(key8, key, 4);
    memcpy(key8 + 4, key, 4);
    uint64_t k;
    memcpy(&k, key8, 8);
    const uint64_t words = length & ~uint64_t{7};
    uint64_t i = 0;
    for (; i < words; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8); // the read buffer is not aligned to frames
        w ^= k;
        memcpy(p + i, &w, 8);
    }
    for (; i < length; ++i)
        p[i] ^= key[i & 3];
}

uint64_t read_be(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | p[i];
    return v;
}

// unmask() for bytes that start at key position pos (0..3) of their frame.
void unmask_from(uint8_t *p, uint64_t length, const uint8_t key[4], uint8_t pos)
{
    uint8_t turned[4];
    for (int i = 0; i < 4; ++i)
        turned[i] = key[(pos + i) & 3];
    unmask(p, length, turned);
}

// Feeds length masked bytes to check, unmasked in a copy: an incomplete frame stays as the
// client sent it, since it is parsed again from its first byte after the next read.
void feed_masked(utf8_check &check, const uint8_t *p, uint64_t length, const uint8_t key[4],
                 uint8_t pos)
{
    uint8_t plain[MASKED_STEP];
    for (uint64_t done = 0; done < length && !check.bad;) {
        const uint64_t n = length - done < MASKED_STEP ? length - done : MASKED_STEP;
        for (uint64_t i = 0; i < n; ++i)
            plain[i] = static_cast<uint8_t>(p[done + i] ^ key[(pos + done + i) & 3]);
        check.feed(plain, n);
        done += n;
    }
}

// The status codes a client may close with: those defined for endpoints to send, and the
// ranges left to libraries and applications. 1004-1006 and 1015 are never sent in a frame;
// the rest of 1000-2999 is not assigned to anything this server knows.
bool close_code_allowed(uint16_t code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
           (code >= 3000 && code <= 4999);
}

// The answer to a whole close frame's unmasked payload: 1000 for none or a status a client
// may send with a UTF-8 reason; 1002 for a lone byte or another status; 1007 for a reason
// that is not UTF-8.
uint16_t close_answer(const uint8_t *p, uint64_t length)
{
    if (length == 0)
        return WS_CLOSE_NORMAL;
    if (length == 1)
        return WS_CLOSE_PROTOCOL_ERROR; // half a status code
    if (!close_code_allowed(static_cast<uint16_t>(read_be(p, 2))))
        return WS_CLOSE_PROTOCOL_ERROR;
    if (!utf8_valid(p + 2, length - 2))
        return WS_CLOSE_INVALID_DATA;
    return WS_CLOSE_NORMAL;
}

} // namespace

void ws_session::reset_framing()
{
    partial = 0;
    more_frames = 0;
    fragmented = 0;
    next_frame = nullptr;
    msg_text = 0;
    piece_final = 0;
    piece_data = 0;
    piece_first = 0;
    message_open = 0;
    text_check = utf8_check{};
    incomplete_check = utf8_check{};
    incomplete_checked = 0;
    stream_left = 0;
    stream_pos = 0;
    stream_fin = 0;
    stream76 = 0;
    stream_held = 0;
    reply_size = 0;
}

// The client broke the rules: it gets a close frame with this status (draft-76 has no
// close frame) and the session ends.
int64_t ws_session::fail(int64_t result, uint16_t status)
{
    if (version >= 13)
        reply_size = static_cast<uint8_t>(ws_close_frame(reply, status));
    version = 0;
    return result;
}

// The client broke the framing rules: status 1002.
int64_t ws_session::protocol_error(int64_t result)
{
    return fail(result, WS_CLOSE_PROTOCOL_ERROR);
}

// Marks the result as a piece to relay, the first of its message unless one came before.
void ws_session::report_piece(uint8_t final)
{
    piece_data = 1;
    piece_first = message_open ? 0 : 1;
    piece_final = final;
    message_open = final ? 0 : 1;
}

// Checks the n payload bytes of an incomplete text frame that have arrived (masked with
// key, or plain for draft-76 when key is null), going on from the bytes an earlier call
// checked: the frame starts its message (starts) or continues text_check. False at an
// invalid byte. Nothing is changed in the bytes.
bool ws_session::incomplete_text_ok(uint8_t starts, const uint8_t *p, uint64_t n,
                                    const uint8_t *key)
{
    if (incomplete_checked == 0 || incomplete_checked > n) {
        incomplete_check = starts ? utf8_check{} : text_check;
        incomplete_checked = 0;
    }
    const uint64_t from = incomplete_checked;
    if (key)
        feed_masked(incomplete_check, p + from, n - from, key, static_cast<uint8_t>(from & 3));
    else
        incomplete_check.feed(p + from, n - from);
    incomplete_checked = n;
    return !incomplete_check.bad;
}

// The next bytes of a frame larger than the read buffer, unmasked where they lie.
int64_t ws_session::stream_piece(uint8_t *data, uint64_t len, uint8_t **payload)
{
    const uint64_t held = stream_held < len ? stream_held : len;
    stream_held = 0;
    const uint64_t fresh = len - held < stream_left ? len - held : stream_left;
    const uint64_t n = held + fresh;
    unmask_from(data + held, fresh, stream_key, stream_pos);
    stream_pos = static_cast<uint8_t>((stream_pos + fresh) & 3);
    stream_left -= fresh;
    const uint8_t final = stream_left == 0 && stream_fin ? 1 : 0;
    if (msg_text) {
        // The held bytes were checked with the piece they came in.
        text_check.feed(data + held, fresh);
        if (text_check.bad || (final && !text_check.valid()))
            return fail(-7, WS_CLOSE_INVALID_DATA);
    }
    report_piece(final);
    if (n < len) {
        more_frames = 1;
        saved_byte = data[n];
        next_frame = data + n;
    }
    data[n] = 0;
    *payload = data;
    return static_cast<int64_t>(n);
}

// Draft-76: 0x00, the payload, 0xFF. The terminator becomes the payload's NUL. A message
// that cannot fit into the read buffer is relayed in pieces: its start once the buffer is
// full, then each read up to the 0xFF. Every message is text: a byte that is not UTF-8 ends
// the session (there is no close status to send); a piece that ends inside a character
// leaves that character's bytes at next_frame, where the next call finds them incomplete,
// so that the caller keeps them for the next read.
int64_t ws_session::decode_76(uint8_t *data, uint64_t len, uint8_t **payload)
{
    msg_text = 1;
    const uint8_t *end = static_cast<const uint8_t *>(memchr(data, DRAFT76_END, len));
    uint8_t *p = data;
    uint64_t n = 0;
    if (stream76) {
        n = end ? static_cast<uint64_t>(end - data) : len;
    } else {
        if (data[0] != DRAFT76_START)
            return -1;
        *payload = data + 1;
        if (len >= 2 && end == data + 1) {
            version = 0; // 0x00 0xFF is the client's close
            return -8;
        }
        const uint64_t arrived = end ? 0 : len - 1;
        if (!end && (read_capacity == 0 || len < read_capacity)) {
            // Also a read that ended right after the 0x00: the rest follows like that of
            // any other incomplete message. What has arrived must already be text.
            if (!incomplete_text_ok(1, data + 1, arrived, nullptr))
                return fail(-7, 0);
            partial = 1;
            return static_cast<int64_t>(len);
        }
        p = data + 1;
        n = end ? static_cast<uint64_t>(end - p) : arrived;
        text_check = utf8_check{};
    }
    incomplete_checked = 0;
    const uint8_t final = end ? 1 : 0;
    const uint64_t cut = final ? 0 : utf8_open_tail(p, n);
    text_check.feed(p, n - cut);
    if (text_check.bad || (final && !text_check.valid()))
        return fail(-7, 0);
    if (!final && n == cut) {
        // Only the start of a character: wait for the rest of it. (In a message's first
        // block only when the read buffer holds no more than that.)
        partial = 1;
        *payload = p;
        return static_cast<int64_t>(len);
    }
    stream76 = final ? 0 : 1;
    report_piece(final);
    uint8_t *after = p + n - cut; // the terminator, the cut character, or the block's end
    if (final && after + 1 < data + len) {
        more_frames = 1;
        next_frame = after + 1;
        saved_byte = *next_frame;
    } else if (cut > 0) {
        more_frames = 1;
        next_frame = after;
        saved_byte = *next_frame;
    }
    *after = 0;
    *payload = p;
    return static_cast<int64_t>(n - cut);
}

int64_t ws_session::decode(uint8_t *data, uint64_t len, uint8_t **payload)
{
    if (version == 0)
        return -8; // the session closed; nothing more is read from it
    // A call after an incomplete frame brings the same frame with more bytes: what was
    // checked of it stays checked.
    if (!partial)
        incomplete_checked = 0;
    partial = 0;
    piece_data = 0;
    piece_first = 0;
    piece_final = 0;
    if (more_frames)
        data[0] = saved_byte; // the previous call's NUL lies on this frame's first byte
    more_frames = 0;

    if (version < 13)
        return decode_76(data, len, payload);

    if (stream_left > 0)
        return stream_piece(data, len, payload);

    const uint8_t b0 = data[0];
    if (b0 & RSV_BITS)
        return protocol_error(-1); // no extension was negotiated

    // The fragmentation state changes only once the frame is whole (or starts to be
    // relayed in pieces): an incomplete frame is parsed again from its first byte after
    // the next read and must be judged the same way then.
    const uint8_t op = b0 & OPCODE_BITS;
    const bool fin = (b0 & FIN) != 0;
    const bool control = op == OP_CLOSE || op == OP_PING || op == OP_PONG;
    const uint8_t starts = op == OP_TEXT || op == OP_BINARY ? 1 : 0; // a new message
    uint8_t next_fragmented = fragmented;
    uint8_t next_text = msg_text;
    if (control) {
        if (!fin)
            return protocol_error(-1); // control frames are never fragmented
    } else if (op > OP_BINARY) {
        return protocol_error(-1); // reserved opcodes
    } else if (starts) {
        if (fragmented)
            return protocol_error(-1); // a new message inside a fragmented one
        next_fragmented = fin ? 0 : 1;
        next_text = op == OP_TEXT ? 1 : 0;
    } else if (!fragmented) {
        return protocol_error(-2); // a continuation of nothing
    } else if (fin) {
        next_fragmented = 0;
    }

    auto incomplete = [&]() {
        partial = 1;
        return static_cast<int64_t>(len);
    };
    if (len < 2)
        return incomplete();
    if (!(data[1] & MASK))
        return protocol_error(-1); // client frames carry a key
    const uint8_t code = data[1] & LENGTH_BITS;
    if (control && code > CONTROL_MAX)
        return protocol_error(-1);
    uint64_t header = 2;
    uint64_t length = code;
    if (code == 126) {
        if (len < 4)
            return incomplete();
        length = read_be(data + 2, 2);
        header = 4;
    } else if (code == 127) {
        if (len < 10)
            return incomplete();
        length = read_be(data + 2, 8);
        header = 10;
        if (length >> 63)
            return protocol_error(-1); // the top bit of a 64-bit length is always clear
    }
    if (len - header < 4)
        return incomplete();
    const uint8_t *key = data + header;
    header += 4;
    const bool text = !control && next_text;

    if (length > len - header) {
        // A data frame the read buffer can never hold whole goes on in pieces.
        if (control || read_capacity == 0 || header + length <= read_capacity) {
            if (text && !incomplete_text_ok(starts, data + header, len - header, key))
                return fail(-7, WS_CLOSE_INVALID_DATA);
            return incomplete();
        }
        fragmented = next_fragmented;
        msg_text = next_text;
        if (starts) {
            message_open = 0;
            text_check = utf8_check{};
        }
        memcpy(stream_key, key, 4);
        stream_pos = 0;
        stream_left = length;
        stream_fin = fin ? 1 : 0;
        if (len == header) {
            *payload = data + header;
            return 0; // the payload starts with the next read; no piece yet
        }
        return stream_piece(data + header, len - header, payload);
    }

    uint8_t *p = data + header;
    unmask(p, length, key);
    incomplete_checked = 0;

    if (op == OP_CLOSE) {
        const uint16_t status = close_answer(p, length);
        if (status != WS_CLOSE_NORMAL)
            return fail(status == WS_CLOSE_INVALID_DATA ? -7 : -1, status);
        version = 0;
        reply_size = static_cast<uint8_t>(ws_close_frame(reply, WS_CLOSE_NORMAL));
        return -8;
    }
    if (op == OP_PING) {
        // Clients that ping drop a connection whose pong never comes. A pong not yet
        // taken is replaced: only the latest ping needs its answer.
        reply[0] = PONG_FRAME;
        reply[1] = static_cast<uint8_t>(length);
        memcpy(reply + 2, p, length);
        reply_size = static_cast<uint8_t>(2 + length);
    }

    if (!control) {
        if (text) {
            utf8_check check = starts ? utf8_check{} : text_check;
            check.feed(p, length);
            if (check.bad || (fin && !check.valid()))
                return fail(-7, WS_CLOSE_INVALID_DATA);
            text_check = check;
        }
        fragmented = next_fragmented;
        msg_text = next_text;
        if (starts)
            message_open = 0;
        // An empty fragment that does not end its message is nothing to relay.
        if (length > 0 || fin)
            report_piece(fin ? 1 : 0);
    }
    // A ping or a pong is consumed with nothing to relay: the result is 0 and the next
    // frame starts at next_frame as after any other frame.
    const uint64_t n = control ? 0 : length;
    if (control)
        p += length;
    if (length < len - header) {
        more_frames = 1;
        saved_byte = p[n];
        next_frame = p + n;
    }
    p[n] = 0;
    *payload = p;
    return static_cast<int64_t>(n);
}
