// http/request.cpp - parsing of the opening request and the header lookups.
#include "http/request.h"

#include <cstring>

namespace
{

// Methods a browser or an HTTP tool may open a connection with.
const char *const METHODS[] = {"GET",     "HEAD",  "POST",  "PUT",     "DELETE",
                               "OPTIONS", "PATCH", "TRACE", "CONNECT", "PRI"};

// Changes A to Z only and ignores the locale, so header comparison gives the same result on every
// system.
char lower(char ch)
{
    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
}

bool is_tchar(char ch)
{
    if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))
        return true;
    // strchr also finds the terminating zero of its string, so without the test for 0 a zero byte
    // would count as a token character.
    return ch != 0 && strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

} // namespace

// The smallest real result is 4, for a blank line at the very start, so 0 can stand for "not
// complete" without ambiguity.
uint64_t http_headers_end(const uint8_t *data, uint64_t n)
{
    std::string_view text(reinterpret_cast<const char *>(data), n);
    const size_t blank = text.find("\r\n\r\n");
    return blank == std::string_view::npos ? 0 : blank + 4;
}

// Compares only as many bytes as have arrived. "GE" gives 0, "GET " gives 1 and "GETX" gives -1
// because the space is missing. No bytes at all give 0, since they could still become any method.
int http_method_prefix(const uint8_t *data, uint64_t n)
{
    int best = -1;
    for (const char *m : METHODS) {
        const uint64_t len = strlen(m);
        const uint64_t whole = len + 1; // with its space
        const uint64_t k = n < whole ? n : whole;
        if (memcmp(data, m, k < len ? k : len) != 0)
            continue;
        if (k > len && data[len] != ' ')
            continue;
        if (n >= whole)
            return 1;
        // Not returned at once: the loop goes on because a later, shorter method may already be
        // complete in the data.
        best = 0;
    }
    return best;
}

// The views placed in r point into data, so that buffer must stay in place and unchanged while r
// is used. After -1, r may be partly filled and should not be read.
int http_parse(const uint8_t *data, uint64_t n, http_request &r, const char **why)
{
    const char *dummy = nullptr;
    if (!why)
        why = &dummy;
    r = http_request{};
    std::string_view text(reinterpret_cast<const char *>(data), n);
    const uint64_t end = http_headers_end(data, n);
    if (end == 0) {
        *why = "the headers do not end";
        return -1;
    }
    r.length = end;
    // Keeping the last CRLF means each find for a line end below succeeds. For "GET / HTTP/1.1",
    // "Host: a" and the blank line, end is 27 and text 25 bytes; the lines end at 14 and 23, and
    // at reaches 25, which stops the loop.
    text = text.substr(0, end - 2); // every line keeps its CRLF; the blank line is dropped

    size_t eol = text.find("\r\n");
    std::string_view line = text.substr(0, eol);
    const size_t sp1 = line.find(' ');
    // When there is no first space the search is skipped, because npos + 1 wraps to 0 and would
    // start again at the beginning of the line.
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two spaces are accepted, so doubled blanks or a space inside the target are refused
    // instead of being split by guesswork.
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
        line.find(' ', sp2 + 1) != std::string_view::npos) {
        *why = "not a request line";
        return -1;
    }
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    r.version = line.substr(sp2 + 1);
    if (!http_is_token(r.method) || r.target.empty() || r.version.substr(0, 7) != "HTTP/1.") {
        *why = "not a request line";
        return -1;
    }
    for (char ch : r.target) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
        // refused as control bytes.
        if (static_cast<uint8_t>(ch) <= 0x20 || ch == 0x7F) {
            *why = "a control byte in the request line";
            return -1;
        }
    }

    size_t at = eol + 2;
    while (at < text.size()) {
        eol = text.find("\r\n", at);
        line = text.substr(at, eol - at);
        at = eol + 2;
        const size_t colon = line.find(':');
        // The name must be a token right up to the colon, so "Host : a" is refused for its space,
        // and a folded line for the blank it starts with.
        if (colon == std::string_view::npos || colon == 0 ||
            !http_is_token(line.substr(0, colon))) {
            *why = "a line that is not a header"; // folded lines included
            return -1;
        }
        const std::string_view value = line.substr(colon + 1);
        for (char ch : value) {
            const uint8_t b = static_cast<uint8_t>(ch);
            if ((b < 0x20 && b != '\t') || b == 0x7F) {
                *why = "a control byte in a header value";
                return -1;
            }
        }
        // Tested before the store, so 64 headers fill the array and a 65th fails the whole request
        // rather than being dropped.
        if (r.header_count == HTTP_MAX_HEADERS) {
            *why = "too many headers";
            return -1;
        }
        r.headers[r.header_count++] = {line.substr(0, colon), trim(value)};
    }
    return 0;
}

// With no match the result is an empty view, the same as for a header with an empty value; callers
// that must tell these apart pass found. Repeated headers are not joined, so count is how a caller
// notices them.
std::string_view http_header_value(const http_request &r, std::string_view name, bool *found,
                                   uint32_t *count)
{
    std::string_view first;
    bool seen = false;
    uint32_t n = 0;
    for (uint32_t i = 0; i < r.header_count; ++i) {
        if (!http_same(r.headers[i].name, name))
            continue;
        if (!seen)
            first = r.headers[i].value;
        seen = true;
        ++n;
    }
    if (found)
        *found = seen;
    if (count)
        *count = n;
    return first;
}

// Compares whole elements, not substrings: in "keep-alive, Upgrade" the token "upgrade" matches
// the second element after its blank is trimmed, while "up" matches nothing.
bool http_has_token(std::string_view list, std::string_view token)
{
    while (!list.empty()) {
        const size_t comma = list.find(',');
        // For the last element comma is npos, and substr then takes all that is left.
        if (http_same(trim(list.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool http_same(std::string_view text, std::string_view other)
{
    if (text.size() != other.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (lower(text[i]) != lower(other[i]))
            return false;
    }
    return true;
}

bool http_is_token(std::string_view text)
{
    if (text.empty())
        return false;
    for (char ch : text) {
        if (!is_tchar(ch))
            return false;
    }
    return true;
}

const char *http_reason(uint16_t status)
{
    switch (status) {
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 421:
        return "Misdirected Request";
    case 426:
        return "Upgrade Required";
    case 503:
        return "Service Unavailable";
    }
    return "Error";
}
