// websocket/encoder.cpp - server frame headers, close frames, and the UTF-8 checks that
// decide text or binary.
//
// Server frames are never masked. The relay frames each message on its own, so a receiver
// judges it alone: it is text exactly when its payload is valid UTF-8 by itself. Draft-76
// frames are text only and end at the first 0xFF, which valid UTF-8 never holds.
#include "websocket/ws_session.h"

#include <cstdint>
#include <cstring>

namespace
{

constexpr uint8_t FIN = 0x80;

} // namespace

uint64_t ws_frame_header(uint8_t *out, uint8_t opcode, uint64_t len)
{
    out[0] = static_cast<uint8_t>(FIN | opcode);
    if (len <= 125) {
        out[1] = static_cast<uint8_t>(len);
        return 2;
    }
    if (len <= 0xFFFF) {
        out[1] = 126;
        out[2] = static_cast<uint8_t>(len >> 8);
        out[3] = static_cast<uint8_t>(len);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i)
        out[2 + i] = static_cast<uint8_t>(len >> (56 - 8 * i));
    return 10;
}

uint64_t ws_close_frame(uint8_t *out, uint16_t status)
{
    out[0] = 0x88;
    out[1] = 2;
    out[2] = static_cast<uint8_t>(status >> 8);
    out[3] = static_cast<uint8_t>(status);
    return 4;
}

void utf8_check::feed(const uint8_t *p, uint64_t n)
{
    uint64_t i = 0;
    while (i < n && !bad) {
        if (need == 0) {
            // Runs of ASCII, 8 bytes a step.
            while (i + 8 <= n) {
                uint64_t w;
                memcpy(&w, p + i, 8);
                if (w & 0x8080808080808080ull)
                    break;
                i += 8;
            }
            if (i >= n)
                break;
        }
        const uint8_t b = p[i++];
        if (need > 0) {
            if (b < lo || b > hi) {
                bad = 1;
                break;
            }
            lo = 0x80;
            hi = 0xBF;
            --need;
            continue;
        }
        if (b < 0x80)
            continue;
        if (b < 0xC2 || b >= 0xF5) {
            // A continuation byte without a lead, an overlong 2-byte form, or no lead byte
            // of any character.
            bad = 1;
        } else if (b < 0xE0) {
            need = 1;
        } else if (b < 0xF0) {
            need = 2;
            if (b == 0xE0)
                lo = 0xA0; // below: an overlong 3-byte form
            if (b == 0xED)
                hi = 0x9F; // above: a surrogate
        } else {
            need = 3;
            if (b == 0xF0)
                lo = 0x90; // below: an overlong 4-byte form
            if (b == 0xF4)
                hi = 0x8F; // above: beyond U+10FFFF
        }
    }
}

bool utf8_valid(const uint8_t *p, uint64_t n)
{
    utf8_check c;
    c.feed(p, n);
    return c.valid();
}

uint32_t utf8_open_tail(const uint8_t *p, uint64_t n)
{
    // The lead byte of the last character lies within the last 3 bytes, or the last
    // character is complete (or no character at all).
    const uint64_t first = n > 3 ? n - 3 : 0;
    for (uint64_t j = n; j-- > first;) {
        const uint8_t b = p[j];
        if (b >= 0x80 && b <= 0xBF)
            continue; // a continuation byte: the lead lies further back
        const uint64_t have = n - j;
        const uint64_t size = b >= 0xC2 && b < 0xE0   ? 2
                              : b >= 0xE0 && b < 0xF0 ? 3
                              : b >= 0xF0 && b < 0xF5 ? 4
                                                      : 1;
        if (size <= have)
            return 0;
        utf8_check c;
        c.feed(p + j, have);
        return c.bad ? 0 : static_cast<uint32_t>(have);
    }
    return 0;
}
