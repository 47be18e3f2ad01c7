// websocket/handshake.cpp - the opening handshake: version 13 (Sec-WebSocket-Key, SHA-1
// accept value) and draft-76 (two numeric keys and an 8-byte body, MD5 proof).
//
// The request is parsed in place. Only the few headers needed are looked at, by an exact,
// case-sensitive search; the request line and the other headers are not checked. Every
// scan is bounded by the received bytes: a client may put a NUL anywhere, and the text
// ends at the first one or at the length received, whichever comes first.
#include "websocket/ws.h"

#include <cstdio>
#include <cstring>

namespace
{

constexpr char KEY_SUFFIX[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr uint64_t KEY_SUFFIX_LENGTH = sizeof(KEY_SUFFIX) - 1; // hashed without the NUL

constexpr char RESPONSE_13[] = "HTTP/1.1 101 Switching Protocols\r\n"
                               "Upgrade: WebSocket\r\n"
                               "Connection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: %s\r\n\r\n";

constexpr char RESPONSE_76[] = "HTTP/1.1 101 WebSocket Protocol Handshake\r\n"
                               "Upgrade: WebSocket\r\n"
                               "Connection: Upgrade\r\n"
                               "Sec-WebSocket-Origin: %s\r\n"
                               "Sec-WebSocket-Location: ws://%s/\r\n"
                               "Sec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n";

constexpr char PROTOCOL_HEADER[] = "Sec-WebSocket-Protocol: ";
constexpr int64_t PROTOCOL_HEADER_LENGTH = sizeof(PROTOCOL_HEADER) - 1; // 24

constexpr uint64_t HOLDER_SIZE = 128;     // draft-76 Origin, Host and digit holders, NUL included
constexpr uint64_t ACCEPT_SIZE = 512;     // the version 13 accept text holder
constexpr uint32_t SHA1_LENGTH = 20;      // digest bytes
constexpr uint32_t MD5_LENGTH = 16;       // digest bytes
constexpr uint64_t CHALLENGE_LENGTH = 16; // draft-76: two quotients and the 8-byte body
constexpr uint64_t BODY_LENGTH = 8;       // draft-76 request body

// Bytes of the request that count as text: up to the first NUL or the length received.
int64_t text_length(const uint8_t *request, int64_t length)
{
    const void *nul = memchr(request, 0, static_cast<size_t>(length));
    if (!nul)
        return length;
    return static_cast<const uint8_t *>(nul) - request;
}

// A byte that reads as at most 0x20 when signed: controls, the space and every byte from
// 0x80 on. Such bytes end a key or a token and are skipped before a value.
bool is_blank(uint8_t b)
{
    return static_cast<int8_t>(b) <= 0x20;
}

// Index of the first byte of the value of header name (given with its colon): the first
// non-blank byte after the colon, line ends skipped, so an empty value runs on into the
// next line. The first occurrence of the name anywhere counts. -1 when the name is absent;
// end when only blanks follow.
int64_t find_value(const uint8_t *text, int64_t end, const char *name)
{
    const int64_t name_length = static_cast<int64_t>(strlen(name));
    for (int64_t i = 0; i + name_length <= end; ++i) {
        if (memcmp(text + i, name, static_cast<size_t>(name_length)) != 0)
            continue;
        int64_t v = i + name_length;
        while (v < end && is_blank(text[v]))
            ++v;
        return v;
    }
    return -1;
}

// Index of the first '\r' at or after from, or end.
int64_t line_end(const uint8_t *text, int64_t from, int64_t end)
{
    while (from < end && text[from] != '\r')
        ++from;
    return from;
}

// The value from start to the line end copied into a HOLDER_SIZE holder with its NUL;
// -1 when it does not fit.
int copy_line(char *holder, const uint8_t *text, int64_t start, int64_t end)
{
    const int64_t stop = line_end(text, start, end);
    if (static_cast<uint64_t>(stop - start) >= HOLDER_SIZE)
        return -1;
    memcpy(holder, text + start, static_cast<size_t>(stop - start));
    holder[stop - start] = 0;
    return 0;
}

// A draft-76 key: its digits read as one decimal number (saturated at 2^32 - 1) divided
// by the count of spaces in it. -1 when the key has no space or too many digits.
int64_t key_quotient(const uint8_t *text, int64_t start, int64_t end)
{
    const int64_t stop = line_end(text, start, end);
    uint64_t digits = 0;
    uint64_t number = 0;
    uint32_t spaces = 0;
    for (int64_t i = start; i < stop; ++i) {
        const uint8_t b = text[i];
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

// One digest of length bytes over the given pieces into crypt.txt_hashes[0]; 0 when it
// is there, -1 otherwise (a failing call is reported by the hasher). The hasher is
// released either way: nothing is kept between connections.
int digest(G_CRYPT &crypt, uint32_t alg, uint32_t length, const uint8_t *a, uint64_t a_length,
           const uint8_t *b, uint64_t b_length)
{
    int result = -1;
    if (crypt.init(alg) == 0 && crypt.ready && crypt.update(0, a, a_length) == 0 &&
        (b_length == 0 || crypt.update(0, b, b_length) == 0) && crypt.finish() == 0 &&
        crypt.txt_hashes && crypt.txt_length == length)
        result = 0;
    return result;
}

} // namespace

int64_t base64_encode(const uint8_t *in, int64_t length, char *out)
{
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int64_t o = 0;
    int64_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = alphabet[(v >> 6) & 63];
        out[o++] = alphabet[v & 63];
    }
    if (length > i) {
        const bool two = length - i == 2;
        const uint32_t v = (uint32_t{in[i]} << 16) | (two ? uint32_t{in[i + 1]} << 8 : 0);
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = two ? alphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    out[o] = 0;
    return o;
}

int64_t G_WS::handshake(const uint8_t *request, int64_t length, char *c_header_server)
{
    if (!request || length <= 0 || !c_header_server)
        return 0;
    const int64_t end = text_length(request, length);
    const int64_t key = find_value(request, end, "Sec-WebSocket-Key:");
    if (key < 0)
        return handshake_76(request, length, c_header_server);

    int64_t key_end = key;
    while (key_end < end && !is_blank(request[key_end]))
        ++key_end;

    version = 13;

    // A response with a wrong accept value would only make the client fail later; 0 lets
    // the caller report the handshake as unsupported instead.
    if (digest(crypt, G_CRYPT_SHA1, SHA1_LENGTH, request + key, uint64_t(key_end - key),
               reinterpret_cast<const uint8_t *>(KEY_SUFFIX), KEY_SUFFIX_LENGTH) != 0) {
        crypt.release();
        return 0;
    }
    char accept[ACCEPT_SIZE];
    base64_encode(crypt.txt_hashes[0], crypt.txt_length, accept);
    crypt.release();

    const int n = snprintf(c_header_server, WS_HEADER_SIZE, RESPONSE_13, accept);
    if (n <= 0 || static_cast<uint64_t>(n) >= WS_HEADER_SIZE)
        return -1;

    // Only the first subprotocol offered is echoed: the relay does not interpret payloads,
    // so any protocol the client names is as good as another.
    const int64_t protocol = find_value(request, end, "Sec-WebSocket-Protocol:");
    if (protocol < 0)
        return n;
    int64_t token_end = protocol < end ? protocol + 1 : protocol;
    while (token_end < end && !is_blank(request[token_end]) && request[token_end] != ',')
        ++token_end;
    const int64_t token_length = token_end - protocol;
    if (n + token_length + 27 >= static_cast<int64_t>(WS_HEADER_SIZE))
        return n; // no room: answer without the protocol header

    // Replace the blank line that ends the response by the protocol header and a new one.
    char *p = c_header_server + n - 2;
    memcpy(p, PROTOCOL_HEADER, PROTOCOL_HEADER_LENGTH);
    p += PROTOCOL_HEADER_LENGTH;
    memcpy(p, request + protocol, static_cast<size_t>(token_length));
    p += token_length;
    memcpy(p, "\r\n\r\n", 5);
    return n + token_length + 26;
}

int64_t G_WS::handshake_76(const uint8_t *request, int64_t length, char *c_header_server)
{
    if (!request || length <= 0 || !c_header_server)
        return 0;
    const int64_t end = text_length(request, length);
    const int64_t key1 = find_value(request, end, "Sec-WebSocket-Key1:");
    const int64_t key2 = find_value(request, end, "Sec-WebSocket-Key2:");
    const int64_t origin = find_value(request, end, "Origin:");
    const int64_t host = find_value(request, end, "Host:");
    if (key1 < 0 || key2 < 0 || origin < 0 || host < 0)
        return 0;

    char origin_text[HOLDER_SIZE];
    char host_text[HOLDER_SIZE];
    if (copy_line(origin_text, request, origin, end) != 0 ||
        copy_line(host_text, request, host, end) != 0)
        return 0;

    const int64_t quotient1 = key_quotient(request, key1, end);
    const int64_t quotient2 = key_quotient(request, key2, end);
    if (quotient1 < 0 || quotient2 < 0 || static_cast<uint64_t>(length) < BODY_LENGTH)
        return 0;

    // The body is the last 8 bytes received, whatever they are: a body that has not
    // arrived yet gives a proof the client rejects.
    uint8_t challenge[CHALLENGE_LENGTH];
    put_be32(challenge, static_cast<uint32_t>(quotient1));
    put_be32(challenge + 4, static_cast<uint32_t>(quotient2));
    memcpy(challenge + 8, request + length - BODY_LENGTH, BODY_LENGTH);

    if (digest(crypt, G_CRYPT_MD5, MD5_LENGTH, challenge, CHALLENGE_LENGTH, nullptr, 0) != 0) {
        crypt.release();
        return 0;
    }
    uint8_t proof[MD5_LENGTH + 1];
    memcpy(proof, crypt.txt_hashes[0], MD5_LENGTH);
    proof[MD5_LENGTH] = 0;
    crypt.release();

    version = 8;

    const int n = snprintf(c_header_server, WS_HEADER_SIZE, RESPONSE_76, origin_text, host_text);
    if (n <= 0 || static_cast<uint64_t>(n) + sizeof(proof) > WS_HEADER_SIZE)
        return 0;
    // The proof is raw bytes after the blank line; the NUL behind it is not sent.
    memcpy(c_header_server + n, proof, sizeof(proof));
    return n + MD5_LENGTH;
}
