// Fuzz target for encode() and opcode(): a session of payloads framed for one client.
//
// Input: byte 0 picks the session's version (0, draft-76 or RFC 6455), bytes 1-3 the write
// buffer's capacity; then payload records until the input ends: a flags byte (where the
// payload lies: its own block, inside the write buffer, or null; or a null buffer), an
// offset byte, a 3-byte length and up to that many content bytes, repeated to the length.
// The buffer is an exact heap allocation of capacity bytes, so AddressSanitizer flags any
// access outside it. Each frame is parsed back: its place, its header, its payload, the
// buffer bytes around it. A text frame must hold valid UTF-8 on its own (receivers close
// the connection on a text message that is not), a binary stream stays binary, and a
// refused payload leaves the buffer, len and the classification as they were.
#include "fuzz_check.h"
#include "websocket/ws_session.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

constexpr uint64_t MAX_CAPACITY = 70000; // past the 65536-byte payloads of 10-byte headers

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

uint32_t pick_version(uint8_t b)
{
    switch (b & 3) {
    case 0:
        return 0;
    case 1:
        return 1 + (b >> 2) % 12; // draft-76 framing
    default:
        return 13 + (b >> 2); // RFC 6455 framing
    }
}

uint64_t header_length(uint64_t n)
{
    return n <= 125 ? 2 : n <= 0xFFFF ? 4 : 10;
}

void check_header(const uint8_t *frame, uint64_t n, uint32_t op)
{
    fuzz_check(frame[0] == (0x80 | op), "first header byte is not FIN and the opcode");
    const uint64_t h = header_length(n);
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

struct session {
    G_WS ws;
    uint64_t capacity = 0;

    void encode_one(uint8_t flags, uint8_t offset, uint64_t length, const uint8_t *content,
                    uint64_t content_size)
    {
        auto buffer = std::make_unique<uint8_t[]>(capacity);
        memset(buffer.get(), 0xA5, capacity);
        uint8_t *dst = buffer.get();
        std::vector<uint8_t> bytes(length);
        for (uint64_t i = 0; i < length; ++i)
            bytes[i] = content_size ? content[i % content_size] : flags;

        // Where the payload lies: its own exact block, inside dst (the framing may find it
        // already in place), or nowhere.
        std::unique_ptr<uint8_t[]> own;
        const uint8_t *payload = nullptr;
        uint64_t inside = UINT64_MAX;
        switch (flags & 3) {
        case 0:
            own = std::make_unique<uint8_t[]>(length);
            std::copy(bytes.begin(), bytes.end(), own.get());
            payload = own.get();
            break;
        case 1:
            inside = std::min<uint64_t>(offset % 32, capacity);
            length = std::min(length, capacity - inside);
            bytes.resize(length);
            std::copy(bytes.begin(), bytes.end(), dst + inside);
            payload = dst + inside;
            break;
        case 2:
            break;
        default:
            own = std::make_unique<uint8_t[]>(length);
            std::copy(bytes.begin(), bytes.end(), own.get());
            payload = own.get();
            dst = nullptr;
            break;
        }
        const std::vector<uint8_t> before(buffer.get(), buffer.get() + capacity);

        const uint32_t version = ws.version;
        const bool draft76 = version < 13;
        const bool placed = inside >= 10 && inside <= 16;
        const uint64_t at = placed ? inside : draft76 ? 1 : 10;
        const uint64_t tail = draft76 ? 1 : 0;
        const bool fits = at + length + tail <= capacity;
        const bool refuse = !dst || !payload || length == 0 || version == 0 || !fits ||
                            (draft76 && !valid_utf8(bytes.data(), length));

        uint64_t len = length;
        uint8_t *frame = ws.encode(dst, capacity, payload, len);
        if (refuse) {
            fuzz_check(frame == nullptr, "encode framed what it must refuse");
            fuzz_check(len == length, "a refused payload changed len");
            fuzz_check(std::equal(before.begin(), before.end(), buffer.get()),
                       "a refused payload wrote into the buffer");
            return;
        }
        fuzz_check(frame != nullptr, "encode refused a payload that fits");

        uint64_t start = 0;
        uint64_t frame_length = 0;
        if (draft76) {
            start = at - 1;
            frame_length = length + 2;
            fuzz_check(dst[start] == 0x00 && dst[start + length + 1] == 0xFF,
                       "draft-76 frame without 0x00 and 0xFF");
        } else {
            start = at - header_length(length);
            frame_length = length + header_length(length);
            fuzz_check(at >= header_length(length), "no room for the header");
            const uint32_t op = dst[start] & 0x0F;
            fuzz_check(op == 1 || op == 2, "opcode neither text nor binary");
            // Text exactly when the payload is valid UTF-8 on its own.
            fuzz_check((op == 1) == valid_utf8(bytes.data(), length),
                       "text/binary does not match the payload's own UTF-8");
            check_header(dst + start, length, op);
        }
        fuzz_check(frame == dst + start, "frame not where the payload's place puts it");
        fuzz_check(len == frame_length, "frame length wrong");
        fuzz_check(start + frame_length <= capacity, "frame beyond the buffer");
        fuzz_check(memcmp(dst + at, bytes.data(), length) == 0, "payload changed in the frame");
        const uint64_t end = start + frame_length;
        fuzz_check(std::equal(before.begin(), before.begin() + start, dst) &&
                       std::equal(before.begin() + end, before.end(), dst + end),
                   "a buffer byte outside the frame changed");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in{data, size};
    session s;
    s.ws.version = pick_version(static_cast<uint8_t>(in.take(1)));
    s.capacity = in.take(3) % (MAX_CAPACITY + 1);
    // A session's worth of payloads; a few of 64 KiB are enough to reach every header.
    for (int records = 0; in.size > 0 && records < 16; ++records) {
        const uint8_t flags = static_cast<uint8_t>(in.take(1));
        const uint8_t offset = static_cast<uint8_t>(in.take(1));
        const uint64_t length = in.take(3) % (MAX_CAPACITY + 1);
        const uint64_t content_size = std::min<uint64_t>(length, in.size);
        s.encode_one(flags, offset, length, in.data, content_size);
        in.data += content_size;
        in.size -= content_size;
    }
    return 0;
}
