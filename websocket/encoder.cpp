// websocket/encoder.cpp - frames server payloads in place in a slot's write buffer.
//
// The payload is copied once, behind room for the longest header, and the header is
// written straight in front of it. Server frames are never fragmented and never masked.
#include "websocket/ws.h"

#include <cstdint>
#include <cstring>

namespace
{

constexpr uint8_t FIN = 0x80;
constexpr uint64_t DRAFT76_OFFSET = 1; // the payload goes behind the 0x00
constexpr uint64_t PLACED_MIN = 10;    // a payload already this far into dst stays put,
constexpr uint64_t PLACED_MAX = 16;    // up to this far

} // namespace

uint8_t *G_WS::encode(uint8_t *dst, uint64_t capacity, const uint8_t *payload, uint64_t &len)
{
    const uint32_t v = version;
    if (!dst || !payload || len == 0 || v == 0)
        return nullptr;

    const uintptr_t base = reinterpret_cast<uintptr_t>(dst);
    const uintptr_t from = reinterpret_cast<uintptr_t>(payload);
    const bool placed = from >= base + PLACED_MIN && from <= base + PLACED_MAX;
    const bool draft76 = v < 13;
    const uint64_t offset = placed ? from - base : draft76 ? DRAFT76_OFFSET : WS_FRAME_ROOM;
    const uint64_t tail = draft76 ? 1 : 0; // the closing 0xFF
    if (offset + tail > capacity || len > capacity - offset - tail)
        return nullptr;

    uint8_t *p = dst + offset;
    if (!placed)
        memmove(p, payload, len);

    if (draft76) {
        p[-1] = 0x00;
        p[len] = 0xFF;
        len += 2;
        return p - 1;
    }

    const uint8_t first = static_cast<uint8_t>(FIN | opcode(p, len));
    uint8_t *frame;
    if (len <= 125) {
        frame = p - 2;
        frame[1] = static_cast<uint8_t>(len);
    } else if (len <= 0xFFFF) {
        frame = p - 4;
        frame[1] = 126;
        frame[2] = static_cast<uint8_t>(len >> 8);
        frame[3] = static_cast<uint8_t>(len);
    } else {
        frame = p - 10;
        frame[1] = 127;
        for (int i = 0; i < 8; ++i)
            frame[2 + i] = static_cast<uint8_t>(len >> (56 - 8 * i));
    }
    frame[0] = first;
    len += static_cast<uint64_t>(p - frame);
    return frame;
}

uint32_t G_WS::opcode(const uint8_t *payload, uint64_t n)
{
    if (frame_type != 1)
        return frame_type; // a binary stream stays binary

    // A lone 0xFF, or 0x00 0xFF, goes out as binary without deciding the stream; it only
    // does so when it cuts into an open character.
    if ((n == 1 && payload[0] == 0xFF) || (n == 2 && payload[0] == 0x00 && payload[1] == 0xFF)) {
        if (utf8_resync == 0 && utf8_pending != 0)
            frame_type = 2;
        utf8_pending = 0;
        utf8_resync = 0;
        return 2;
    }

    // Pending continuation bytes carry over from one payload to the next, so the stream is
    // judged as a whole. While utf8_resync is set the stream may still start inside a
    // character: stray continuation bytes and one byte 0xF8-0xFF make only their own frame
    // binary.
    //
    // Every frame is a whole message, and receivers reject a text message that is not valid
    // UTF-8 on its own by closing the connection. So a payload that begins or ends inside a
    // character goes out as binary, without turning the stream binary; and the byte
    // sequences that no valid text holds (0xC1 and 0xF5-0xF7 leads, surrogates after 0xED,
    // code points above U+10FFFF after 0xF4) turn it binary for good.
    int32_t pending = utf8_pending;
    uint32_t resync = utf8_resync;
    uint32_t result = (resync == 0 && pending > 0) ? 2 : 1;
    uint8_t next_min = 0x80; // range of the next continuation byte
    uint8_t next_max = 0xBF;
    auto lead = [&](int32_t continuation) {
        if (resync == 1 || pending == 0) {
            pending = continuation;
            resync = 0;
            return true;
        }
        pending = -1;
        resync = 0;
        return false;
    };
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t b = payload[i];
        bool ok = true;
        if (b <= 0x7F) {
            if (resync == 0 && pending != 0) {
                ok = false;
            } else {
                pending = 0;
                resync = 0;
            }
        } else if (b <= 0xBF) {
            if (resync == 1)
                result = 2;
            ok = b >= next_min && b <= next_max;
            next_min = 0x80;
            next_max = 0xBF;
            --pending;
            if (pending == 0)
                resync = 0;
            ok = ok && pending >= 0;
        } else if (b <= 0xC1 || (b >= 0xD8 && b <= 0xE0) || b == 0xF0 || (b >= 0xF5 && b <= 0xF7)) {
            pending = -1; // overlong, surrogate-range or out-of-range leads
            resync = 0;
            ok = false;
        } else if (b <= 0xD7) {
            ok = lead(1);
        } else if (b <= 0xEF) {
            ok = lead(2);
            if (b == 0xED)
                next_max = 0x9F; // 0xED 0xA0-0xBF would encode a surrogate
        } else if (b <= 0xF4) {
            ok = lead(3);
            if (b == 0xF4)
                next_max = 0x8F; // 0xF4 0x90 and above lies beyond U+10FFFF
        } else {
            ok = resync == 1;
            if (ok)
                result = 2;
            pending = 0;
            resync = 0;
        }
        if (!ok) {
            utf8_pending = pending;
            utf8_resync = resync;
            frame_type = 2;
            return 2;
        }
    }
    if (pending > 0 && resync == 0)
        result = 2; // ends inside a character: the rest comes with the next payload
    utf8_pending = pending;
    utf8_resync = resync;
    return result;
}
