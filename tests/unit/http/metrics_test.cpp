// The counters behind GET /metrics and their Prometheus text.
#include "http/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace
{

std::string rendered(const G_METRICS &m)
{
    char text[8192];
    int64_t n = m.render(text, sizeof text);
    EXPECT_GT(n, 0);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

TEST(Metrics, TextCarriesEveryCounterWithItsValue)
{
    G_METRICS m;
    m.client_joined(client_kind::ws);
    m.client_joined(client_kind::ws);
    m.client_joined(client_kind::tls);
    m.client_left(client_kind::ws);
    m.received_bytes += 1234;
    m.delivered_bytes += 5678;
    m.connections += 9;
    m.slow_receivers_dropped += 2;
    m.count_refusal(refusal::origin);
    m.count_refusal(refusal::per_ip_limit);
    m.count_refusal(refusal::per_ip_limit);
    m.count_response(404);
    m.count_response(999); // not one the relay answers with: not counted anywhere
    m.bridge_connected = 1;
    m.bridge_published += 11;
    m.bridge_received += 12;
    m.bridge_dropped += 3;
    m.bridge_reconnects += 4;

    const std::string text = rendered(m);
    const char *lines[] = {
        "# TYPE polyrelay_clients gauge\n",
        "polyrelay_clients{kind=\"raw\"} 0\n",
        "polyrelay_clients{kind=\"tls\"} 1\n",
        "polyrelay_clients{kind=\"ws\"} 1\n",
        "polyrelay_clients{kind=\"wss\"} 0\n",
        "# TYPE polyrelay_received_bytes_total counter\npolyrelay_received_bytes_total 1234\n",
        "# TYPE polyrelay_delivered_bytes_total counter\npolyrelay_delivered_bytes_total 5678\n",
        "polyrelay_connections_total 9\n",
        "polyrelay_slow_receivers_dropped_total 2\n",
        "polyrelay_refused_total{reason=\"origin\"} 1\n",
        "polyrelay_refused_total{reason=\"per_ip_limit\"} 2\n",
        "polyrelay_refused_total{reason=\"no_certificate\"} 0\n",
        "polyrelay_http_responses_total{code=\"404\"} 1\n",
        "polyrelay_http_responses_total{code=\"200\"} 0\n",
        "# TYPE polyrelay_bridge_connected gauge\npolyrelay_bridge_connected 1\n",
        "polyrelay_bridge_published_messages_total 11\n",
        "polyrelay_bridge_received_messages_total 12\n",
        "polyrelay_bridge_dropped_messages_total 3\n",
        "polyrelay_bridge_reconnects_total 4\n",
    };
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
    // Every sample line is "name{labels} value" or "name value"; comments start with #.
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(at, end - at);
        if (line[0] != '#') {
            EXPECT_EQ(line.rfind("polyrelay_", 0), 0u) << line;
            EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 1) << line;
        }
        at = end + 1;
    }

    m.reset();
    const std::string cleared = rendered(m);
    EXPECT_NE(cleared.find("polyrelay_clients{kind=\"tls\"} 0\n"), std::string::npos);
    EXPECT_NE(cleared.find("polyrelay_bridge_dropped_messages_total 0\n"), std::string::npos);
    EXPECT_NE(cleared.find("polyrelay_refused_total{reason=\"per_ip_limit\"} 0\n"),
              std::string::npos);
}

TEST(Metrics, TextThatDoesNotFitIsRefusedWhole)
{
    G_METRICS m;
    char full[8192];
    const int64_t n = m.render(full, sizeof full);
    ASSERT_GT(n, 0);
    char small[8192];
    EXPECT_EQ(m.render(small, static_cast<uint64_t>(n)), -1); // no room for the NUL
    EXPECT_EQ(m.render(small, static_cast<uint64_t>(n) + 1), n);
    EXPECT_EQ(m.render(nullptr, 100), -1);
}

} // namespace
