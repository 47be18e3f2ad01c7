// Text or binary, message by message: a payload is text exactly when it is valid UTF-8 by
// itself; and where a text piece may be cut.
#include "websocket/ws_session.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Gives a view and no copy: the pointer is good only while the string lives unchanged, so pass a
// named string and not a temporary.
const uint8_t *bytes(const std::string &s)
{
    return reinterpret_cast<const uint8_t *>(s.data());
}

struct payload_case {
    const char *what;
    std::string payload;
    bool text; // valid UTF-8 by itself: relayed as a text frame, else as binary
};

// Some literals are split, as in "a\xFF" "b", because a hex escape takes every hex digit after it
// and would swallow the b. Payloads with a zero byte carry an explicit length, or they would end
// at it.
const payload_case cases[] = {
    {"ASCII", "Hello", true},
    {"Arabic (leads 0xD8-0xD9)", "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", true},
    {"Hebrew (lead 0xD7)", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", true},
    {"Syriac (lead 0xDC)", "\xDC\x90\xDC\x92", true},
    {"lead 0xDF", "\xDF\xBF", true},
    {"emoji (lead 0xF0)", "\xF0\x9F\x91\x8D", true},
    {"CJK (lead 0xE4)", "\xE4\xB8\xAD\xE6\x96\x87", true},
    {"lead 0xE0 with a correct second byte", "\xE0\xA4\xB9", true},
    {"two-byte character", "caf\xC3\xA9", true},
    {"0xED below the surrogates", "\xED\x9F\xBF", true},
    {"U+10FFFF itself", "\xF4\x8F\xBF\xBF", true},
    {"NUL alone", std::string("\x00", 1), true},
    {"valid text longer than 8 bytes", "abcdefghij\xC3\xA9klmnopqrstu", true},
    {"0xFF inside ASCII",
     "a\xFF"
     "b",
     false},
    {"overlong two bytes (0xC0)", "\xC0\x80", false},
    {"overlong two bytes (0xC1)", "a\xC1\x80", false},
    {"overlong three bytes (0xE0 0x80)", "\xE0\x80\xAF", false},
    {"overlong four bytes (0xF0 0x80)", "\xF0\x80\x80\xAF", false},
    {"surrogate after 0xED", "\xED\xA0\x80", false},
    {"beyond U+10FFFF after 0xF4", "\xF4\x90\x80\x80", false},
    {"lead 0xF5 beyond Unicode", "\xF5\x80\x80\x80", false},
    {"lone 0xFF", "\xFF", false},
    {"0x00 0xFF", std::string("\x00\xFF", 2), false},
    {"character cut at the end", "x\xE2\x82", false},
    {"character cut at the start",
     "\xAC"
     "y",
     false},
    {"ASCII inside an open character",
     "\xE2"
     "a",
     false},
    {"lead inside an open character", "\xE2\x82\xC3\xA9", false},
    {"stray continuation after a character", "\xC3\xA9\x80", false},
    {"leading continuation byte", "\x80", false},
    {"0xF8", "\xF8", false},
    {"ASCII runs longer than 8 bytes around a bad byte", "abcdefghijklmn\xFFopqrstuvwxyz", false},
};

TEST(WsOpcode, EachPayloadIsJudgedOnItsOwn)
{
    for (const payload_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf8_valid(bytes(c.payload), c.payload.size()), c.text);
    }
}

TEST(WsOpcode, PieceByPieceCheckAgreesWithTheWhole)
{
    // broken lacks the last byte of the four-byte character, 0x8D, so the lead 0xE4 arrives while
    // that character is still open.
    const std::string text = "a\xD9\x85\xF0\x9F\x91\x8D\xE4\xB8\xAD z";
    const std::string broken = "a\xD9\x85\xF0\x9F\x91\xE4\xB8\xAD z";
    for (const std::string &s : {text, broken}) {
        // Runs from 0 to the full size inclusive, so an empty first piece and an empty second
        // piece are both tried.
        for (size_t cut = 0; cut <= s.size(); ++cut) {
            utf8_check c;
            // The checker has to carry an open character from one feed to the next: a cut at 2
            // leaves 0xD9 in the first piece and 0x85 in the second. Each cut starts with a new
            // checker.
            c.feed(bytes(s), cut);
            c.feed(bytes(s) + cut, s.size() - cut);
            EXPECT_EQ(c.valid(), utf8_valid(bytes(s), s.size())) << "cut at " << cut;
        }
    }
    // Agreement alone would also hold if both checks gave the same wrong answer, so the expected
    // results are pinned here.
    EXPECT_TRUE(utf8_valid(bytes(text), text.size()));
    EXPECT_FALSE(utf8_valid(bytes(broken), broken.size()));
}

struct tail_case {
    const char *what;
    std::string piece;
    uint32_t open; // bytes of an unfinished character at the end
};

// A tail counts only if further bytes could still complete it. "ab\xE4\xB8" needs one more byte,
// so 2 are open. 0xED 0xA0 can only become a surrogate and 0xE0 0x80 only an overlong form, so
// they give 0, as waiting for more bytes would not help.
const tail_case tails[] = {
    {"ends on a whole character", "ab\xC3\xA9", 0},
    {"two-byte lead", "ab\xC3", 1},
    {"three-byte lead", "ab\xE4", 1},
    {"three-byte lead and one continuation", "ab\xE4\xB8", 2},
    {"four-byte lead and two continuations", "\xF0\x9F\x91", 3},
    {"four-byte character whole", "\xF0\x9F\x91\x8D", 0},
    {"only the lead", "\xF0", 1},
    {"not a correct start (surrogate)", "ab\xED\xA0", 0},
    {"not a correct start (overlong)", "ab\xE0\x80", 0},
    {"invalid lead", "ab\xFF", 0},
    {"stray continuations", "\x80\x80\x80", 0},
    {"empty", "", 0},
    {"ASCII", "abc", 0},
};

TEST(WsOpcode, OpenTailIsTheUnfinishedCharacter)
{
    for (const tail_case &c : tails) {
        SCOPED_TRACE(c.what);
        // The size is passed separately, so the empty piece is a real case with length 0 and must
        // give 0.
        EXPECT_EQ(utf8_open_tail(bytes(c.piece), c.piece.size()), c.open);
    }
}

} // namespace
