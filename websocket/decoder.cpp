// websocket/decoder.cpp - decodes client frames in place in the slot's read buffer.
//
// Nothing is copied: a payload is unmasked where it lies and relayed from there. A NUL is
// written right after each payload; when another frame follows in the same block, the NUL
// lands on that frame's first byte, which is kept in saved_byte and put back by the next
// call. The byte after the block is the reader's spare byte, so the NUL always has room.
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
constexpr uint8_t OP_BINARY = 0x2;
constexpr uint8_t OP_PING = 0x9;
constexpr uint8_t OP_PONG = 0xA;

constexpr uint8_t CLOSE_FRAME = 0x88; // FIN and close: the only close frame honoured
constexpr uint8_t PONG_FRAME = 0x8A;  // FIN and pong, unmasked
constexpr uint64_t CONTROL_MAX = 125; // longest control frame payload
constexpr uint8_t DRAFT76_START = 0x00;
constexpr uint8_t DRAFT76_END = 0xFF;

// Status 1000 (normal closure), whatever the client gave as its reason.
constexpr uint8_t CLOSE_REPLY[4] = {0x88, 0x02, 0x03, 0xE8};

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

} // namespace

int64_t G_WS::decrypt(uint8_t *data, uint64_t len, uint8_t **payload)
{
    if (version == 0)
        return -8; // the session closed; nothing more is read from it
    partial = 0;

    if (version < 13) {
        // Draft-76: 0x00, the payload, 0xFF. The terminator becomes the payload's NUL.
        more_frames = 0;
        if (data[0] != DRAFT76_START)
            return -1;
        uint64_t i = 1;
        while (i < len && data[i] != DRAFT76_END)
            ++i;
        *payload = data + 1;
        if (i == len) {
            // Also a read that ended right after the 0x00: the rest follows like that of
            // any other incomplete message.
            partial = 1;
            return static_cast<int64_t>(len);
        }
        if (i == 1) {
            version = 0; // 0x00 0xFF is the client's close
            return -8;
        }
        data[i] = 0;
        if (i < len - 1)
            more_frames = 1;
        return static_cast<int64_t>(i); // the payload and its NUL
    }

    if (more_frames)
        data[0] = saved_byte; // the previous call's NUL lies on this frame's first byte
    more_frames = 0;

    const uint8_t b0 = data[0];
    if (b0 == CLOSE_FRAME) {
        version = 0;
        tls.send(CLOSE_REPLY, sizeof(CLOSE_REPLY)); // the session ends whatever send says
        return -8;
    }
    if (b0 & RSV_BITS)
        return -1; // no extension was negotiated

    const uint8_t op = b0 & OPCODE_BITS;
    const bool control = op == OP_PING || op == OP_PONG;
    if (control) {
        if (!(b0 & FIN))
            return -1; // control frames are never fragmented
    } else if (op > OP_BINARY) {
        return -1; // reserved opcodes, and a close frame without FIN
    } else if (op != OP_CONTINUATION) {
        fragmented = (b0 & FIN) ? 0 : 1;
    } else if (!fragmented) {
        return -2; // a continuation of nothing
    }
    // The final fragment leaves fragmented set. These rules run before the frame is known to
    // be complete, and give the same state when an incomplete frame is parsed again.

    // An incomplete frame is parsed again from its first byte after the next read, and
    // unmasked only once it is whole.
    auto incomplete = [&]() {
        partial = 1;
        return static_cast<int64_t>(len);
    };
    if (len < 2)
        return incomplete();
    const uint8_t code = data[1] & LENGTH_BITS;
    if (control && code > CONTROL_MAX)
        return -1;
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
    }
    const uint8_t *key = nullptr;
    if (data[1] & MASK) {
        if (len - header < 4)
            return incomplete();
        key = data + header;
        header += 4;
    }
    if (length > len - header)
        return incomplete();

    uint8_t *p = data + header;
    if (key)
        unmask(p, length, key);

    if (op == OP_PING) {
        // Clients that ping drop a connection whose pong never comes.
        uint8_t pong[2 + CONTROL_MAX];
        pong[0] = PONG_FRAME;
        pong[1] = static_cast<uint8_t>(length);
        memcpy(pong + 2, p, length);
        tls.send(pong, 2 + length); // a broken connection shows at the next read
    }

    // A ping, a pong or an empty message is consumed with nothing to relay: the
    // result is 0 and the next frame starts at *payload as for any other frame.
    const uint64_t n = control ? 0 : length;
    if (control)
        p += length;
    if (length < len - header) {
        more_frames = 1;
        saved_byte = p[n];
    }
    p[n] = 0;
    *payload = p;
    return static_cast<int64_t>(n);
}
