// Server frame headers: the three length forms at their edges, the opcode in the first
// byte, and the close frame.
#include "websocket/ws_session.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

struct header_case {
    uint8_t opcode;
    uint64_t length;
    bytes header;
};

// The rows stand on both sides of each switch: 125 is the last length held in the second byte
// itself, 126 to 65535 put 126 there and two big-endian bytes after it, and from 65536 on it is
// 127 and eight bytes. 70000 is 0x11170, hence the closing 1, 0x11, 0x70.
const header_case headers[] = {
    {1, 0, {0x81, 0}},
    {1, 1, {0x81, 1}},
    {2, 125, {0x82, 125}},
    {1, 126, {0x81, 126, 0x00, 126}},
    {2, 65535, {0x82, 126, 0xFF, 0xFF}},
    {1, 65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
    {1, 70000, {0x81, 127, 0, 0, 0, 0, 0, 1, 0x11, 0x70}},
    {2, 0x0102030405060708ull, {0x82, 127, 1, 2, 3, 4, 5, 6, 7, 8}},
};

TEST(WsEncoder, HeaderLengthForms)
{
    for (const header_case &c : headers) {
        SCOPED_TRACE(c.length);
        bytes out(WS_FRAME_ROOM + 1, 0xCC);
        const uint64_t n = ws_frame_header(out.data(), c.opcode, c.length);
        // A wrong size must end the test here, because n bounds the copy and the index below.
        ASSERT_EQ(n, c.header.size());
        EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<ptrdiff_t>(n)), c.header);
        EXPECT_EQ(out[n], 0xCC) << "written past the header";
    }
}

TEST(WsEncoder, CloseFrameCarriesItsStatus)
{
    // The status goes out high byte first, so 1000 becomes 0x03, 0xE8; the 2 before it is the
    // payload length.
    const std::pair<uint16_t, bytes> cases[] = {
        {WS_CLOSE_NORMAL, {0x88, 2, 0x03, 0xE8}},
        {WS_CLOSE_GOING_AWAY, {0x88, 2, 0x03, 0xE9}},
        {WS_CLOSE_PROTOCOL_ERROR, {0x88, 2, 0x03, 0xEA}},
        {WS_CLOSE_INVALID_DATA, {0x88, 2, 0x03, 0xEF}},
    };
    for (const auto &[status, wire] : cases) {
        SCOPED_TRACE(status);
        bytes out(8, 0xCC);
        ASSERT_EQ(ws_close_frame(out.data(), status), wire.size());
        EXPECT_EQ(bytes(out.begin(), out.begin() + 4), wire);
        EXPECT_EQ(out[4], 0xCC);
    }
}

} // namespace
