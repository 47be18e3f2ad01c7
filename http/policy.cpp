// http/policy.cpp - the Host check and who may read /metrics.
#include "http/policy.h"

#include <cstring>

namespace
{

// Decides whether a request may be answered, from the server name in its Host header and, for
// /metrics, the peer's address. http_policy runs the Host check first and the address check
// second, and returns a refusal status or 0. Addresses go through unmapped before they are
// compared, so an IPv4 peer is judged alike on an IPv4 and a dual-stack listener. Nothing here
// keeps state; the answer depends on the request, the peer and the configuration alone.
constexpr uint8_t V4_MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// An IPv4 address mapped into IPv6 (a dual-stack listener's view of an IPv4 peer) as the
// IPv4 address itself; any other address unchanged.
sock_addr unmapped(const sock_addr &a)
{
    if (a.family != 6 || memcmp(a.bytes, V4_MAPPED_PREFIX, sizeof V4_MAPPED_PREFIX) != 0)
        return a;
    sock_addr v4;
    v4.family = 4;
    memcpy(v4.bytes, a.bytes + 12, 4);
    v4.port = a.port;
    return v4;
}

// Checks the form of a port, one to five digits. The number itself is not compared with anything,
// and "localhost:" with nothing after the colon fails.
bool is_digits(std::string_view text)
{
    if (text.empty() || text.size() > 5)
        return false;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return false;
    }
    return true;
}

// An IPv4 or IPv6 literal, without brackets or port.
bool is_address(std::string_view text)
{
    // A string_view has no terminating zero, which the parser's C string needs, hence the copy;
    // text too long for the buffer with its zero is no address.
    char copy[SOCK_ADDR_TEXT];
    if (text.empty() || text.size() >= sizeof copy)
        return false;
    memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    sock_addr a;
    return platform_parse_address(copy, a) == 0;
}

} // namespace

bool http_in_network(const sock_addr &a, const config_network &n)
{
    const sock_addr peer = unmapped(a);
    const sock_addr base = unmapped(n.base);
    if (peer.family != base.family)
        return false;
    // A mapped base keeps its prefix counted over the 128 bits of IPv6.
    uint32_t bits = n.prefix_bits;
    if (base.family == 4 && n.base.family == 6)
        bits = bits > 96 ? bits - 96 : 0;
    const uint32_t whole = bits / 8;
    if (memcmp(peer.bytes, base.bytes, whole) != 0)
        return false;
    const uint32_t rest = bits % 8;
    // Besides being the full answer, this avoids reading bytes[whole], which for a /128 would lie
    // past the 16 address bytes.
    if (rest == 0)
        return true;
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (peer.bytes[whole] & mask) == (base.bytes[whole] & mask);
}

bool http_metrics_allowed(const sock_addr &peer, const relay_config &c)
{
    if (c.metrics_allow_any)
        return true;
    const sock_addr a = unmapped(peer);
    static const uint8_t V4_LOOPBACK[4] = {127, 0, 0, 1};
    static const uint8_t V6_LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (a.family == 4 && memcmp(a.bytes, V4_LOOPBACK, 4) == 0)
        return true;
    if (a.family == 6 && memcmp(a.bytes, V6_LOOPBACK, 16) == 0)
        return true;
    for (uint32_t i = 0; i < c.metrics_allow_count && i < CONFIG_MAX_NETWORKS; ++i) {
        if (http_in_network(a, c.metrics_allow[i]))
            return true;
    }
    return false;
}

bool http_host_allowed(std::string_view host, const relay_config &c)
{
    std::string_view name = host;
    if (!name.empty() && name.front() == '[') {
        // [IPv6] or [IPv6]:port
        const size_t close = name.find(']');
        if (close == std::string_view::npos)
            return false;
        const std::string_view after = name.substr(close + 1);
        if (!after.empty() && (after.front() != ':' || !is_digits(after.substr(1))))
            return false;
        const std::string_view inner = name.substr(1, close - 1);
        return inner.find(':') != std::string_view::npos && is_address(inner);
    }
    const size_t colon = name.rfind(':');
    if (colon != std::string_view::npos) {
        if (!is_digits(name.substr(colon + 1)))
            return false;
        name = name.substr(0, colon);
    }
    // A bare "::1" ends here: its last colon is taken for a port separator, "1" passes as digits,
    // and the ":" left over is refused. An empty Host is refused too.
    if (name.empty() || name.find(':') != std::string_view::npos)
        return false; // an IPv6 literal needs its brackets
    if (http_same(name, "localhost") || is_address(name))
        return true;
    for (uint32_t i = 0; i < c.server_names && i < CONFIG_MAX_NAMES; ++i) {
        if (http_same(name, c.server_name[i]))
            return true;
    }
    return false;
}

uint16_t http_policy(const http_request &r, const sock_addr &peer, const relay_config &c)
{
    bool has_host = false;
    uint32_t hosts = 0;
    const std::string_view host = http_header_value(r, "Host", &has_host, &hosts);
    // has_host tells a missing header from an empty one: the first passes, the second goes to the
    // check and fails.
    if (hosts > 1 || (has_host && !http_host_allowed(host, c)))
        return 421;
    // The query is cut off first, so "/metrics?x=1" falls under the same address rule; without a
    // '?' the whole target is the path.
    const std::string_view path = r.target.substr(0, r.target.find('?'));
    if (path == "/metrics" && !http_metrics_allowed(peer, c))
        return 403;
    return 0;
}
