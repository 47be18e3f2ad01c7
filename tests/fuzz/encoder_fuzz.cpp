// Fuzz target for the server side of framing: ws_frame_header() and the UTF-8 checks that
// decide text or binary (utf8_valid(), utf8_check fed in pieces, utf8_open_tail()).
//
// Input: byte 0 picks where the payload is cut in two for the piece-by-piece check, bytes
// 1-8 a frame length for the header; the rest is the payload. The payload is an exact heap
// allocation, so AddressSanitizer flags any read outside it. A payload is text exactly when
// a plain reference reading finds valid UTF-8 (receivers close the connection on a text
// message that is not); the check fed in two pieces agrees with the whole; a piece cut
// before its open tail ends on a character boundary; a header parses back to its length.
#include "fuzz_check.h"
#include "websocket/ws_session.h"

#include <cstring>
#include <memory>

namespace
{

// True when the bytes are valid UTF-8 by themselves: shortest forms only, no surrogates,
// nothing above U+10FFFF, no character cut at either end.
bool valid_utf8(const uint8_t *p, uint64_t n)
{
    uint64_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        uint32_t c = 0;
        uint64_t more = 0;
        uint32_t least = 0; // smallest code point of this length
        if (b <= 0x7F) {
            ++i;
            continue;
        }
        if (b >= 0xC0 && b <= 0xDF) {
            c = b & 0x1F;
            more = 1;
            least = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            c = b & 0x0F;
            more = 2;
            least = 0x800;
        } else if (b >= 0xF0 && b <= 0xF7) {
            c = b & 0x07;
            more = 3;
            least = 0x10000;
        } else {
            return false; // a continuation byte first, or 0xF8-0xFF
        }
        if (n - i - 1 < more)
            return false;
        for (uint64_t k = 1; k <= more; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

uint64_t header_length(uint64_t n)
{
    return n <= 125 ? 2 : n <= 0xFFFF ? 4 : 10;
}

void check_header(uint8_t opcode, uint64_t n)
{
    uint8_t frame[WS_FRAME_ROOM + 1];
    memset(frame, 0xA5, sizeof frame);
    const uint64_t h = ws_frame_header(frame, opcode, n);
    fuzz_check(h == header_length(n), "header length is not the shortest form");
    fuzz_check(frame[h] == 0xA5 || h == WS_FRAME_ROOM, "written past the header");
    fuzz_check(frame[0] == (0x80 | opcode), "first header byte is not FIN and the opcode");
    if (h == 2) {
        fuzz_check(frame[1] == n, "short length code wrong");
        return;
    }
    uint64_t v = 0;
    for (uint64_t i = 2; i < h; ++i)
        v = (v << 8) | frame[i];
    fuzz_check(frame[1] == (h == 4 ? 126 : 127), "extended length code wrong");
    fuzz_check(v == n, "extended length wrong");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in{data, size};
    const uint64_t cut_pick = in.take(1);
    const uint64_t frame_length = in.take(8);

    auto payload = std::make_unique<uint8_t[]>(in.size);
    memcpy(payload.get(), in.data, in.size);
    const uint8_t *p = payload.get();
    const uint64_t n = in.size;

    const bool text = utf8_valid(p, n);
    fuzz_check(text == valid_utf8(p, n), "text/binary does not match the payload's own UTF-8");

    const uint64_t cut = n ? cut_pick % (n + 1) : 0;
    utf8_check pieces;
    pieces.feed(p, cut);
    pieces.feed(p + cut, n - cut);
    fuzz_check(pieces.valid() == text, "the check in two pieces disagrees with the whole");

    // A piece of a text message is cut before its open tail, so it ends on a boundary.
    const uint32_t open = utf8_open_tail(p, cut);
    fuzz_check(open <= 3 && open <= cut, "open tail longer than a character start");
    if (text)
        fuzz_check(valid_utf8(p, cut - open), "a text piece cut inside a character");

    check_header(text ? 1 : 2, frame_length);
    check_header(text ? 1 : 2, n);
    return 0;
}
