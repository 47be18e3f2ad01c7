// The bridge's settings and the cut of a payload into messages: which room names and seed
// lists are taken, and where a payload larger than one message is split.
#include "bridge/nats_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

struct text_case {
    const char *what;
    std::string text;
    bool usable;
};

const text_case rooms[] = {
    {"default", "lobby", true},
    {"every kind of character", "Room-7_b", true},
    {"one character", "x", true},
    {"longest", std::string(BRIDGE_ROOM_MAX, 'r'), true},
    {"empty", "", false},
    {"one too long", std::string(BRIDGE_ROOM_MAX + 1, 'r'), false},
    {"a dot would open a deeper subject", "a.b", false},
    {"wildcard star", "a*", false},
    {"wildcard gt", ">", false},
    {"space", "a b", false},
    {"non-ASCII letter", "caf\xc3\xa9", false},
};

TEST(BridgeSettings, RoomNames)
{
    for (const text_case &c : rooms) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bridge_room_valid(c.text.c_str()), c.usable);
    }
    EXPECT_FALSE(bridge_room_valid(nullptr));
}

std::string seeds(size_t count)
{
    std::string list;
    for (size_t i = 0; i < count; ++i)
        list += (i ? "," : "") + std::string("nats://127.0.0.1:") + std::to_string(4222 + i);
    return list;
}

const text_case url_lists[] = {
    {"one plain seed", "nats://127.0.0.1:4222", true},
    {"host name and tls", "tls://localhost:4443", true},
    {"two seeds", "nats://10.0.0.1:4222,tls://nats.example:4443", true},
    {"most seeds", seeds(BRIDGE_URLS_MAX), true},
    {"port 65535", "nats://h:65535", true},
    {"one seed too many", seeds(BRIDGE_URLS_MAX + 1), false},
    {"empty", "", false},
    {"no scheme", "127.0.0.1:4222", false},
    {"other scheme", "ws://127.0.0.1:4222", false},
    {"no port", "nats://127.0.0.1", false},
    {"empty port", "nats://127.0.0.1:", false},
    {"port 0", "nats://h:0", false},
    {"port too large", "nats://h:65536", false},
    {"port with letters", "nats://h:42a", false},
    {"no host", "nats://:4222", false},
    {"user in the URL", "nats://me:secret@h:4222", false},
    {"path", "nats://h:4222/x", false},
    {"empty seed between commas", "nats://h:1,,nats://h:2", false},
    {"trailing comma", "nats://h:1,", false},
    {"space after comma", "nats://h:1, nats://h:2", false},
    {"seed too long", "nats://" + std::string(BRIDGE_URL_MAX, 'h') + ":1", false},
};

TEST(BridgeSettings, SeedLists)
{
    for (const text_case &c : url_lists) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bridge_urls_valid(c.text.c_str()) == 0, c.usable);
    }
    EXPECT_EQ(bridge_urls_valid(nullptr), -1);
}

struct cut_case {
    const char *what;
    std::string data;
    uint64_t limit;
    uint64_t expected; // bytes of the first message
};

// "é" is C3 A9, "€" E2 82 AC, "😀" F0 9F 98 80.
const cut_case cuts[] = {
    {"fits whole", "abcdef", 6, 6},
    {"fits with room", "abc", 100, 3},
    {"ASCII cut at the limit", "abcdef", 4, 4},
    {"cut falls on a lead byte", "ab\xc3\xa9", 2, 2},
    {"cut inside a 2-byte character", "a\xc3\xa9z", 2, 1},
    {"cut inside a 3-byte character, 1 in", "a\xe2\x82\xacz", 2, 1},
    {"cut inside a 3-byte character, 2 in", "a\xe2\x82\xacz", 3, 1},
    {"cut after a 3-byte character", "a\xe2\x82\xacz", 4, 4},
    {"cut inside a 4-byte character, 3 in", "a\xf0\x9f\x98\x80z", 4, 1},
    {"binary: continuation bytes only, cut stays", "\x80\x80\x80\x80\x80\x80", 5, 5},
    {"character at the very start is not moved to nothing", "\xf0\x9f\x98\x80", 2, 2},
};

TEST(BridgeCut, KeepsCharactersWhole)
{
    for (const cut_case &c : cuts) {
        SCOPED_TRACE(c.what);
        const auto *bytes = reinterpret_cast<const uint8_t *>(c.data.data());
        EXPECT_EQ(bridge_cut(bytes, c.data.size(), c.limit), c.expected);
    }
}

// Cutting a long text over and over gives back every byte in order, each piece within the
// limit and each piece valid UTF-8 on its own, for every limit from 4 bytes up.
TEST(BridgeCut, PiecesOfATextAreWholeText)
{
    std::string text;
    const char *chars[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    for (int i = 0; i < 200; ++i)
        text += chars[(i * 7) % 4];
    for (uint64_t limit = 4; limit <= 40; ++limit) {
        SCOPED_TRACE(limit);
        std::string joined;
        const auto *p = reinterpret_cast<const uint8_t *>(text.data());
        uint64_t left = text.size();
        while (left > 0) {
            const uint64_t n = bridge_cut(p, left, limit);
            ASSERT_GT(n, 0u);
            ASSERT_LE(n, limit);
            // A piece starts on a lead byte (no continuation byte first) and, unless it is
            // the last, the next one does too.
            EXPECT_NE(p[0] & 0xC0, 0x80);
            if (n < left) {
                EXPECT_NE(p[n] & 0xC0, 0x80);
            }
            joined.append(reinterpret_cast<const char *>(p), n);
            p += n;
            left -= n;
        }
        EXPECT_EQ(joined, text);
    }
}

} // namespace
