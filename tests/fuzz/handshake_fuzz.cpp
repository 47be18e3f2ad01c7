// Fuzz target for handshake(): arbitrary opening requests, version 13 and draft-76.
//
// Input: the request bytes as received. The request is an exact heap allocation of its
// bytes and the NUL the server writes after them, the response buffer one of exactly
// WS_HEADER_SIZE bytes, so AddressSanitizer flags any access outside either. A response
// must fit its buffer with its NUL, start with the status line of the version it set, and
// have the length it returns.
#include "fuzz_check.h"
#include "websocket/ws_session.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <string_view>

namespace
{

constexpr std::string_view STATUS_13 = "HTTP/1.1 101 Switching Protocols\r\n";
constexpr std::string_view STATUS_76 = "HTTP/1.1 101 WebSocket Protocol Handshake\r\n";
constexpr std::string_view ACCEPT = "\r\nSec-WebSocket-Accept: ";
constexpr size_t ACCEPT_LENGTH = 28; // Base64 of a 20-byte SHA-1 digest
constexpr int64_t PROOF_LENGTH = 16; // draft-76: raw MD5 digest bytes after the headers

bool is_base64(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// Header names are matched in any letter case, so the properties look for them that way.
bool has_name(std::string_view request, std::string_view name)
{
    for (size_t at = 0; at + name.size() <= request.size(); ++at) {
        size_t i = 0;
        while (i < name.size() && std::tolower(static_cast<unsigned char>(request[at + i])) ==
                                      std::tolower(static_cast<unsigned char>(name[i])))
            ++i;
        if (i == name.size())
            return true;
    }
    return false;
}

void check_13(std::string_view request, const char *response, int64_t n)
{
    // Version 13 is taken only for a request that names a key.
    fuzz_check(has_name(request, "Sec-WebSocket-Key:"), "version 13 without a key header");
    const std::string_view text(response, strnlen(response, WS_HEADER_SIZE));
    fuzz_check(static_cast<int64_t>(text.size()) == n, "response length is not its text");
    fuzz_check(text.starts_with(STATUS_13), "version 13 response without its status line");
    fuzz_check(text.ends_with("\r\n\r\n"), "version 13 response without its blank line");
    const size_t accept = text.find(ACCEPT);
    fuzz_check(accept != std::string_view::npos, "version 13 response without accept value");
    const std::string_view value = text.substr(accept + ACCEPT.size());
    fuzz_check(value.size() >= ACCEPT_LENGTH + 2, "accept value cut short");
    for (size_t i = 0; i < ACCEPT_LENGTH; ++i)
        fuzz_check(is_base64(value[i]), "accept value is not Base64");
    fuzz_check(value.substr(ACCEPT_LENGTH, 2) == "\r\n", "accept value not 28 characters");
}

void check_76(std::string_view request, const char *response, int64_t n)
{
    for (const char *name : {"Sec-WebSocket-Key1:", "Sec-WebSocket-Key2:", "Origin:", "Host:"})
        fuzz_check(has_name(request, name), "draft-76 answered without one of its headers");
    fuzz_check(n > PROOF_LENGTH, "draft-76 response without its proof");
    fuzz_check(response[n] == 0, "draft-76 response without a NUL behind the proof");
    const std::string_view text(response, static_cast<size_t>(n - PROOF_LENGTH));
    fuzz_check(text.starts_with(STATUS_76), "draft-76 response without its status line");
    fuzz_check(text.ends_with("\r\n\r\n"), "draft-76 headers without their blank line");
    fuzz_check(text.find('\0') == std::string_view::npos, "NUL inside draft-76 headers");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0; // the server calls handshake() only with bytes received
    auto request = std::make_unique<uint8_t[]>(size + 1);
    memcpy(request.get(), data, size);
    request[size] = 0;
    auto response = std::make_unique<char[]>(WS_HEADER_SIZE);
    memset(response.get(), 0x5A, WS_HEADER_SIZE); // the result must bring its own NUL

    ws_session ws;
    const int64_t n = ws.handshake(request.get(), static_cast<int64_t>(size), response.get());
    fuzz_check(memcmp(request.get(), data, size) == 0 && request[size] == 0, "request changed");
    fuzz_check(n >= -1 && n < static_cast<int64_t>(WS_HEADER_SIZE),
               "response length outside its buffer");
    if (n <= 0)
        return 0;
    // The handshake reads the request by its length, so its headers are searched there.
    const std::string_view text(reinterpret_cast<const char *>(request.get()), size);
    if (ws.version == 13)
        check_13(text, response.get(), n);
    else if (ws.version == 8)
        check_76(text, response.get(), n);
    else
        fuzz_check(false, "response given without a version");
    return 0;
}
