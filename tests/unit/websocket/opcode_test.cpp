// Text or binary: the running classification of everything sent to one client, seen
// through the first header byte of each frame the encoder builds.
#include "websocket/ws.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

struct stream_case {
    const char *what;
    std::vector<std::string> payloads; // sent in this order in one session
    std::vector<uint8_t> first_bytes;  // of each frame
};

const stream_case cases[] = {
    {"ASCII", {"Hello"}, {0x81}},
    {"0xFF makes the stream binary for good",
     {"Hello",
      "a\xFF"
      "b",
      "Hello"},
     {0x81, 0x82, 0x82}},
    {"two-byte character", {"caf\xC3\xA9"}, {0x81}},
    {"overlong three-byte lead 0xE0", {"\xE0\xA0\x80", "abc"}, {0x82, 0x82}},
    {"lead 0xD8", {"a\xD8\x80"}, {0x82}},
    {"lead 0xDF", {"\xDF\xBF"}, {0x82}},
    {"lead 0xC0", {"\xC0\x80"}, {0x82}},
    {"lead 0xF0", {"\xF0\x90\x80\x80"}, {0x82}},
    {"0xF1 counts as a lead", {"\xF1\x80\x80\x80"}, {0x81}},
    {"overlong lead 0xC1", {"a\xC1\x80", "abc"}, {0x82, 0x82}},
    {"lead 0xF5 beyond Unicode", {"\xF5\x80\x80\x80", "abc"}, {0x82, 0x82}},
    {"surrogate after 0xED", {"\xED\xA0\x80", "abc"}, {0x82, 0x82}},
    {"0xED below the surrogates", {"\xED\x9F\xBF"}, {0x81}},
    {"beyond U+10FFFF after 0xF4", {"\xF4\x90\x80\x80", "abc"}, {0x82, 0x82}},
    {"U+10FFFF itself", {"\xF4\x8F\xBF\xBF"}, {0x81}},
    {"character split over two payloads: both binary, the stream stays text",
     {"x\xE2\x82",
      "\xAC"
      "y",
      "abc"},
     {0x82, 0x82, 0x81}},
    {"ASCII inside an open character",
     {"\xE2"
      "a"},
     {0x82}},
    {"lead inside an open character", {"\xE2\x82\xC3\xA9"}, {0x82}},
    {"stray continuation after a character", {"\xC3\xA9\x80"}, {0x82}},
    {"one leading continuation byte", {"\x80", "abc"}, {0x82, 0x81}},
    {"three leading continuation bytes",
     {"\x80\x80\x80"
      "a",
      "abc"},
     {0x82, 0x81}},
    {"four leading continuation bytes", {"\x80\x80\x80\x80", "abc"}, {0x82, 0x82}},
    {"0xF8 at the very start",
     {"\xF8"
      "abc",
      "abc"},
     {0x82, 0x81}},
    {"0xF8 later", {"a\xF8", "abc"}, {0x82, 0x82}},
    {"lone 0xFF", {"\xFF", "abc"}, {0x82, 0x81}},
    {"0x00 0xFF", {std::string("\x00\xFF", 2), "abc"}, {0x82, 0x81}},
    {"lone 0xFF in an open character", {"ab\xE2", "\xFF", "abc"}, {0x82, 0x82, 0x82}},
    {"0xFF 0xFF is not special", {"\xFF\xFF", "abc"}, {0x82, 0x82}},
};

TEST(WsOpcode, StreamClassification)
{
    for (const stream_case &c : cases) {
        SCOPED_TRACE(c.what);
        G_WS ws;
        ws.version = 13;
        std::vector<uint8_t> got;
        for (const std::string &p : c.payloads) {
            std::vector<uint8_t> dst(p.size() + 10);
            uint64_t len = p.size();
            const uint8_t *frame =
                ws.encode(dst.data(), dst.size(), reinterpret_cast<const uint8_t *>(p.data()), len);
            ASSERT_NE(frame, nullptr);
            got.push_back(frame[0]);
        }
        EXPECT_EQ(got, c.first_bytes);
    }
}

TEST(WsOpcode, BinaryStreamIsNotScannedAgain)
{
    G_WS ws;
    const std::string p = "\xC3";
    EXPECT_EQ(ws.opcode(reinterpret_cast<const uint8_t *>("a\xFF"), 2), 2u);
    EXPECT_EQ(ws.frame_type, 2u);
    const int32_t pending = ws.utf8_pending;
    EXPECT_EQ(ws.opcode(reinterpret_cast<const uint8_t *>(p.data()), p.size()), 2u);
    EXPECT_EQ(ws.utf8_pending, pending);
}

} // namespace
