// UTF-16 file names converted for the TLS library: the conversion vectors, and the
// output limit of 65535 bytes of text plus the terminator.
#include "tls/tls.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

constexpr size_t OUT = 65536; // the size of every destination buffer

struct utf16_case {
    const char *what;
    std::u16string src;
    std::vector<uint8_t> bytes; // what dst holds up to and including the terminator
    uint64_t result;
};

const utf16_case cases[] = {
    {"ASCII", u"abc", {0x61, 0x62, 0x63, 0x00}, 3},
    {"two-byte sequence", u"\u00e9", {0xC3, 0xA9, 0x00}, 2},
    {"three-byte sequence", u"\u20ac", {0xE2, 0x82, 0xAC, 0x00}, 3},
    {"surrogate pair", {0xD83D, 0xDE00}, {0xF0, 0x9F, 0x98, 0x80, 0x00}, 4},
    {"lone low surrogate is dropped", {0xDC00, 0x0061}, {0x61, 0x00}, 1},
    {"lone high surrogate becomes its own code point",
     {0xD83D, 0x0061},
     {0xF0, 0x9F, 0x90, 0x80, 0x61, 0x00},
     5},
    {"high surrogate before the end is dropped", {0xD83D}, {0x00}, 0},
    {"empty", u"", {0x00}, 0},
};

TEST(Utf16ToUtf8, ConvertsEachForm)
{
    std::vector<char> dst(OUT, 'x');
    for (const utf16_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::fill(dst.begin(), dst.end(), 'x');
        EXPECT_EQ(utf16_to_utf8(dst.data(), c.src.c_str()), c.result);
        EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + c.bytes.size()), c.bytes);
    }
}

TEST(Utf16ToUtf8, NullArgumentsFailWithoutWriting)
{
    std::vector<char> dst(OUT, 'x');
    EXPECT_EQ(utf16_to_utf8(nullptr, u"abc"), 0u);
    EXPECT_EQ(utf16_to_utf8(dst.data(), nullptr), 0u);
    EXPECT_EQ(dst[0], 'x');
}

// prefix ASCII units, then tail; the text, the result and where the terminator went.
struct limit_case {
    const char *what;
    size_t prefix;
    std::u16string tail;
    uint64_t result;
    size_t zero_at; // index of the terminating 0 byte in dst
};

const limit_case limits[] = {
    {"65535 bytes fit with the terminator", 65535, u"", 65535, 65535},
    {"a 65536th byte fills dst: lost to the terminator", 65536, u"", 0, 65535},
    {"two-byte sequence that would end on the last byte", 65534, u"\u00e9", 0, 65535},
    {"two-byte sequence past the end is not started", 65535, u"\u00e9", 0, 65535},
    {"three-byte sequence that fits exactly", 65532, u"\u20ac", 65535, 65535},
    {"three-byte sequence past the end", 65534, u"\u20ac", 0, 65534},
    {"four-byte sequence past the end", 65533, {0xD83D, 0xDE00}, 0, 65533},
};

TEST(Utf16ToUtf8, OutputLimit)
{
    std::vector<char> dst(OUT);
    for (const limit_case &c : limits) {
        SCOPED_TRACE(c.what);
        std::u16string src(c.prefix, u'a');
        src += c.tail;
        std::fill(dst.begin(), dst.end(), 'x');
        EXPECT_EQ(utf16_to_utf8(dst.data(), src.c_str()), c.result);
        EXPECT_EQ(dst[c.zero_at], 0);
        EXPECT_EQ(std::memchr(dst.data(), 0, c.zero_at), nullptr); // no earlier terminator
    }
}

} // namespace
