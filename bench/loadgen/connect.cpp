// bench/loadgen/connect.cpp - connect, handshake and close, over and over.
//
// `parallel` threads each run their share of `cycles` sequential cycles: TCP connect,
// the kind's handshakes (TLS, WebSocket upgrade with its accept value checked), then a
// polite close. The result is completed cycles per second of wall time.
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
    for (int t = 0; t < parallel; t++) {
        int share = o.cycles / parallel + (t < o.cycles % parallel ? 1 : 0);
        pool.emplace_back([&, share] {
            for (int i = 0; i < share && !failed.load(); i++) {
                bench_client c;
                if (c.open(o.host, o.port, o.kind, ctx) != 0) {
                    failed.fetch_add(1);
                    return;
                }
                c.close();
                done.fetch_add(1);
            }
        });
    }
    for (std::thread &t : pool)
        t.join();
    double secs = double(now_ns() - start) / 1e9;
    double cpu = cpu_seconds() - cpu_start;
    bool ok = failed.load() == 0;
    std::printf("scenario=connect kind=%s cycles=%d parallel=%d secs=%.2f conn_per_s=%.0f "
                "verified=%s gen_cpu_s=%.2f\n",
                kind_name(o.kind), done.load(), parallel, secs, double(done.load()) / secs,
                ok ? "ok" : "FAILED", cpu);
    std::fflush(stdout);
    return ok ? 0 : 1;
}
