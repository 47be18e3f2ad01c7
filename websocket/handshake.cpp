// websocket/handshake.cpp - the opening handshake: version 13 (Sec-WebSocket-Key, SHA-1
// accept value) and draft-76 (two numeric keys and an 8-byte body, MD5 proof).
//
// The request is parsed whole by the HTTP parser, which refuses control bytes in header
// values, so nothing a client sends can end up as a header of the response. Header names
// match in any letter case. A request that is not acceptable gets its HTTP refusal (400,
// 403 for an origin that is not allowed, 426 for another version) written in place of
// the 101.
#include "websocket/ws_session.h"

#include "crypto/digest.h"
#include "http/request.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace
{

constexpr char KEY_SUFFIX[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr uint64_t KEY_SUFFIX_LENGTH = sizeof(KEY_SUFFIX) - 1; // hashed without the NUL

constexpr uint64_t HOLDER_SIZE = 128; // draft-76 key digits, and Origin and Host bytes
constexpr uint64_t KEY_SIZE = 24;     // a valid Sec-WebSocket-Key's characters
constexpr uint64_t ACCEPT_SIZE = 4 * ((SHA1_BYTES + 2) / 3) + 1; // Base64 of the digest, NUL
constexpr uint64_t CHALLENGE_LENGTH = 16; // draft-76: two quotients and the 8-byte body

// A draft-76 key: its digits read as one decimal number (saturated at 2^32 - 1) divided
// by the count of spaces in it. -1 when the key has no space or too many digits.
int64_t key_quotient(std::string_view key)
{
    uint64_t digits = 0;
    uint64_t number = 0;
    uint32_t spaces = 0;
    for (char ch : key) {
        const uint8_t b = static_cast<uint8_t>(ch);
        if (b == ' ') {
            ++spaces;
            continue;
        }
        if (b < '0' || b > '9')
            continue;
        if (++digits >= HOLDER_SIZE)
            return -1;
        number = number * 10 + (b - '0');
        if (number > UINT32_MAX)
            number = UINT32_MAX; // stays saturated: the next digit only makes it larger
    }
    if (spaces == 0)
        return -1;
    return static_cast<int64_t>(number / spaces);
}

void put_be32(uint8_t *out, uint32_t v)
{
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

// Writes the refusal of a request into out: status line, a plain-text reason as the body,
// and for 426 the version the relay speaks. The response length.
int64_t refuse(ws_answer &answer, uint16_t status, const char *reason, char *out)
{
    answer.status = status;
    snprintf(answer.reason, sizeof answer.reason, "%s", reason);
    const int n = snprintf(out, WS_HEADER_SIZE,
                           "HTTP/1.1 %u %s\r\n"
                           "%s"
                           "Content-Type: text/plain; charset=utf-8\r\n"
                           "Content-Length: %zu\r\n"
                           "Connection: close\r\n\r\n%s\n",
                           static_cast<unsigned>(status), http_reason(status),
                           status == 426 ? "Sec-WebSocket-Version: 13\r\n" : "",
                           strlen(answer.reason) + 1, answer.reason);
    return n > 0 && static_cast<uint64_t>(n) < WS_HEADER_SIZE ? n : 0;
}

// Host names that only ever mean this machine, and address literals: a page loaded from
// such a host cannot be another site's page that a DNS answer pointed here.
bool host_is_fixed(std::string_view host)
{
    if (!host.empty() && host.front() == '[')
        return host.find(']') != std::string_view::npos; // an IPv6 literal
    const size_t colon = host.find(':');
    const std::string_view name = host.substr(0, colon);
    if (http_same(name, "localhost"))
        return true;
    if (name.empty())
        return false;
    for (char ch : name) {
        if ((ch < '0' || ch > '9') && ch != '.')
            return false;
    }
    return true;
}

// scheme://host[:port] without the port when it is the scheme's default.
std::string_view without_default_port(std::string_view origin_or_host, std::string_view port)
{
    if (origin_or_host.size() > port.size() &&
        origin_or_host.substr(origin_or_host.size() - port.size()) == port)
        return origin_or_host.substr(0, origin_or_host.size() - port.size());
    return origin_or_host;
}

// The relay's own page: Origin is the scheme of this connection, "://" and the Host the
// request was sent to. Over plain HTTP only for address literals and localhost, since a
// name could have been pointed here by another site's DNS (rebinding); over TLS the
// certificate stops that.
bool is_own_origin(std::string_view origin, std::string_view host, bool is_tls)
{
    const std::string_view scheme = is_tls ? "https://" : "http://";
    const std::string_view port = is_tls ? ":443" : ":80";
    if (origin.size() <= scheme.size() || !http_same(origin.substr(0, scheme.size()), scheme))
        return false;
    if (!is_tls && !host_is_fixed(host))
        return false;
    return http_same(without_default_port(origin.substr(scheme.size()), port),
                     without_default_port(host, port));
}

bool origin_allowed(const ws_policy &policy, bool has_origin, std::string_view origin,
                    std::string_view host)
{
    if (!has_origin || policy.any_origin)
        return true; // no Origin: not a browser, browsers always send it
    for (uint32_t i = 0; i < policy.origin_count; ++i) {
        const char *allowed = policy.origins[i];
        if (strcmp(allowed, "*") == 0 || http_same(origin, allowed))
            return true;
    }
    return policy.own_origin && is_own_origin(origin, host, policy.is_tls);
}

// Sec-WebSocket-Key: the Base64 text of 16 bytes, 24 characters ending in "==".
bool key_is_valid(std::string_view key)
{
    if (key.size() != 24 || key.substr(22) != "==")
        return false;
    for (size_t i = 0; i < 22; ++i) {
        const char ch = key[i];
        if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
              ch == '+' || ch == '/'))
            return false;
    }
    return true;
}

// The first token of a comma-separated subprotocol list; empty when none is a token.
std::string_view first_protocol(std::string_view list)
{
    while (!list.empty()) {
        const size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (http_is_token(item))
            return item;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return {};
}

} // namespace

int64_t ws_session::handshake(const uint8_t *request, int64_t length, char *response)
{
    static const ws_policy any_origin = {nullptr, 0, false, true, true};
    // Tests and tools: every origin, as over a plain connection.
    ws_answer answer;
    const int64_t n = handshake(request, length, response, any_origin, answer);
    return answer.status == 101 ? n : 0;
}

int64_t ws_session::handshake(const uint8_t *request, int64_t length, char *response,
                              const ws_policy &policy, ws_answer &answer)
{
    answer = ws_answer{};
    if (!request || length <= 0 || !response)
        return 0;
    http_request r;
    const char *why = nullptr;
    if (http_parse(request, static_cast<uint64_t>(length), r, &why) != 0)
        return refuse(answer, 400, why, response);
    bool has_key1 = false;
    bool has_key2 = false;
    bool has_version = false;
    http_header_value(r, "Sec-WebSocket-Key1", &has_key1);
    http_header_value(r, "Sec-WebSocket-Key2", &has_key2);
    http_header_value(r, "Sec-WebSocket-Version", &has_version);
    if (has_key1 && has_key2 && !has_version)
        return handshake_76(request, length, response, r, policy, answer);

    if (r.method != "GET" || r.version != "HTTP/1.1")
        return refuse(answer, 400, "a WebSocket request is GET ... HTTP/1.1", response);
    bool has_host = false;
    const std::string_view host = http_header_value(r, "Host", &has_host);
    if (!has_host || host.empty())
        return refuse(answer, 400, "no Host header", response);
    if (!http_has_token(http_header_value(r, "Upgrade"), "websocket"))
        return refuse(answer, 400, "no Upgrade: websocket", response);
    if (!http_has_token(http_header_value(r, "Connection"), "upgrade"))
        return refuse(answer, 400, "no Connection: upgrade", response);
    if (http_header_value(r, "Sec-WebSocket-Version") != "13")
        return refuse(answer, 426, "only WebSocket version 13 is spoken", response);
    uint32_t keys = 0;
    const std::string_view key = http_header_value(r, "Sec-WebSocket-Key", nullptr, &keys);
    if (keys != 1 || !key_is_valid(key))
        return refuse(answer, 400, "Sec-WebSocket-Key is not one 16-byte Base64 value", response);
    bool has_origin = false;
    const std::string_view origin = http_header_value(r, "Origin", &has_origin);
    if (!origin_allowed(policy, has_origin, origin, host)) {
        char reason[sizeof answer.reason];
        snprintf(reason, sizeof reason, "origin %.*s is not allowed (--allow-origin)",
                 static_cast<int>(origin.size() > 200 ? 200 : origin.size()), origin.data());
        answer.origin_refused = true;
        return refuse(answer, 403, reason, response);
    }

    version = 13;
    // A response with a wrong accept value would only make the client fail later; 0 lets
    // the caller close without an answer instead.
    uint8_t keyed[KEY_SIZE + KEY_SUFFIX_LENGTH];
    memcpy(keyed, key.data(), KEY_SIZE);
    memcpy(keyed + KEY_SIZE, KEY_SUFFIX, KEY_SUFFIX_LENGTH);
    uint8_t sha1[SHA1_BYTES];
    if (sha1_digest(keyed, sizeof keyed, sha1) != 0)
        return 0;
    char accept[ACCEPT_SIZE];
    base64_encode(sha1, SHA1_BYTES, accept);

    // The relay does not interpret payloads, so the first protocol the client offers is as
    // good as another; an offer that holds no token gets no protocol header.
    const std::string_view protocol =
        first_protocol(http_header_value(r, "Sec-WebSocket-Protocol"));
    const int n = snprintf(response, WS_HEADER_SIZE,
                           "HTTP/1.1 101 Switching Protocols\r\n"
                           "Upgrade: WebSocket\r\n"
                           "Connection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: %s\r\n"
                           "%s%.*s%s\r\n",
                           accept, protocol.empty() ? "" : "Sec-WebSocket-Protocol: ",
                           static_cast<int>(protocol.size()), protocol.data(),
                           protocol.empty() ? "" : "\r\n");
    if (n <= 0 || static_cast<uint64_t>(n) >= WS_HEADER_SIZE)
        return refuse(answer, 400, "Sec-WebSocket-Protocol is too long", response);
    answer.status = 101;
    return n;
}

int64_t ws_session::handshake_76(const uint8_t *request, int64_t length, char *response,
                                 const http_request &r, const ws_policy &policy, ws_answer &answer)
{
    if (r.method != "GET")
        return refuse(answer, 400, "a WebSocket request is GET", response);
    bool has_origin = false;
    bool has_host = false;
    const std::string_view origin = http_header_value(r, "Origin", &has_origin);
    const std::string_view host = http_header_value(r, "Host", &has_host);
    if (!has_origin || !has_host || host.empty())
        return refuse(answer, 400, "no Origin or Host header", response);
    if (!http_same(http_header_value(r, "Upgrade"), "websocket") ||
        !http_has_token(http_header_value(r, "Connection"), "upgrade"))
        return refuse(answer, 400, "no Upgrade: WebSocket or Connection: Upgrade", response);
    // Origin and Host are copied into the response: the parser has refused control bytes
    // in them, so they cannot start a header of their own.
    if (origin.size() >= HOLDER_SIZE || host.size() >= HOLDER_SIZE)
        return refuse(answer, 400, "Origin or Host is too long", response);
    if (!origin_allowed(policy, has_origin, origin, host)) {
        char reason[sizeof answer.reason];
        snprintf(reason, sizeof reason, "origin %.*s is not allowed (--allow-origin)",
                 static_cast<int>(origin.size()), origin.data());
        answer.origin_refused = true;
        return refuse(answer, 403, reason, response);
    }
    const int64_t quotient1 = key_quotient(http_header_value(r, "Sec-WebSocket-Key1"));
    const int64_t quotient2 = key_quotient(http_header_value(r, "Sec-WebSocket-Key2"));
    if (quotient1 < 0 || quotient2 < 0 || static_cast<uint64_t>(length) < WS_DRAFT76_BODY)
        return refuse(answer, 400, "a draft-76 key without a space or with too many digits",
                      response);

    // The body is the last 8 bytes received, whatever they are: a body that has not
    // arrived yet gives a proof the client rejects.
    uint8_t challenge[CHALLENGE_LENGTH];
    put_be32(challenge, static_cast<uint32_t>(quotient1));
    put_be32(challenge + 4, static_cast<uint32_t>(quotient2));
    memcpy(challenge + 8, request + length - WS_DRAFT76_BODY, WS_DRAFT76_BODY);

    uint8_t proof[MD5_BYTES + 1];
    if (md5_digest(challenge, CHALLENGE_LENGTH, proof) != 0)
        return 0;
    proof[MD5_BYTES] = 0;

    // The protocol is answered as for version 13: the first one offered, none when none.
    const std::string_view protocol =
        first_protocol(http_header_value(r, "Sec-WebSocket-Protocol"));
    const int n = snprintf(
        response, WS_HEADER_SIZE,
        "HTTP/1.1 101 WebSocket Protocol Handshake\r\n"
        "Upgrade: WebSocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Origin: %.*s\r\n"
        "Sec-WebSocket-Location: %s%.*s/\r\n"
        "%s%.*s%s\r\n",
        static_cast<int>(origin.size()), origin.data(), policy.is_tls ? "wss://" : "ws://",
        static_cast<int>(host.size()), host.data(),
        protocol.empty() ? "" : "Sec-WebSocket-Protocol: ", static_cast<int>(protocol.size()),
        protocol.data(), protocol.empty() ? "" : "\r\n");
    if (n <= 0 || static_cast<uint64_t>(n) + sizeof(proof) > WS_HEADER_SIZE)
        return refuse(answer, 400, "Sec-WebSocket-Protocol is too long", response);
    version = 8;
    // The proof is raw bytes after the blank line; the NUL behind it is not sent.
    memcpy(response + n, proof, sizeof(proof));
    answer.status = 101;
    return n + MD5_BYTES;
}
