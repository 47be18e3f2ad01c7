// bench/loadgen/latency.cpp - round trips of a small message between two clients.
//
// Client A sends `size` bytes of its record stream; client B, on its own thread, answers
// each complete message with `size` bytes of its own stream; A times from its send to the
// complete answer. Other clients only read and discard what they are given, as idle
// members of a busy room would. The first tenth of the trips (at least 50) warm up and are
// not counted.
#include "bench/loadgen/scenario.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sys/epoll.h>
#include <thread>

namespace
{

// Sends message number k of a client's stream.
int send_message(bench_client &c, const options &o, uint64_t k, std::vector<uint8_t> &out)
{
    bool framed = o.kind == client_kind::ws || o.kind == client_kind::wss;
    size_t used = 0;
    uint64_t mask = 0;
    if (framed) {
        used = bench_client::frame_header(out.data(), o.size, c.mask64);
        mask = c.mask64;
    }
    record_stream::fill(k * o.size, out.data() + used, o.size, mask);
    return c.send_all(out.data(), used + o.size, now_ns() + 2000000000ull);
}

// Reads until the check has seen `upto` stream bytes. 0, or -1 on failure or mismatch.
int receive_until(bench_client &c, record_check &check, uint64_t upto, std::vector<uint8_t> &buf)
{
    while (check.offset < upto) {
        long r = c.read_payload(buf.data(), buf.size(), check);
        if (r < 0 || c.closed)
            return -1;
    }
    return check.bad ? -1 : 0;
}

void drain(std::vector<bench_client *> idle, std::atomic<int> &stop)
{
    if (idle.empty())
        return;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (bench_client *c : idle) {
        c->set_nonblocking();
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    }
    std::vector<uint8_t> buf(256 * 1024);
    record_check ignored;
    ignored.bad = 1; // counting only: the two talkers' streams arrive mixed
    epoll_event events[64];
    while (!stop.load()) {
        int n = epoll_wait(ep, events, 64, 20);
        for (int i = 0; i < n; i++) {
            bench_client *c = static_cast<bench_client *>(events[i].data.ptr);
            while (c->read_payload(buf.data(), buf.size(), ignored) >= 0 && !c->closed)
                continue;
            if (c->closed)
                epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
        }
    }
    ::close(ep);
}

} // namespace

int run_latency(const options &o)
{
    if (o.clients < 2) {
        std::fprintf(stderr, "!! latency needs at least 2 clients\n");
        return -1;
    }
    std::vector<std::unique_ptr<bench_client>> clients;
    if (open_clients(o, clients, o.clients) != 0)
        return -1;
    bench_client &a = *clients[0];
    bench_client &b = *clients[1];
    a.set_timeouts(2000, 2000);
    b.set_timeouts(2000, 2000);
    std::vector<bench_client *> idle;
    for (size_t i = 2; i < clients.size(); i++)
        idle.push_back(clients[i].get());
    settle(o);

    int warm = std::max(50, o.trips / 10);
    uint64_t total = uint64_t(warm + o.trips);
    std::atomic<int> stop{0};
    std::atomic<int> b_failed{0};
    std::thread idle_thread(drain, idle, std::ref(stop));
    double cpu_start = cpu_seconds();
    std::thread b_thread([&] {
        std::vector<uint8_t> buf(256 * 1024), out(o.size + 14);
        record_check from_a;
        for (uint64_t k = 0; k < total; k++) {
            if (receive_until(b, from_a, (k + 1) * o.size, buf) != 0 ||
                send_message(b, o, k, out) != 0) {
                b_failed.store(1);
                return;
            }
        }
    });

    std::vector<uint8_t> buf(256 * 1024), out(o.size + 14);
    std::vector<double> rtt_us;
    rtt_us.reserve(size_t(o.trips));
    record_check from_b;
    int failed = 0;
    for (uint64_t k = 0; k < total; k++) {
        uint64_t t0 = now_ns();
        if (send_message(a, o, k, out) != 0 || receive_until(a, from_b, (k + 1) * o.size, buf)) {
            failed = 1;
            break;
        }
        if (k >= uint64_t(warm))
            rtt_us.push_back(double(now_ns() - t0) / 1e3);
    }
    if (failed)
        b.close(); // unblocks B's read
    b_thread.join();
    stop.store(1);
    idle_thread.join();
    double cpu = cpu_seconds() - cpu_start;
    if (failed || b_failed.load() || rtt_us.empty()) {
        std::printf("scenario=latency kind=%s clients=%d size=%zu trips=%zu verified=FAILED\n",
                    kind_name(o.kind), o.clients, o.size, rtt_us.size());
        return 1;
    }
    std::sort(rtt_us.begin(), rtt_us.end());
    auto pct = [&](double p) {
        size_t i = size_t(p / 100.0 * double(rtt_us.size()) + 0.999999);
        return rtt_us[std::min(rtt_us.size() - 1, i ? i - 1 : 0)];
    };
    std::printf("scenario=latency kind=%s clients=%d size=%zu trips=%zu p50_us=%.1f p90_us=%.1f "
                "p99_us=%.1f max_us=%.1f verified=ok gen_cpu_s=%.2f\n",
                kind_name(o.kind), o.clients, o.size, rtt_us.size(), pct(50), pct(90), pct(99),
                rtt_us.back(), cpu);
    std::fflush(stdout);
    return 0;
}
