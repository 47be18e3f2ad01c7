// http/request.h - the opening HTTP request of a connection: where it ends, its parts, its
// headers looked up without regard to case, and the status lines the relay answers with.
//
// The parser works on the bytes in place and keeps views into them; nothing is copied.
// It is strict on purpose: a request the relay would have to guess about is refused.
#pragma once

#include <cstdint>
#include <string_view>

constexpr uint32_t HTTP_MAX_HEADERS = 64;

struct http_header {
    std::string_view name;  // as sent
    std::string_view value; // without the blanks around it
};

struct http_request {
    std::string_view method;
    std::string_view target;
    std::string_view version; // "HTTP/1.1"
    http_header headers[HTTP_MAX_HEADERS];
    uint32_t header_count = 0;
    uint64_t length = 0; // bytes of the request line and headers with the blank line
};

// Bytes up to and including the blank line that ends the headers in data[0, n); 0 while it
// has not arrived.
uint64_t http_headers_end(const uint8_t *data, uint64_t n);

// What the first bytes of a connection say about an HTTP request: 1 they begin with a
// method and a space ("GET "), 0 they are a beginning of one ("GE"), -1 they are not.
int http_method_prefix(const uint8_t *data, uint64_t n);

// Parses the request line and headers in data[0, n), which end with the blank line. 0, or
// -1 with why pointing to a short reason: a line that is not a request line or a header, a
// control byte in a value (a bare line feed included), too many headers.
int http_parse(const uint8_t *data, uint64_t n, http_request &r, const char **why);

// The value of the first header called name (any letter case); found tells whether there
// was one. count gives how many headers carry the name.
std::string_view http_header_value(const http_request &r, std::string_view name,
                                   bool *found = nullptr, uint32_t *count = nullptr);

// True when the comma-separated list holds token (any letter case), blanks ignored.
bool http_has_token(std::string_view list, std::string_view token);

// True when text equals other without regard to ASCII letter case.
bool http_same(std::string_view text, std::string_view other);

// A token as HTTP defines it: one or more of the visible characters other than separators.
bool http_is_token(std::string_view text);

// The reason phrase of a status the relay answers with ("Not Found"); "Error" for others.
const char *http_reason(uint16_t status);
