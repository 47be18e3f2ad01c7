// Which HTTP requests are answered: the Host check that keeps a DNS-rebinding page out, and
// the addresses that may read /metrics.
#include "http/policy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// Runs tables of cases through the HTTP access checks, from the single rules up to the whole
// verdict. address() and network() turn the text in a table into the types the checks take; a
// literal that does not parse is recorded as a failure, but the case still runs. The first three
// tests call the Host, network and metrics-reader checks separately. The last one parses a raw
// request and hands it to http_policy(), where 0 means the request is answered and another value
// is the status of the refusal.
sock_addr address(const char *text)
{
    sock_addr a;
    EXPECT_EQ(platform_parse_address(text, a), 0) << text;
    return a;
}

config_network network(const char *base, uint8_t bits)
{
    config_network n;
    n.base = address(base);
    n.prefix_bits = bits;
    return n;
}

TEST(HttpPolicy, HostNamesThisRelayOrIsRefused)
{
    relay_config c;
    snprintf(c.server_name[0], CONFIG_NAME_SIZE, "%s", "relay.example");
    // The count goes with the array: one name is filled in, so one is announced.
    c.server_names = 1;
    struct host_case {
        const char *host;
        bool allowed;
    };
    // A configured name must match whole, ignoring case and an optional port. The table therefore
    // has evil names that begin with an accepted one, such as relay.example.evil.
    const host_case cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:8081", true},
        {"192.0.2.7:81", true},
        {"localhost", true},
        {"LocalHost:8081", true},
        {"[::1]", true},
        {"[::1]:8081", true},
        {"[2001:db8::1]:443", true},
        {"relay.example", true},
        {"Relay.Example:8443", true},
        {"evil.example", false},
        {"evil.example:8081", false},
        {"localhost.evil.example", false},
        {"relay.example.evil", false},
        {"::1", false},             // an IPv6 literal needs its brackets
        {"[relay.example]", false}, // brackets hold only an IPv6 literal
        {"[::1]x", false},
        {"127.0.0.1:port", false},
        {"127.0.0.1:123456", false}, // more digits than a port has
        {"localhost:", false},
        {"", false},
        {"1.2.3", false},
    };
    for (const host_case &h : cases) {
        SCOPED_TRACE(h.host);
        EXPECT_EQ(http_host_allowed(h.host, c), h.allowed);
    }
}

TEST(HttpPolicy, AddressInNetwork)
{
    struct network_case {
        const char *what;
        const char *peer;
        const char *base;
        uint8_t bits;
        bool inside;
    };
    // With /12 the second byte is compared by its upper four bits: 16 and 31 both start with 0001,
    // while 32 starts with 0010. A mapped base loses the 96 bits of its prefix, so 104 becomes 8
    // bits of IPv4.
    const network_case cases[] = {
        {"in a /8", "127.0.0.2", "127.0.0.0", 8, true},
        {"outside a /8", "128.0.0.1", "127.0.0.0", 8, false},
        {"a /12 splits a byte: inside", "172.31.255.255", "172.16.0.0", 12, true},
        {"a /12 splits a byte: outside", "172.32.0.1", "172.16.0.0", 12, false},
        {"host bits of the base ignored", "10.1.2.3", "10.9.9.9", 8, true},
        {"/32 is one address", "10.0.0.1", "10.0.0.1", 32, true},
        {"/32 is only that address", "10.0.0.2", "10.0.0.1", 32, false},
        {"/0 is every IPv4 address", "203.0.113.9", "0.0.0.0", 0, true},
        {"IPv6 /64", "2001:db8::5", "2001:db8::", 64, true},
        {"IPv6 outside", "2001:db9::5", "2001:db8::", 32, false},
        {"families differ", "127.0.0.1", "::", 0, false},
        {"mapped peer counts as IPv4", "::ffff:10.1.2.3", "10.0.0.0", 8, true},
        {"mapped base counts as IPv4", "10.1.2.3", "::ffff:10.0.0.0", 104, true},
    };
    for (const network_case &n : cases) {
        SCOPED_TRACE(n.what);
        EXPECT_EQ(http_in_network(address(n.peer), network(n.base, n.bits)), n.inside);
    }
}

TEST(HttpPolicy, WhoMayReadMetrics)
{
    relay_config only_host;
    relay_config listed;
    listed.metrics_allow[0] = network("10.0.0.0", 8);
    listed.metrics_allow[1] = network("fd00::", 8);
    listed.metrics_allow_count = 2;
    relay_config any;
    any.metrics_allow_any = true;
    struct reader_case {
        const char *peer;
        // A reference, so the three configurations must outlive the table.
        const relay_config &c;
        bool allowed;
    };
    const reader_case cases[] = {
        {"127.0.0.1", only_host, true},
        {"::1", only_host, true},
        {"::ffff:127.0.0.1", only_host, true},
        {"127.0.0.2", only_host, false},
        {"10.0.0.5", only_host, false},
        {"10.0.0.5", listed, true},
        {"fd12::1", listed, true},
        {"11.0.0.5", listed, false},
        {"127.0.0.1", listed, true},
        {"203.0.113.9", any, true},
    };
    for (const reader_case &r : cases) {
        SCOPED_TRACE(r.peer);
        EXPECT_EQ(http_metrics_allowed(address(r.peer), r.c), r.allowed);
    }
}

// The whole decision on a parsed request: Host first, then /metrics by address.
TEST(HttpPolicy, RequestVerdicts)
{
    // No server name is configured, so an IP literal or localhost is what passes as Host.
    relay_config c;
    struct request_case {
        const char *what;
        std::string request;
        const char *peer;
        uint16_t status;
    };
    const request_case cases[] = {
        {"page by IP", "GET / HTTP/1.1\r\nHost: 127.0.0.1:81\r\n\r\n", "127.0.0.2", 0},
        {"page by rebinding name", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", "127.0.0.1",
         421},
        {"metrics from this host", "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n", "127.0.0.1",
         0},
        {"metrics from elsewhere", "GET /metrics?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n",
         "127.0.0.2", 403},
        {"metrics by rebinding name", "GET /metrics HTTP/1.1\r\nHost: evil.example\r\n\r\n",
         "127.0.0.1", 421},
        {"no Host (HTTP/1.0)", "GET /metrics HTTP/1.0\r\n\r\n", "127.0.0.1", 0},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n",
         "127.0.0.1", 421},
    };
    for (const request_case &rc : cases) {
        SCOPED_TRACE(rc.what);
        http_request r;
        const char *why = nullptr;
        // Parsing must succeed in each case, two Host lines included, so that the refusal is seen
        // to come from the policy.
        ASSERT_EQ(http_parse(reinterpret_cast<const uint8_t *>(rc.request.data()),
                             rc.request.size(), r, &why),
                  0);
        EXPECT_EQ(http_policy(r, address(rc.peer), c), rc.status);
    }
}

} // namespace
