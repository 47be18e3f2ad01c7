// The counters behind GET /metrics and their Prometheus text.
#include "http/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

// Sets counters on relay_metrics objects by hand, renders them to text and searches that text for
// exact pieces. Two tests go through rendered(), which turns a failed render into a recorded
// failure and an empty string; the fit test calls render() itself because it varies the buffer
// size it passes. Process values come from a sampler function set on the object, so fixed_sample()
// and partial_sample() make that part of the text predictable. The Linux test leaves the rendering
// out and looks at the default sampler's numbers.
std::string rendered(const relay_metrics &m, bool with_bridge = true)
{
    char text[8192];
    int64_t n = m.render(text, sizeof text, with_bridge);
    EXPECT_GT(n, 0);
    // The length comes from render()'s result and does not count the closing NUL.
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

TEST(Metrics, TextCarriesEveryCounterWithItsValue)
{
    relay_metrics m;
    // Two ws clients join and one leaves, so the gauge must read 1, which a counter of joins alone
    // would not give.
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
    m.set_clients_max(32);
    m.count_refusal(refusal::full);
    m.count_response(421);

    const std::string text = rendered(m);
    // Each entry ends in a newline so that a value matches whole: "9\n" cannot be found in "91\n".
    // Where a TYPE line and its sample share an entry, the sample must follow directly.
    const char *lines[] = {
        "# TYPE polyrelay_build_info gauge\npolyrelay_build_info{version=\"" POLYRELAY_VERSION
        "\"} 1\n",
        "# TYPE polyrelay_clients_max gauge\npolyrelay_clients_max 32\n",
        "polyrelay_refused_total{reason=\"full\"} 1\n",
        "polyrelay_http_responses_total{code=\"421\"} 1\n",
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
    // Each pass takes one line and moves past its newline. Text whose last line lacks a newline
    // fails the assertion; otherwise the loop ends with at equal to the size.
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(at, end - at);
        // An empty line has '\0' here, so it goes on to the prefix check and fails there.
        if (line[0] != '#') {
            // No sampler was set on this object, so process_ lines may come from the default one.
            EXPECT_TRUE(line.rfind("polyrelay_", 0) == 0 || line.rfind("process_", 0) == 0) << line;
            // One space exactly means that no label value may contain a space either.
            EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 1) << line;
        }
        at = end + 1;
    }

    // The reset clears the gauge of connected clients too, not just the running totals: tls was 1
    // before it.
    m.reset();
    const std::string cleared = rendered(m);
    EXPECT_NE(cleared.find("polyrelay_clients{kind=\"tls\"} 0\n"), std::string::npos);
    EXPECT_NE(cleared.find("polyrelay_bridge_dropped_messages_total 0\n"), std::string::npos);
    EXPECT_NE(cleared.find("polyrelay_refused_total{reason=\"per_ip_limit\"} 0\n"),
              std::string::npos);
}

void fixed_sample(metrics_process_sample &s)
{
    // 6 * 1024 * 1024, a whole number that must be printed without an exponent.
    s.resident_bytes = 6291456;
    s.open_fds = 12;
    s.cpu_seconds = 1.5;
    // Twelve significant digits: a float format with the default six would lose the seconds and
    // the fraction.
    s.start_time_unix = 1797238205.25;
}

// The fields left untouched keep their defaults, which the renderer must take as not measured.
void partial_sample(metrics_process_sample &s)
{
    s.start_time_unix = 1797238205;
}

TEST(Metrics, TextThatDoesNotFitIsRefusedWhole)
{
    relay_metrics m;
    m.set_process_sampler(fixed_sample); // the same text every time
    char full[8192];
    const int64_t n = m.render(full, sizeof full, true);
    ASSERT_GT(n, 0);
    char small[8192];
    // The text needs n + 1 bytes. Both buffers are equally large; just the size passed changes.
    EXPECT_EQ(m.render(small, static_cast<uint64_t>(n), true), -1); // no room for the NUL
    EXPECT_EQ(m.render(small, static_cast<uint64_t>(n) + 1, true), n);
    EXPECT_EQ(m.render(nullptr, 100), -1);
}

// The bridge's series appear only for a relay that has a bridge; the process series only
// for what the sampler could measure.
TEST(Metrics, SeriesShownOnlyWhenTheyMeanSomething)
{
    // Entries in present are sample lines with values; entries in absent are bare names or
    // prefixes, so a leftover TYPE line would be found as well.
    struct series_case {
        const char *what;
        bool with_bridge;
        metrics_process_sampler sampler;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const series_case cases[] = {
        {"bridge and every process value",
         true,
         fixed_sample,
         {"polyrelay_bridge_connected 0\n", "polyrelay_bridge_reconnects_total 0\n",
          "# TYPE process_resident_memory_bytes gauge\nprocess_resident_memory_bytes 6291456\n",
          "# TYPE process_open_fds gauge\nprocess_open_fds 12\n",
          "# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total 1.5\n",
          "# TYPE process_start_time_seconds gauge\nprocess_start_time_seconds 1797238205.25\n"},
         {}},
        {"no bridge, only a start time",
         false,
         partial_sample,
         {"process_start_time_seconds 1797238205\n", "polyrelay_clients_max 0\n"},
         {"polyrelay_bridge_", "process_resident_memory_bytes", "process_open_fds",
          "process_cpu_seconds_total"}},
    };
    for (const series_case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new object for each case, so that no sampler carries over from the one before.
        relay_metrics m;
        m.set_process_sampler(c.sampler);
        const std::string text = rendered(m, c.with_bridge);
        for (const std::string &line : c.present)
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        for (const std::string &name : c.absent)
            EXPECT_EQ(text.find(name), std::string::npos) << name << "\n" << text;
    }
}

#ifdef __linux__
// Without a sampler from the engine the relay still reports its own process on Linux.
TEST(Metrics, DefaultSamplerMeasuresThisProcess)
{
    metrics_process_sample s;
    metrics_default_process_sample(s);
    EXPECT_GT(s.resident_bytes, 1 << 20); // a running test binary holds more than 1 MiB
    EXPECT_GE(s.open_fds, 3);             // stdin, stdout, stderr at least
    EXPECT_GE(s.cpu_seconds, 0.0);
    // The lower bound tells Unix time from seconds counted since boot.
    EXPECT_GT(s.start_time_unix, 1.7e9);
}
#endif

} // namespace
