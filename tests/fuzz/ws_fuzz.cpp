// Fuzz target for the WebSocket parsers: handshake() on arbitrary requests and decrypt()
// on arbitrary client bytes, walked the way the relay loop walks a read buffer.
//
// Input: byte 0 picks the parser and framing, bytes 1-2 give a read size; the rest is the
// request or the client's byte stream. Every buffer handed over is an exact-size heap
// block (the request and its NUL; a block and its spare byte), so AddressSanitizer flags
// any byte read or written outside it. Results beyond what was given abort.
#include "websocket/ws.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

void check(bool ok, const char *what)
{
    if (ok)
        return;
    fprintf(stderr, "ws_fuzz: %s\n", what);
    abort();
}

void fuzz_handshake(const uint8_t *data, size_t size)
{
    if (size == 0)
        return;
    auto request = std::make_unique<uint8_t[]>(size + 1);
    memcpy(request.get(), data, size);
    request[size] = 0;
    auto response = std::make_unique<char[]>(WS_HEADER_SIZE);
    G_WS ws;
    const int64_t n = ws.handshake(request.get(), static_cast<int64_t>(size), response.get());
    check(n < static_cast<int64_t>(WS_HEADER_SIZE), "response longer than its buffer");
    check(memcmp(request.get(), data, size) == 0, "request changed");
    if (n > 0)
        check(ws.version == 13 || ws.version == 8, "answered without a version");
}

// Feeds the stream in reads of at most read_size bytes. Each read makes a new exact block:
// the bytes kept from an incomplete frame, the new bytes and the spare byte.
void fuzz_decrypt(uint32_t version, size_t read_size, const uint8_t *data, size_t size)
{
    // Each read copies the bytes kept from an incomplete frame: bound the number of reads so
    // a long frame fed a byte at a time stays linear in the input.
    read_size = std::max(read_size, size / 64 + 1);
    G_WS ws;
    ws.version = version;
    std::vector<uint8_t> kept;
    size_t pos = 0;
    while (pos < size) {
        const size_t take = std::min(read_size, size - pos);
        const size_t block_size = kept.size() + take;
        auto block = std::make_unique<uint8_t[]>(block_size + 1);
        if (!kept.empty())
            memcpy(block.get(), kept.data(), kept.size());
        memcpy(block.get() + kept.size(), data + pos, take);
        pos += take;
        kept.clear();

        uint8_t *frame = block.get();
        uint64_t len = block_size;
        for (;;) {
            uint8_t *payload = nullptr;
            const int64_t n = ws.decrypt(frame, len, &payload);
            if (ws.partial) {
                check(n == static_cast<int64_t>(len), "incomplete without len");
                check(!ws.more_frames, "incomplete with more frames");
                kept.assign(frame, frame + len);
                break;
            }
            if (n < 0)
                return;
            check(payload >= frame && payload <= frame + len, "payload outside the block");
            check(static_cast<uint64_t>(n) <= len, "result beyond the block");
            check(payload + n <= frame + len, "payload runs past the block");
            if (!ws.more_frames)
                break;
            uint8_t *next = payload + n;
            check(next < frame + len, "more frames but none left");
            len -= static_cast<uint64_t>(next - frame);
            frame = next;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const uint8_t mode = data[0] % 3;
    const size_t read_size = 1 + ((size_t{data[1]} << 8 | data[2]) % 4096);
    data += 3;
    size -= 3;
    if (mode == 0)
        fuzz_handshake(data, size);
    else
        fuzz_decrypt(mode == 1 ? 13 : 8, read_size, data, size);
    return 0;
}
