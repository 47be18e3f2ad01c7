// Opening handshake: version 13 accept values and subprotocol echo, draft-76 proofs, and
// requests that must be refused without writing past a holder or reading past the request.
#include "websocket/ws_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/digest.h"

namespace
{

// Stops right before the accept value, so a test appends the value, an optional protocol line and
// the blank line in the order the server sends them.
const std::string RESPONSE_13_HEAD = "HTTP/1.1 101 Switching Protocols\r\n"
                                     "Upgrade: WebSocket\r\n"
                                     "Connection: Upgrade\r\n"
                                     "Sec-WebSocket-Accept: ";

// Belongs to the one key that request_13() sends, so it holds for every request built there
// whatever extra lines are added. Changing that key means changing this value too.
const std::string SAMPLE_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// extra is pasted in as it stands, so it has to be empty or whole header lines, each with its own
// CRLF; otherwise it would run into the version line.
std::string request_13(const std::string &extra)
{
    return "GET /chat HTTP/1.1\r\n"
           "Host: server.example.com\r\n"
           "Upgrade: websocket\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
           extra + "Sec-WebSocket-Version: 13\r\n\r\n";
}

// Runs handshake() on an exact-size heap copy of the request with the NUL the caller adds,
// so a read past the request shows under AddressSanitizer.
struct answer {
    int64_t result = 0;
    std::string response; // result bytes, when result > 0
    // Reads 13 after a version-13 upgrade, 8 after a draft-76 one, and 0 while the session has
    // accepted nothing.
    uint32_t version = 0;
    bool nul_after = false; // a NUL follows the response
};

// accepted_before: the session has already accepted a version-13 request, so a refusal can
// be seen to leave its version alone.
answer run(const std::string &request, bool accepted_before = false)
{
    // The extra byte holds the NUL and is not counted in the length given to handshake().
    auto copy = std::make_unique<uint8_t[]>(request.size() + 1);
    memcpy(copy.get(), request.data(), request.size());
    copy[request.size()] = 0;
    auto out = std::make_unique<char[]>(WS_HEADER_SIZE);
    memset(out.get(), 0, WS_HEADER_SIZE);
    ws_session ws;
    // Raises the version to 13 first. On a fresh session it is 0, and a refusal that wrongly reset
    // it to 0 could not be told from one that left it alone.
    if (accepted_before) {
        const std::string first = request_13("");
        char response[WS_HEADER_SIZE];
        EXPECT_GT(ws.handshake(reinterpret_cast<const uint8_t *>(first.c_str()),
                               static_cast<int64_t>(first.size()), response),
                  0);
    }
    answer a;
    a.result = ws.handshake(copy.get(), static_cast<int64_t>(request.size()), out.get());
    a.version = ws.version;
    // Both bounds matter: a result of zero or less has no bytes to copy, and one equal to the
    // buffer size would put out[a.result] one past the end. In either case response stays empty
    // and the comparison in the calling test fails.
    if (a.result > 0 && a.result < static_cast<int64_t>(WS_HEADER_SIZE)) {
        a.response.assign(out.get(), static_cast<size_t>(a.result));
        a.nul_after = out[a.result] == 0;
    }
    return a;
}

TEST(WsHandshake, SampleKeyGivesKnownAccept)
{
    answer a = run(request_13(""));
    // The head is 97 bytes, the accept value 28, and the two CRLFs 4, which makes 129.
    EXPECT_EQ(a.result, 129);
    EXPECT_EQ(a.response, RESPONSE_13_HEAD + SAMPLE_ACCEPT + "\r\n\r\n");
    EXPECT_TRUE(a.nul_after);
    EXPECT_EQ(a.version, 13u);
}

struct protocol_case {
    const char *what;
    std::string request;
    std::string protocol; // echoed token, empty: no protocol header
};

TEST(WsHandshake, FirstOfferedProtocolIsEchoed)
{
    // An item counts only if the whole of it is a token. Quotes, parentheses and a slash are
    // separators, so "a/b" is passed over as a unit, not cut down to "a", and the next item is
    // taken. When no item qualifies the upgrade still succeeds, just without a protocol line.
    const protocol_case cases[] = {
        {"list", request_13("Sec-WebSocket-Protocol: chat, superchat\r\n"), "chat"},
        {"list without blank", request_13("Sec-WebSocket-Protocol: chat,superchat\r\n"), "chat"},
        {"single", request_13("Sec-WebSocket-Protocol: superchat\r\n"), "superchat"},
        {"tab before value", request_13("Sec-WebSocket-Protocol:\tv2.relay\r\n"), "v2.relay"},
        {"no protocol", request_13(""), ""},
        {"lower-case header name", request_13("sec-websocket-protocol: chat\r\n"), "chat"},
        {"empty first item skipped", request_13("Sec-WebSocket-Protocol: ,evil\r\n"), "evil"},
        {"no token at all", request_13("Sec-WebSocket-Protocol: ,\"x\", (y)\r\n"), ""},
        {"separator inside an item", request_13("Sec-WebSocket-Protocol: a/b, chat\r\n"), "chat"},
    };
    for (const protocol_case &c : cases) {
        SCOPED_TRACE(c.what);
        answer a = run(c.request);
        // The request side varies in letter case and blanks, but the reply has one fixed spelling
        // and order: accept value, protocol line if there is one, blank line.
        std::string expected = RESPONSE_13_HEAD + SAMPLE_ACCEPT + "\r\n";
        if (!c.protocol.empty())
            expected += "Sec-WebSocket-Protocol: " + c.protocol + "\r\n";
        expected += "\r\n";
        EXPECT_EQ(a.response, expected);
        EXPECT_EQ(a.result, static_cast<int64_t>(expected.size()));
        EXPECT_TRUE(a.nul_after);
    }
}

// Conformance of the request: names in any case, the headers an upgrade needs, one key
// of the right form, and no control byte in any value. Each refused request gets its
// status, never a 101.
TEST(WsHandshake, RequestsAreCheckedAndRefusedWithTheirStatus)
{
    struct status_case {
        const char *what;
        std::string request;
        uint16_t status;
    };
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
    const std::string up = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    // A version that is absent or not 13 gives 426, and the other refusals in this table give 400.
    // Two keys are refused even though they are identical. The NUL row builds its zero byte as a
    // counted string, since a plain literal converted to std::string would end at it and the row
    // would test a cut-off request.
    const status_case cases[] = {
        {"names in lower case (proxies, Go)",
         "GET / HTTP/1.1\r\nhost: h\r\nupgrade: WebSocket\r\nconnection: keep-alive, Upgrade\r\n"
         "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n",
         101},
        {"Go's spelling",
         head + up +
             "Sec-Websocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-Websocket-Version: 13\r\n\r\n",
         101},
        {"no Upgrade", head + "Connection: Upgrade\r\n" + key + "Sec-WebSocket-Version: 13\r\n\r\n",
         400},
        {"Upgrade to another protocol",
         head + "Upgrade: h2c\r\nConnection: Upgrade\r\n" + key +
             "Sec-WebSocket-Version: 13\r\n\r\n",
         400},
        {"Connection without upgrade",
         head + "Upgrade: websocket\r\nConnection: close\r\n" + key +
             "Sec-WebSocket-Version: 13\r\n\r\n",
         400},
        {"no version", head + up + key + "\r\n", 426},
        {"version 8", head + up + key + "Sec-WebSocket-Version: 8\r\n\r\n", 426},
        {"no Host", "GET / HTTP/1.1\r\n" + up + key + "Sec-WebSocket-Version: 13\r\n\r\n", 400},
        {"POST", "POST / HTTP/1.1\r\nHost: h\r\n" + up + key + "Sec-WebSocket-Version: 13\r\n\r\n",
         400},
        {"HTTP/1.0",
         "GET / HTTP/1.0\r\nHost: h\r\n" + up + key + "Sec-WebSocket-Version: 13\r\n\r\n", 400},
        {"key too short", head + up + "Sec-WebSocket-Key: abc\r\nSec-WebSocket-Version: 13\r\n\r\n",
         400},
        {"two keys", head + up + key + key + "Sec-WebSocket-Version: 13\r\n\r\n", 400},
        {"bare line feed in a value",
         head + up + key + "Sec-WebSocket-Version: 13\r\nX: a\nInjected: b\r\n\r\n", 400},
        {"NUL in a value",
         head + up + key + "Sec-WebSocket-Version: 13\r\nX: a" + std::string(1, '\0') + "b\r\n\r\n",
         400},
        {"folded line", head + up + key + "Sec-WebSocket-Version: 13\r\n folded\r\n\r\n", 400},
        {"headers never end", head + up + key, 400},
    };
    for (const status_case &c : cases) {
        SCOPED_TRACE(c.what);
        auto copy = std::make_unique<uint8_t[]>(c.request.size() + 1);
        memcpy(copy.get(), c.request.data(), c.request.size());
        char out[WS_HEADER_SIZE];
        ws_session ws;
        // Takes the origin policy out of play, so the statuses below come from the other checks;
        // OriginPolicy covers that part.
        ws_policy any;
        any.any_origin = true;
        ws_answer answer;
        // This form of handshake() also writes a response when it refuses, so n is positive for a
        // 400 or 426 as well. The three-argument form used by run() returns 0 for a refusal
        // instead, which is why success is read from answer.status here.
        const int64_t n =
            ws.handshake(copy.get(), static_cast<int64_t>(c.request.size()), out, any, answer);
        EXPECT_EQ(answer.status, c.status);
        // Has to be fatal: n becomes the string length on the next line, and a negative value
        // would turn into a huge size_t.
        ASSERT_GT(n, 0);
        const std::string response(out, static_cast<size_t>(n));
        // rfind with position 0 can match only at the very start, so this is a prefix test on the
        // status line. The blank after the number keeps a longer number from matching.
        EXPECT_EQ(response.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << response;
        // A 426 has to tell the client which version would be accepted.
        if (c.status == 426) {
            EXPECT_NE(response.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
        }
        // The session is new for each row, so 0 shows that a refused request never set the
        // version.
        EXPECT_EQ(ws.version, c.status == 101 ? 13u : 0u);
    }
}

// The origin policy: browsers send Origin, other clients usually do not.
TEST(WsHandshake, OriginPolicy)
{
    struct origin_case {
        const char *what;
        const char *host;
        const char *origin; // null: no Origin header
        bool is_tls;
        std::vector<const char *> allowed;
        uint16_t status;
    };
    const origin_case cases[] = {
        {"no Origin", "127.0.0.1:81", nullptr, false, {}, 101},
        {"own page", "127.0.0.1:81", "http://127.0.0.1:81", false, {}, 101},
        {"own page, letter case", "LOCALHOST:81", "http://localhost:81", false, {}, 101},
        {"own page over TLS", "relay.example:8443", "https://relay.example:8443", true, {}, 101},
        {"own page, default port", "127.0.0.1", "http://127.0.0.1:80", false, {}, 101},
        {"own IPv6 page", "[::1]:81", "http://[::1]:81", false, {}, 101},
        {"other port", "127.0.0.1:81", "http://127.0.0.1:82", false, {}, 403},
        {"other scheme", "127.0.0.1:81", "https://127.0.0.1:81", false, {}, 403},
        {"name over plain HTTP (rebinding)",
         "evil.example:81",
         "http://evil.example:81",
         false,
         {},
         403},
        {"foreign", "127.0.0.1:81", "https://evil.example", false, {}, 403},
        {"null not listed", "127.0.0.1:81", "null", false, {}, 403},
        {"null listed", "127.0.0.1:81", "null", false, {"null"}, 101},
        {"listed", "127.0.0.1:81", "https://app.example", false, {"https://app.example"}, 101},
        {"listed, another one asked",
         "127.0.0.1:81",
         "https://evil.example",
         false,
         {"https://app.example"},
         403},
        {"star", "127.0.0.1:81", "https://evil.example", false, {"*"}, 101},
    };
    for (const origin_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string request = std::string("GET / HTTP/1.1\r\nHost: ") + c.host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n";
        // A null pointer leaves the header out, while the string "null" sends a header with that
        // word, which browsers do for opaque origins. The two have opposite results under an empty
        // list: 101 and 403.
        if (c.origin)
            request += std::string("Origin: ") + c.origin + "\r\n";
        request += "\r\n";
        char out[WS_HEADER_SIZE];
        ws_session ws;
        ws_policy policy;
        // The policy is given a pointer into the row's vector and a separate count, so the vector
        // has to stay alive and unchanged until handshake() returns. An empty vector gives a count
        // of 0.
        policy.origins = c.allowed.data();
        policy.origin_count = static_cast<uint32_t>(c.allowed.size());
        policy.is_tls = c.is_tls;
        ws_answer answer;
        ws.handshake(reinterpret_cast<const uint8_t *>(request.data()),
                     static_cast<int64_t>(request.size()), out, policy, answer);
        EXPECT_EQ(answer.status, c.status);
        // The flag must be set for the 403 rows and clear for the 101 rows, so that a caller can
        // rely on it in both directions.
        EXPECT_EQ(answer.origin_refused, c.status == 403);
        // The reason has to name the option that would admit the origin, so whoever reads the
        // refusal knows what to change.
        if (c.status == 403) {
            EXPECT_NE(std::string(answer.reason).find("--allow-origin"), std::string::npos);
        }
    }
}

TEST(WsHandshake, HashFailureRefusesInsteadOfSendingWrongAccept)
{
    // The failure is armed just before the handshake and cleared right after it, so it cannot
    // carry over into the second run below or into another test.
    digest_fail_next(1);
    answer a = run(request_13(""));
    digest_fail_next(0);
    EXPECT_EQ(a.result, 0);
    // The next handshake is answered again.
    EXPECT_EQ(run(request_13("")).result, 129);
}

// draft-76

const std::string SAMPLE_76 = "GET /demo HTTP/1.1\r\n"
                              "Host: example.com\r\n"
                              "Connection: Upgrade\r\n"
                              "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
                              "Sec-WebSocket-Protocol: sample\r\n"
                              "Upgrade: WebSocket\r\n"
                              "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                              "Origin: http://example.com\r\n"
                              "\r\n"
                              "^n:ds[4U";

// The 101 head; protocol empty: no Sec-WebSocket-Protocol line.
std::string response_76(const std::string &origin, const std::string &host,
                        const std::string &protocol = "")
{
    // Ends with the blank line. A full draft-76 answer has 16 raw proof bytes after it, which the
    // tests either append or cut off before comparing.
    return "HTTP/1.1 101 WebSocket Protocol Handshake\r\n"
           "Upgrade: WebSocket\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Origin: " +
           origin +
           "\r\n"
           "Sec-WebSocket-Location: ws://" +
           host + "/\r\n" +
           (protocol.empty() ? "" : "Sec-WebSocket-Protocol: " + protocol + "\r\n") + "\r\n";
}

// body follows the blank line and is therefore not a header; draft-76 sends eight bytes there as
// the third part of the challenge. extra goes before the blank line and needs its own CRLFs, as in
// request_13().
std::string request_76(const std::string &key1, const std::string &key2, const std::string &origin,
                       const std::string &host, const std::string &body = "abcdefgh",
                       const std::string &extra = "")
{
    return "GET / HTTP/1.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nHost: " + host +
           "\r\nSec-WebSocket-Key1: " + key1 + "\r\nSec-WebSocket-Key2: " + key2 +
           "\r\nOrigin: " + origin + "\r\n" + extra + "\r\n" + body;
}

// Takes two digits at a time, so the 32 digits of an MD5 become 16 bytes; "b7c2" gives 0xB7, 0xC2.
// A single digit left at the end is dropped.
std::string from_hex(const char *hex)
{
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return out;
}

TEST(WsHandshake76, SampleRequestGivesKnownProof)
{
    // Each key's number is its digits read together, divided by its count of spaces. Key1 gives
    // 4146546015 / 5 = 829309203 and Key2 gives 1299853100 / 5 = 259970620. The proof is the MD5
    // of both quotients, four big-endian bytes each, followed by the eight body bytes.
    answer a = run(SAMPLE_76);
    const std::string expected =
        response_76("http://example.com", "example.com", "sample") + "8jKS'y:G*Co,Wxa-";
    EXPECT_EQ(a.result, static_cast<int64_t>(expected.size()));
    EXPECT_EQ(a.response, expected);
    EXPECT_TRUE(a.nul_after);
    // A draft-76 session is recorded as version 8, although the request has no version header.
    // This is unrelated to a request that asks for version 8 by header, which gets 426.
    EXPECT_EQ(a.version, 8u);
}

// The protocol line follows the request as for version 13: the first token offered, and
// no line when nothing (or nothing usable) was offered.
TEST(WsHandshake76, FirstOfferedProtocolIsEchoed)
{
    // Hides the type of the same name above inside this test; it holds only the added header
    // lines, because request_76() builds the rest.
    struct protocol_case {
        const char *what;
        std::string extra; // header lines added to the request
        std::string protocol;
    };
    const protocol_case cases[] = {
        {"none offered", "", ""},
        {"single", "Sec-WebSocket-Protocol: chat\r\n", "chat"},
        {"list", "Sec-WebSocket-Protocol: chat, superchat\r\n", "chat"},
        {"no token at all", "Sec-WebSocket-Protocol: ,\"x\"\r\n", ""},
        {"empty value", "Sec-WebSocket-Protocol: \r\n", ""},
    };
    for (const protocol_case &c : cases) {
        SCOPED_TRACE(c.what);
        answer a = run(request_76("1 0", "1 0", "o", "h", "abcdefgh", c.extra));
        // Guards the subtraction below: with fewer than 16 bytes the unsigned size would wrap
        // round to a huge count.
        ASSERT_GT(a.response.size(), 16u);
        EXPECT_EQ(a.response.substr(0, a.response.size() - 16), response_76("o", "h", c.protocol));
        EXPECT_EQ(a.version, 8u);
    }

    // One too long for the response is refused, as for version 13, and no session starts.
    answer a = run(request_76("1 0", "1 0", "o", "h", "abcdefgh",
                              "Sec-WebSocket-Protocol: " + std::string(1900, 'p') + "\r\n"));
    // A name of 1900 bytes is a valid token, so it is refused for its length alone, and is not
    // shortened or left out of the answer.
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.version, 0u);
}

TEST(WsHandshake76, KeyNumbers)
{
    struct key_case {
        const char *what;
        std::string key1;
        const char *digest_hex; // MD5 of the quotients and "abcdefgh"; key2 is "1 0" (10)
    };
    // Key2 is 10 over one space, so it always adds 10 and only key1 moves the digest. "3 1 1" is
    // 311 over two spaces, 155 after truncation. Eleven nines exceed 32 bits and are held at
    // 4294967295; the row with 127 nines ends at the same number and so expects the same digest.
    // "x y" has a space but no digits, giving 0 / 1 = 0.
    const key_case cases[] = {
        {"quotient truncated: 311 / 2", "3 1 1", "b7c2fdd170ca478505851b103c4efde5"},
        {"number saturates at 2^32 - 1", "9 9999999999", "e162ec71f466c2e5af14ed45533b18ab"},
        {"no digits read as 0", "x y", "f4b4b484709677f744ab1f61ed934606"},
        {"127 digits still fit", "9 " + std::string(126, '9'), "e162ec71f466c2e5af14ed45533b18ab"},
    };
    for (const key_case &c : cases) {
        SCOPED_TRACE(c.what);
        answer a = run(request_76(c.key1, "1 0", "o", "h"));
        EXPECT_EQ(a.response, response_76("o", "h") + from_hex(c.digest_hex));
        EXPECT_EQ(a.version, 8u);
    }
}

TEST(WsHandshake76, BadRequestsAreRefusedAndLeaveVersion)
{
    const std::string long127(127, 'a');
    const std::string long128(128, 'a');
    struct refused_case {
        const char *what;
        std::string request;
    };
    // A key without a space has no divisor, so it must be refused before the division. The digit
    // row has 1 + 127 = 128 digits, one more than the longest key accepted in KeyNumbers. The line
    // feed row would otherwise put a header of the client's choosing into the response, since the
    // origin is echoed there.
    const refused_case cases[] = {
        {"key1 without a space", request_76("12345", "1 0", "o", "h")},
        {"key2 without a space", request_76("1 0", "12345", "o", "h")},
        {"128 digits", request_76("1 " + std::string(127, '1'), "1 0", "o", "h")},
        {"origin of 128 bytes", request_76("1 0", "1 0", long128, "h")},
        {"host of 128 bytes", request_76("1 0", "1 0", "o", long128)},
        {"no upgrade", "GET / HTTP/1.1\r\nHost: h\r\nOrigin: o\r\nSec-WebSocket-Key1: 1 0\r\n"
                       "Sec-WebSocket-Key2: 1 0\r\n\r\nabcdefgh"},
        {"origin with a bare line feed", request_76("1 0", "1 0", "o\nSet-Cookie: x=1", "h")},
        {"no origin", "GET / HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key1: 1 0\r\n"
                      "Sec-WebSocket-Key2: 1 0\r\n\r\nabcdefgh"},
        {"no host", "GET / HTTP/1.1\r\nOrigin: o\r\nSec-WebSocket-Key1: 1 0\r\n"
                    "Sec-WebSocket-Key2: 1 0\r\n\r\nabcdefgh"},
        {"no key2", "GET / HTTP/1.1\r\nOrigin: o\r\nHost: h\r\nSec-WebSocket-Key1: 1 0\r\n\r\n"},
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The session has a version-13 upgrade behind it, so the 13 expected below means that the
        // refusal touched nothing.
        answer a = run(c.request, true);
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.version, 13u);
    }
    // 127 bytes is the longest Origin and Host a holder takes.
    answer a = run(request_76("1 0", "1 0", long127, long127));
    // Only the head is compared; the 16 bytes cut off are the proof, which does not depend on
    // origin or host while a body is present.
    EXPECT_EQ(a.response.substr(0, a.response.size() - 16), response_76(long127, long127));
}

TEST(WsHandshake76, HashesTheLastEightBytesReceived)
{
    // The body did not arrive: the proof covers the last 8 bytes of the headers.
    const std::string cut = request_76("3 1 1", "1 0", "o", "h", "");
    // The headers end in "Origin: o" and two CRLFs, so the eight bytes are "n: o" and those four
    // line-end bytes. Sending them as a real body has to give the same proof.
    const std::string with_body = request_76("3 1 1", "1 0", "o", "h", cut.substr(cut.size() - 8));
    EXPECT_EQ(run(cut).response, run(with_body).response);
    // Shows that the body does change the answer; without this, the equality above would also hold
    // for a proof that ignored it.
    EXPECT_NE(run(cut).response, run(request_76("3 1 1", "1 0", "o", "h")).response);
}

TEST(WsHandshake76, HashFailureRefuses)
{
    digest_fail_next(1);
    answer a = run(SAMPLE_76);
    digest_fail_next(0);
    EXPECT_EQ(a.result, 0);
    // SampleRequestGivesKnownProof accepts this same request, so the failed digest is what refuses
    // it, and it must do so before the version is set.
    EXPECT_EQ(a.version, 0u);
}

} // namespace
