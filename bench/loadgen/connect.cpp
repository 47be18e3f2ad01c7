// bench/loadgen/connect.cpp - connect, handshake and close, over and over.
//
// `parallel` threads each run their share of `cycles` sequential cycles: TCP connect,
// the kind's handshakes (TLS, WebSocket upgrade with its accept value checked), then a
// close frame or close_notify where the kind has one, and an orderly close. The result is
// completed cycles per second of wall time, with the cycle times' spread. A cycle that
// took over half a second waited for a retransmitted SYN: the server's accept queue was
// full, because it accepts more slowly than the clients connect.
#include "bench/loadgen/scenario.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

int run_connect(const options &o)
{
    SSL_CTX *ctx = nullptr;
    if (o.kind == client_kind::tls || o.kind == client_kind::wss) {
        ctx = client_ctx();
        if (!ctx)
            return -1;
    }
    int parallel = std::max(1, std::min(o.parallel, o.cycles));
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    double cpu_start = cpu_seconds();
    uint64_t start = now_ns();
    std::vector<std::thread> pool;
    std::vector<std::vector<double>> cycle_us(static_cast<size_t>(parallel));
    for (int t = 0; t < parallel; t++) {
        int share = o.cycles / parallel + (t < o.cycles % parallel ? 1 : 0);
        pool.emplace_back([&, share, t] {
            for (int i = 0; i < share && !failed.load(); i++) {
                uint64_t t0 = now_ns();
                bench_client c;
                if (c.open(o.host, o.port, o.kind, ctx) != 0) {
                    failed.fetch_add(1);
                    return;
                }
                c.close();
                cycle_us[size_t(t)].push_back(double(now_ns() - t0) / 1e3);
                done.fetch_add(1);
            }
        });
    }
    for (std::thread &t : pool)
        t.join();
    std::vector<double> all;
    for (auto &v : cycle_us)
        all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) {
        if (all.empty())
            return 0.0;
        size_t i = size_t(p / 100.0 * double(all.size()) + 0.999999);
        return all[std::min(all.size() - 1, i ? i - 1 : 0)];
    };
    long stalls = std::count_if(all.begin(), all.end(), [](double us) { return us > 5e5; });
    // The rate the threads reach in the cycles that did not stall.
    double busy_us = 0;
    for (double us : all)
        busy_us += us > 5e5 ? 0 : us;
    double unstalled =
        busy_us > 0 ? double(all.size() - size_t(stalls)) * parallel / busy_us * 1e6 : 0;
    double secs = double(now_ns() - start) / 1e9;
    double cpu = cpu_seconds() - cpu_start;
    bool ok = failed.load() == 0;
    std::printf("scenario=connect kind=%s cycles=%d parallel=%d secs=%.2f conn_per_s=%.0f "
                "cycle_p50_us=%.1f cycle_p99_us=%.1f stalls=%ld unstalled_per_s=%.0f verified=%s "
                "gen_cpu_s=%.2f\n",
                kind_name(o.kind), done.load(), parallel, secs, double(done.load()) / secs, pct(50),
                pct(99), stalls, unstalled, ok ? "ok" : "FAILED", cpu);
    std::fflush(stdout);
    return ok ? 0 : 1;
}
