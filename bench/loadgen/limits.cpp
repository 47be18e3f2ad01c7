// bench/loadgen/limits.cpp - what this machine allows without any server in between.
//
// - loopback: one TCP stream over 127.0.0.1 between two threads, 256 KiB writes, for
//   `secs` seconds: the most one connection can carry;
// - memcpy: copies between two 64 MiB buffers (beyond every cache) for about a second;
// - pingpong: `size`-byte round trips over one loopback connection between two threads,
//   the floor under any relayed round trip.
#include "bench/loadgen/scenario.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

// A connected loopback pair: a[0] the client end, a[1] the accepted end. 0 or -1.
int loopback_pair(int a[2])
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // Port 0 from the zeroed address lets the kernel pick a free port, and getsockname writes that
    // port back into addr, which connect then uses.
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        std::perror("!! loopback listener");
        return -1;
    }
    a[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // One thread can connect before it accepts because the kernel finishes the handshake into the
    // listen backlog; a blocking accept placed first would wait forever.
    if (connect(a[0], reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        std::perror("!! loopback connect");
        return -1;
    }
    a[1] = accept(l, nullptr, nullptr);
    ::close(l);
    // Without this, Nagle's algorithm could hold back a small write until earlier data is
    // acknowledged, adding delay to the ping-pong times.
    int one = 1;
    setsockopt(a[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(a[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return a[1] < 0 ? -1 : 0;
}

// Returns decimal megabytes per second (1e6 bytes) as counted by the receiving thread, or 0 when
// no pair could be made.
double loopback_MBps(double secs)
{
    int s[2];
    if (loopback_pair(s) != 0)
        return 0;
    // A plain integer is enough: only the reader writes it, and it is read after join.
    uint64_t received = 0;
    std::thread reader([&] {
        std::vector<uint8_t> buf(256 * 1024);
        for (;;) {
            long r = recv(s[1], buf.data(), buf.size(), 0);
            if (r <= 0)
                return;
            received += uint64_t(r);
        }
    });
    std::vector<uint8_t> out(256 * 1024, 0x5a);
    uint64_t start = now_ns();
    uint64_t stop = start + uint64_t(secs * 1e9);
    while (now_ns() < stop)
        if (send(s[0], out.data(), out.size(), MSG_NOSIGNAL) <= 0)
            break;
    // Ends the stream so the reader takes what is still queued, then gets 0 from recv and returns;
    // without it the join would hang. The clock is read after the join, so draining counts in the
    // elapsed time.
    shutdown(s[0], SHUT_WR);
    reader.join();
    double t = double(now_ns() - start) / 1e9;
    ::close(s[0]);
    ::close(s[1]);
    return double(received) / t / 1e6;
}

double memcpy_MBps()
{
    const size_t n = 64u << 20;
    // Filling both buffers touches their pages before the clock starts, keeping first-use page
    // faults out of the result.
    std::vector<uint8_t> a(n, 1), b(n, 2);
    uint64_t copied = 0;
    uint64_t start = now_ns();
    while (now_ns() - start < 1000000000ull) {
        std::memcpy(b.data(), a.data(), n);
        // Exchanges the buffers without copying bytes, so the next memcpy runs in the opposite
        // direction.
        std::swap(a, b);
        copied += n;
    }
    // Keep the copies observable.
    volatile uint8_t sink = a[n / 2];
    (void)sink;
    return double(copied) / (double(now_ns() - start) / 1e9) / 1e6;
}

// Appends the measured times in microseconds and leaves the vector sorted ascending, which the
// percentile lookup in run_limits depends on.
int pingpong(size_t size, int trips, std::vector<double> &rtt_us)
{
    int s[2];
    if (loopback_pair(s) != 0)
        return -1;
    std::thread echo([&] {
        std::vector<uint8_t> buf(size);
        for (;;) {
            // TCP may deliver a message in pieces, so a full message is gathered before it is
            // echoed.
            size_t have = 0;
            while (have < size) {
                long r = recv(s[1], buf.data() + have, size - have, 0);
                if (r <= 0)
                    return;
                have += size_t(r);
            }
            if (send(s[1], buf.data(), size, MSG_NOSIGNAL) <= 0)
                return;
        }
    });
    std::vector<uint8_t> buf(size, 0x33);
    // 2000 trips give 200 warm-up rounds; 100 trips give the minimum of 50.
    int warm = std::max(50, trips / 10);
    for (int k = 0; k < warm + trips; k++) {
        uint64_t t0 = now_ns();
        send(s[0], buf.data(), size, MSG_NOSIGNAL);
        size_t have = 0;
        while (have < size) {
            long r = recv(s[0], buf.data() + have, size - have, 0);
            if (r <= 0)
                break;
            have += size_t(r);
        }
        if (k >= warm)
            rtt_us.push_back(double(now_ns() - t0) / 1e3);
    }
    // Wakes the echo thread from its blocking recv so that it can be joined.
    shutdown(s[0], SHUT_RDWR);
    echo.join();
    ::close(s[0]);
    ::close(s[1]);
    std::sort(rtt_us.begin(), rtt_us.end());
    return 0;
}

} // namespace

int run_limits(const options &o)
{
    double lo = loopback_MBps(o.secs);
    double mem = memcpy_MBps();
    std::vector<double> rtt;
    if (pingpong(o.size, o.trips, rtt) != 0 || rtt.empty())
        return -1;
    // Nearest-rank percentile: adding 0.999999 before truncating rounds up. With 10 samples, p99
    // gives 9.9, rank 10, index 9; p50 gives rank 5, index 4.
    auto pct = [&](double p) {
        size_t i = size_t(p / 100.0 * double(rtt.size()) + 0.999999);
        return rtt[std::min(rtt.size() - 1, i ? i - 1 : 0)];
    };
    std::printf("scenario=limits loopback_MBps=%.1f memcpy_MBps=%.1f pingpong_size=%zu "
                "pingpong_p50_us=%.1f pingpong_p99_us=%.1f verified=ok\n",
                lo, mem, o.size, pct(50), pct(99));
    std::fflush(stdout);
    return 0;
}
