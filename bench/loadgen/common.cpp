// bench/loadgen/common.cpp - clock, CPU time, TLS context and connection set-up shared by
// the scenarios.
#include "bench/loadgen/scenario.h"

#include <cstdio>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <time.h>

uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

double cpu_seconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long raise_fd_limit()
{
    rlimit l;
    if (getrlimit(RLIMIT_NOFILE, &l) != 0)
        return -1;
    if (l.rlim_cur < l.rlim_max) {
        l.rlim_cur = l.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &l) != 0)
            std::perror("!! setrlimit(RLIMIT_NOFILE)");
        getrlimit(RLIMIT_NOFILE, &l);
    }
    return long(l.rlim_cur);
}

long rss_kib(int pid)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/status", pid);
    FILE *f = std::fopen(path, "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof(line), f))
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

SSL_CTX *client_ctx()
{
    static SSL_CTX *ctx = nullptr;
    if (ctx)
        return ctx;
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        std::fprintf(stderr, "!! SSL_CTX_new failed\n");
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // Every connect cycle pays a full handshake, as a new visitor would.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    return ctx;
}

int open_clients(const options &o, std::vector<std::unique_ptr<bench_client>> &out, int n)
{
    SSL_CTX *ctx = nullptr;
    if (o.kind == client_kind::tls || o.kind == client_kind::wss) {
        ctx = client_ctx();
        if (!ctx)
            return -1;
    }
    for (int i = 0; i < n; i++) {
        out.push_back(std::make_unique<bench_client>());
        const uint16_t port = o.port_count > 0 ? o.ports[i % o.port_count] : o.port;
        if (out.back()->open(o.host, port, o.kind, ctx) != 0) {
            std::fprintf(stderr, "!! client %d of %d could not be set up\n", i + 1, n);
            out.clear();
            return -1;
        }
    }
    return 0;
}

// A relay that tells client kinds apart by their first bytes waits up to about a second
// for a silent raw client and half a second for a silent TLS client before it relays to
// them; a WebSocket client is relayed to right after its upgrade response.
void settle(const options &o)
{
    int ms = o.settle_ms;
    if (ms < 0) {
        switch (o.kind) {
        case client_kind::raw:
            ms = 1300;
            break;
        case client_kind::tls:
            ms = 800;
            break;
        default:
            ms = 150;
        }
    }
    timespec ts = {ms / 1000, long(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}
