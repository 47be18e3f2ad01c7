// Opening handshake: version 13 accept values and subprotocol echo, draft-76 proofs, and
// requests that must be refused without writing past a holder or reading past the request.
#include "websocket/ws.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/hash.h"

namespace
{

const std::string RESPONSE_13_HEAD = "HTTP/1.1 101 Switching Protocols\r\n"
                                     "Upgrade: WebSocket\r\n"
                                     "Connection: Upgrade\r\n"
                                     "Sec-WebSocket-Accept: ";

const std::string SAMPLE_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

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
    uint32_t version = 0;
    bool nul_after = false; // a NUL follows the response
};

answer run(const std::string &request, uint32_t version_before = 0)
{
    auto copy = std::make_unique<uint8_t[]>(request.size() + 1);
    memcpy(copy.get(), request.data(), request.size());
    copy[request.size()] = 0;
    auto out = std::make_unique<char[]>(WS_HEADER_SIZE);
    memset(out.get(), 0, WS_HEADER_SIZE);
    G_WS ws;
    ws.version = version_before;
    answer a;
    a.result = ws.handshake(copy.get(), static_cast<int64_t>(request.size()), out.get());
    a.version = ws.version;
    if (a.result > 0 && a.result < static_cast<int64_t>(WS_HEADER_SIZE)) {
        a.response.assign(out.get(), static_cast<size_t>(a.result));
        a.nul_after = out[a.result] == 0;
    }
    return a;
}

TEST(WsHandshake, SampleKeyGivesKnownAccept)
{
    answer a = run(request_13(""));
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
    const protocol_case cases[] = {
        {"list", request_13("Sec-WebSocket-Protocol: chat, superchat\r\n"), "chat"},
        {"list without blank", request_13("Sec-WebSocket-Protocol: chat,superchat\r\n"), "chat"},
        {"single", request_13("Sec-WebSocket-Protocol: superchat\r\n"), "superchat"},
        {"tab before value", request_13("Sec-WebSocket-Protocol:\tv2.relay\r\n"), "v2.relay"},
        {"no protocol", request_13(""), ""},
        {"lower-case protocol name", request_13("sec-websocket-protocol: chat\r\n"), ""},
    };
    for (const protocol_case &c : cases) {
        SCOPED_TRACE(c.what);
        answer a = run(c.request);
        std::string expected = RESPONSE_13_HEAD + SAMPLE_ACCEPT + "\r\n";
        if (!c.protocol.empty())
            expected += "Sec-WebSocket-Protocol: " + c.protocol + "\r\n";
        expected += "\r\n";
        EXPECT_EQ(a.response, expected);
        EXPECT_EQ(a.result, static_cast<int64_t>(expected.size()));
        EXPECT_TRUE(a.nul_after);
    }
}

TEST(WsHandshake, ProtocolTokenTooLongIsDropped)
{
    // 129 + token + 27 must stay below 2048 for the header to be added.
    const size_t longest = 2048 - 27 - 129 - 1;
    for (size_t length : {longest, longest + 1, size_t{4000}}) {
        SCOPED_TRACE(length);
        const std::string token(length, 'p');
        answer a = run(request_13("Sec-WebSocket-Protocol: " + token + "\r\n"));
        if (length <= longest) {
            EXPECT_EQ(a.result, static_cast<int64_t>(129 + length + 26));
            EXPECT_EQ(a.response.substr(127), "Sec-WebSocket-Protocol: " + token + "\r\n\r\n");
            EXPECT_TRUE(a.nul_after);
        } else {
            EXPECT_EQ(a.result, 129);
            EXPECT_EQ(a.response, RESPONSE_13_HEAD + SAMPLE_ACCEPT + "\r\n\r\n");
        }
    }
}

TEST(WsHandshake, KeyValueEdges)
{
    struct key_case {
        const char *what;
        std::string request;
        std::string accept;
    };
    const key_case cases[] = {
        // An empty value runs on into the next line: its header name becomes the key.
        {"empty value", "GET / HTTP/1.1\r\nSec-WebSocket-Key:\r\nSec-WebSocket-Version: 13\r\n\r\n",
         "KLPF+7JC0a7mtLudYEupcVtHsao="},
        {"key at the very end",
         "GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", SAMPLE_ACCEPT},
        {"nothing after the name",
         "GET / HTTP/1.1\r\nSec-WebSocket-Key:", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},
        {"key ends at a high byte", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\xA0rest\r\n",
         SAMPLE_ACCEPT},
    };
    for (const key_case &c : cases) {
        SCOPED_TRACE(c.what);
        answer a = run(c.request);
        EXPECT_EQ(a.response, RESPONSE_13_HEAD + c.accept + "\r\n\r\n");
        EXPECT_EQ(a.version, 13u);
    }
}

TEST(WsHandshake, RequestsWithoutUsableHeadersAreRefused)
{
    struct refused_case {
        const char *what;
        std::string request;
    };
    const refused_case cases[] = {
        {"lower-case key name",
         "GET / HTTP/1.1\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
        {"no headers at all", "GET / HTTP/1.1\r\n\r\n"},
        {"name cut short", "GET / HTTP/1.1\r\nSec-WebSocket-Ke"},
        // The text ends at the first NUL even when bytes were received behind it.
        {"key behind a NUL", std::string("GET / HTTP/1.1\r\n") + '\0' +
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.what);
        answer a = run(c.request);
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.version, 0u);
    }
}

TEST(WsHandshake, HashFailureRefusesInsteadOfSendingWrongAccept)
{
    for (hash_call call : {hash_call::data, hash_call::finish}) {
        SCOPED_TRACE(static_cast<int>(call));
        platform_hash_fail(call, 0xC0000001u);
        answer a = run(request_13(""));
        platform_hash_fail_clear();
        EXPECT_EQ(a.result, 0);
    }
    // The hasher works again for the next handshake on the same state.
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

std::string response_76(const std::string &origin, const std::string &host)
{
    return "HTTP/1.1 101 WebSocket Protocol Handshake\r\n"
           "Upgrade: WebSocket\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Origin: " +
           origin +
           "\r\n"
           "Sec-WebSocket-Location: ws://" +
           host +
           "/\r\n"
           "Sec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n";
}

std::string request_76(const std::string &key1, const std::string &key2, const std::string &origin,
                       const std::string &host, const std::string &body = "abcdefgh")
{
    return "GET / HTTP/1.1\r\nHost: " + host + "\r\nSec-WebSocket-Key1: " + key1 +
           "\r\nSec-WebSocket-Key2: " + key2 + "\r\nOrigin: " + origin + "\r\n\r\n" + body;
}

std::string from_hex(const char *hex)
{
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return out;
}

TEST(WsHandshake76, SampleRequestGivesKnownProof)
{
    answer a = run(SAMPLE_76);
    const std::string expected =
        response_76("http://example.com", "example.com") + "8jKS'y:G*Co,Wxa-";
    EXPECT_EQ(a.result, static_cast<int64_t>(expected.size()));
    EXPECT_EQ(a.response, expected);
    EXPECT_TRUE(a.nul_after);
    EXPECT_EQ(a.version, 8u);
}

TEST(WsHandshake76, KeyNumbers)
{
    struct key_case {
        const char *what;
        std::string key1;
        const char *digest_hex; // MD5 of the quotients and "abcdefgh"; key2 is "1 0" (10)
    };
    const key_case cases[] = {
        {"quotient truncated: 311 / 2", "3 1 1", "b7c2fdd170ca478505851b103c4efde5"},
        {"number saturates at 2^32 - 1", "99999999999 ", "e162ec71f466c2e5af14ed45533b18ab"},
        {"no digits read as 0", "x y", "f4b4b484709677f744ab1f61ed934606"},
        {"127 digits still fit", std::string(127, '9') + " ", "e162ec71f466c2e5af14ed45533b18ab"},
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
    const refused_case cases[] = {
        {"key1 without a space", request_76("12345", "1 0", "o", "h")},
        {"key2 without a space", request_76("1 0", "12345", "o", "h")},
        {"128 digits", request_76(std::string(128, '1') + " ", "1 0", "o", "h")},
        {"origin of 128 bytes", request_76("1 0", "1 0", long128, "h")},
        {"host of 128 bytes", request_76("1 0", "1 0", "o", long128)},
        {"no origin", "GET / HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key1: 1 0\r\n"
                      "Sec-WebSocket-Key2: 1 0\r\n\r\nabcdefgh"},
        {"no host", "GET / HTTP/1.1\r\nOrigin: o\r\nSec-WebSocket-Key1: 1 0\r\n"
                    "Sec-WebSocket-Key2: 1 0\r\n\r\nabcdefgh"},
        {"no key2", "GET / HTTP/1.1\r\nOrigin: o\r\nHost: h\r\nSec-WebSocket-Key1: 1 0\r\n\r\n"},
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.what);
        answer a = run(c.request, 13);
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.version, 13u);
    }
    // 127 bytes is the longest Origin and Host a holder takes.
    answer a = run(request_76("1 0", "1 0", long127, long127));
    EXPECT_EQ(a.response.substr(0, a.response.size() - 16), response_76(long127, long127));
}

TEST(WsHandshake76, HashesTheLastEightBytesReceived)
{
    // The body did not arrive: the proof covers the last 8 bytes of the headers.
    const std::string cut = request_76("3 1 1", "1 0", "o", "h", "");
    const std::string with_body = request_76("3 1 1", "1 0", "o", "h", cut.substr(cut.size() - 8));
    EXPECT_EQ(run(cut).response, run(with_body).response);
    EXPECT_NE(run(cut).response, run(request_76("3 1 1", "1 0", "o", "h")).response);
}

TEST(WsHandshake76, HashFailureRefuses)
{
    platform_hash_fail(hash_call::finish, 0xC0000001u);
    answer a = run(SAMPLE_76);
    platform_hash_fail_clear();
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.version, 0u);
}

TEST(WsBase64, LengthsAndPadding)
{
    struct b64_case {
        std::string in;
        std::string out;
    };
    const b64_case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF\xBF", 3), "+/+/"},
    };
    for (const b64_case &c : cases) {
        SCOPED_TRACE(c.in);
        std::vector<char> out(4 * ((c.in.size() + 2) / 3) + 1, 'x');
        const int64_t n = base64_encode(reinterpret_cast<const uint8_t *>(c.in.data()),
                                        static_cast<int64_t>(c.in.size()), out.data());
        EXPECT_EQ(n, static_cast<int64_t>(c.out.size()));
        EXPECT_EQ(std::string(out.data()), c.out);
    }
    char out = 'x';
    EXPECT_EQ(base64_encode(nullptr, -1, &out), 0);
    EXPECT_EQ(out, 0);
}

} // namespace
