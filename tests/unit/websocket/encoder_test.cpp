// Frame encoder: headers built in place in front of the payload, frame start offsets,
// capacity limits and refusals.
#include "websocket/ws_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;
constexpr uint8_t FILL = 0xCC; // what the write buffer held before

struct header_case {
    uint64_t length;
    bytes header;          // as expected before an ASCII payload
    ptrdiff_t frame_start; // offset from dst
};

TEST(WsEncoder, HeaderSizesAndFrameStart)
{
    const header_case cases[] = {
        {1, {0x81, 1}, 8},
        {125, {0x81, 125}, 8},
        {126, {0x81, 126, 0x00, 126}, 6},
        {65535, {0x81, 126, 0xFF, 0xFF}, 6},
        {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}, 0},
        {70000, {0x81, 127, 0, 0, 0, 0, 0, 1, 0x11, 0x70}, 0},
    };
    for (const header_case &c : cases) {
        SCOPED_TRACE(c.length);
        const std::string payload(c.length, 'a');
        bytes dst(c.length + 10, FILL);
        G_WS ws;
        ws.version = 13;
        uint64_t len = c.length;
        uint8_t *frame = ws.encode(dst.data(), dst.size(),
                                   reinterpret_cast<const uint8_t *>(payload.data()), len);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame - dst.data(), c.frame_start);
        EXPECT_EQ(len, c.length + c.header.size());
        EXPECT_EQ(bytes(frame, frame + c.header.size()), c.header);
        EXPECT_EQ(memcmp(dst.data() + 10, payload.data(), c.length), 0);
        for (ptrdiff_t i = 0; i < c.frame_start; ++i)
            EXPECT_EQ(dst[i], FILL) << "byte " << i << " in front of the frame";
    }
}

TEST(WsEncoder, CapacityLimits)
{
    struct capacity_case {
        const char *what;
        uint32_t version;
        uint64_t capacity;
        uint64_t length;
        bool framed;
    };
    const capacity_case cases[] = {
        {"rfc fills the buffer", 13, 100, 90, true},
        {"rfc one byte over", 13, 100, 91, false},
        {"rfc buffer smaller than the header room", 13, 9, 1, false},
        {"draft-76 fills the buffer", 8, 100, 98, true},
        {"draft-76 one byte over", 8, 100, 99, false},
        {"draft-76 two-byte buffer", 8, 2, 1, false},
    };
    for (const capacity_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string payload(c.length, 'z');
        bytes dst(c.capacity, FILL);
        G_WS ws;
        ws.version = c.version;
        uint64_t len = c.length;
        uint8_t *frame = ws.encode(dst.data(), c.capacity,
                                   reinterpret_cast<const uint8_t *>(payload.data()), len);
        EXPECT_EQ(frame != nullptr, c.framed);
        if (!c.framed) {
            EXPECT_EQ(len, c.length);
            EXPECT_EQ(dst, bytes(c.capacity, FILL)) << "nothing written";
        }
    }
}

TEST(WsEncoder, Draft76Framing)
{
    bytes dst(16, FILL);
    G_WS ws;
    ws.version = 8;
    uint64_t len = 3;
    uint8_t *frame =
        ws.encode(dst.data(), dst.size(), reinterpret_cast<const uint8_t *>("abc"), len);
    ASSERT_EQ(frame, dst.data());
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(bytes(frame, frame + 5), (bytes{0x00, 'a', 'b', 'c', 0xFF}));
    EXPECT_EQ(dst[5], FILL);
}

TEST(WsEncoder, PayloadAlreadyInPlaceIsFramedWhereItLies)
{
    struct placed_case {
        ptrdiff_t at;         // payload offset from dst
        ptrdiff_t payload_at; // where it ends up
    };
    const placed_case cases[] = {{9, 10}, {10, 10}, {13, 13}, {16, 16}, {17, 10}};
    for (const placed_case &c : cases) {
        SCOPED_TRACE(c.at);
        bytes dst(64, FILL);
        memcpy(dst.data() + c.at, "hello", 5);
        G_WS ws;
        ws.version = 13;
        uint64_t len = 5;
        uint8_t *frame = ws.encode(dst.data(), dst.size(), dst.data() + c.at, len);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame - dst.data(), c.payload_at - 2);
        EXPECT_EQ(len, 7u);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(frame) + 2, 5), "hello");
    }
    // A placed payload with a 64-bit length header starts its frame 10 bytes before it.
    bytes big(16 + 65536, 'q');
    G_WS ws;
    ws.version = 13;
    uint64_t len = 65536;
    EXPECT_EQ(ws.encode(big.data(), big.size(), big.data() + 16, len), big.data() + 6);
}

TEST(WsEncoder, RefusesWithoutChangingLength)
{
    bytes dst(64, FILL);
    const uint8_t payload[] = {'x'};
    struct refuse_case {
        const char *what;
        uint8_t *dst;
        const uint8_t *payload;
        uint64_t len;
        uint32_t version;
    };
    const refuse_case cases[] = {
        {"empty payload", dst.data(), payload, 0, 13},
        {"closed session", dst.data(), payload, 1, 0},
        {"no buffer", nullptr, payload, 1, 13},
        {"no payload", dst.data(), nullptr, 1, 13},
    };
    for (const refuse_case &c : cases) {
        SCOPED_TRACE(c.what);
        G_WS ws;
        ws.version = c.version;
        uint64_t len = c.len;
        EXPECT_EQ(ws.encode(c.dst, dst.size(), c.payload, len), nullptr);
        EXPECT_EQ(len, c.len);
    }
    EXPECT_EQ(dst, bytes(64, FILL));
}

} // namespace
