// websocket/decoder.cpp - decodes client frames in place in the slot's read buffer.
//
// Nothing is copied: a payload is unmasked where it lies and relayed from there. A NUL is
// written right after each payload; when another frame follows in the same block, the NUL
// lands on that frame's first byte, which is kept in saved_byte and put back by the next
// call. The byte after the block is the reader's spare byte, so the NUL always has room.
// The decoder never sends: a pong or close reply waits in reply for the caller.
#include "websocket/ws.h"

#include <cstring>

namespace
{

constexpr uint8_t FIN = 0x80;
constexpr uint8_t RSV_BITS = 0x70;
constexpr uint8_t OPCODE_BITS = 0x0F;
constexpr uint8_t MASK = 0x80;
constexpr uint8_t LENGTH_BITS = 0x7F;

constexpr uint8_t OP_CONTINUATION = 0x0;
constexpr uint8_t OP_TEXT = 0x1;
constexpr uint8_t OP_BINARY = 0x2;
constexpr uint8_t OP_PING = 0x9;
constexpr uint8_t OP_PONG = 0xA;

constexpr uint8_t CLOSE_FRAME = 0x88; // FIN and close: the only close frame honoured
constexpr uint8_t PONG_FRAME = 0x8A;  // FIN and pong, unmasked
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

} // namespace

void G_WS::reset_framing()
{
    partial = 0;
    more_frames = 0;
    fragmented = 0;
    next_frame = nullptr;
    msg_text = 0;
    piece_final = 0;
    piece_data = 0;
    stream_left = 0;
    stream_pos = 0;
    stream_fin = 0;
    stream76 = 0;
    stream_held = 0;
    reply_size = 0;
}

// The client broke the framing rules: it gets a close frame with status 1002 and the
// session ends.
int64_t G_WS::protocol_error(int64_t result)
{
    reply_size = static_cast<uint8_t>(ws_close_frame(reply, WS_CLOSE_PROTOCOL_ERROR));
    version = 0;
    return result;
}

// The next bytes of a frame larger than the read buffer, unmasked where they lie.
int64_t G_WS::stream_piece(uint8_t *data, uint64_t len, uint8_t **payload)
{
    const uint64_t held = stream_held < len ? stream_held : len;
    stream_held = 0;
    const uint64_t fresh = len - held < stream_left ? len - held : stream_left;
    const uint64_t n = held + fresh;
    unmask_from(data + held, fresh, stream_key, stream_pos);
    stream_pos = static_cast<uint8_t>((stream_pos + fresh) & 3);
    stream_left -= fresh;
    piece_data = 1;
    piece_final = stream_left == 0 && stream_fin;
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
// full, then each read up to the 0xFF.
int64_t G_WS::decrypt_76(uint8_t *data, uint64_t len, uint8_t **payload)
{
    more_frames = 0;
    msg_text = 1;
    piece_data = 1;
    const uint8_t *end = static_cast<const uint8_t *>(memchr(data, DRAFT76_END, len));
    if (stream76) {
        uint64_t n = end ? static_cast<uint64_t>(end - data) : len;
        piece_final = end ? 1 : 0;
        if (end) {
            stream76 = 0;
            if (n + 1 < len) {
                more_frames = 1;
                next_frame = data + n + 1;
            }
        }
        data[n] = 0;
        *payload = data;
        return static_cast<int64_t>(n);
    }
    if (data[0] != DRAFT76_START)
        return -1;
    *payload = data + 1;
    if (len >= 2 && end == data + 1) {
        version = 0; // 0x00 0xFF is the client's close
        return -8;
    }
    if (!end) {
        if (read_capacity > 0 && len >= read_capacity) {
            stream76 = 1;
            piece_final = 0;
            data[len] = 0;
            return static_cast<int64_t>(len - 1);
        }
        // Also a read that ended right after the 0x00: the rest follows like that of any
        // other incomplete message.
        partial = 1;
        return static_cast<int64_t>(len);
    }
    const uint64_t i = static_cast<uint64_t>(end - data);
    data[i] = 0;
    piece_final = 1;
    if (i < len - 1) {
        more_frames = 1;
        next_frame = data + i + 1;
    }
    return static_cast<int64_t>(i - 1);
}

int64_t G_WS::decrypt(uint8_t *data, uint64_t len, uint8_t **payload)
{
    if (version == 0)
        return -8; // the session closed; nothing more is read from it
    partial = 0;
    piece_data = 0;

    if (version < 13)
        return decrypt_76(data, len, payload);

    if (more_frames)
        data[0] = saved_byte; // the previous call's NUL lies on this frame's first byte
    more_frames = 0;

    if (stream_left > 0)
        return stream_piece(data, len, payload);

    const uint8_t b0 = data[0];
    if (b0 == CLOSE_FRAME) {
        version = 0;
        reply_size = static_cast<uint8_t>(ws_close_frame(reply, WS_CLOSE_NORMAL));
        return -8;
    }
    if (b0 & RSV_BITS)
        return protocol_error(-1); // no extension was negotiated

    // The fragmentation state changes only once the frame is whole (or starts to be
    // relayed in pieces): an incomplete frame is parsed again from its first byte after
    // the next read and must be judged the same way then.
    const uint8_t op = b0 & OPCODE_BITS;
    const bool fin = (b0 & FIN) != 0;
    const bool control = op == OP_PING || op == OP_PONG;
    uint8_t next_fragmented = fragmented;
    uint8_t next_text = msg_text;
    if (control) {
        if (!fin)
            return protocol_error(-1); // control frames are never fragmented
    } else if (op > OP_BINARY) {
        return protocol_error(-1); // reserved opcodes, and a close frame without FIN
    } else if (op != OP_CONTINUATION) {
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

    if (length > len - header) {
        // A data frame the read buffer can never hold whole goes on in pieces.
        if (control || read_capacity == 0 || header + length <= read_capacity)
            return incomplete();
        fragmented = next_fragmented;
        msg_text = next_text;
        memcpy(stream_key, key, 4);
        stream_pos = 0;
        stream_left = length;
        stream_fin = fin ? 1 : 0;
        if (len == header) {
            piece_data = 1;
            piece_final = 0;
            *payload = data + header;
            return 0; // the payload starts with the next read
        }
        return stream_piece(data + header, len - header, payload);
    }

    uint8_t *p = data + header;
    unmask(p, length, key);

    if (op == OP_PING) {
        // Clients that ping drop a connection whose pong never comes. A pong not yet
        // taken is replaced: only the latest ping needs its answer.
        reply[0] = PONG_FRAME;
        reply[1] = static_cast<uint8_t>(length);
        memcpy(reply + 2, p, length);
        reply_size = static_cast<uint8_t>(2 + length);
    }

    // A ping, a pong or an empty message is consumed with nothing to relay: the result
    // is 0 and the next frame starts at next_frame as after any other frame.
    if (!control) {
        fragmented = next_fragmented;
        msg_text = next_text;
        piece_data = 1;
        piece_final = fin ? 1 : 0;
    }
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
