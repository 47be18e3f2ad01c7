// bench/loadgen/fanout.cpp - one sender, every other client receives.
//
// The sender writes the record stream in messages of `size` bytes for `secs` seconds as
// fast as the server takes them; receiver threads read, unwrap and check every byte.
// When the sender stops, receivers read on until each has the whole stream or nothing
// arrived for `drain_ms`. Against the trivial sink the roles differ: the sink swallows
// the sender's bytes and writes its own stream to each receiver, and counting stops
// with the sender's time, which measures what this generator's receivers can absorb
// and check; the sender stays silent then.
//
// With a stall time (-T) the last receiver stops reading at that moment and never reads
// again, as a client whose application hung would; a sampler notes when the server drops
// it and what the healthy receivers got before the stall, while it lasted and after.
//
// With an offered rate (-R) the sender writes no faster than that, in whole messages, a
// batch every 10 ms. With a server PID (--server-pid) the server's resident memory is read
// before the clients connect, once all are connected and every --rss-every seconds until
// the receivers are done: what each client costs the server and whether that grows.
#include "bench/loadgen/scenario.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>

namespace
{

struct receiver {
    bench_client *client = nullptr;
    record_check check;
    uint64_t last_ns = 0; // arrival of the last byte
    uint8_t failed = 0;   // the connection failed or closed early
    uint8_t stalls = 0;   // stops reading at the stall time
    uint8_t stopped = 0;  // has stopped reading
};

struct shared_state {
    uint64_t start_ns = 0;
    uint64_t stop_ns = 0;             // sink mode: counting ends here
    std::atomic<uint64_t> sent{0};    // stream bytes sent, valid once sender_done is set
    std::atomic<int> sender_done{0};  // 1 done, -1 the sender failed
    uint64_t stall_ns = 0;            // the stalling receiver stops reading here (0: never)
    std::atomic<uint64_t> healthy{0}; // stream bytes received by the other receivers
};

// True while /proc/net/tcp lists the server's end of the connection to client_port
// (local port server_port) as established.
bool server_end_established(uint16_t server_port, uint16_t client_port)
{
    FILE *f = std::fopen("/proc/net/tcp", "r");
    if (!f)
        return true;
    char line[256];
    bool up = false;
    while (std::fgets(line, sizeof(line), f)) {
        unsigned local = 0, remote = 0, state = 0;
        if (std::sscanf(line, " %*d: %*8x:%4x %*8x:%4x %2x", &local, &remote, &state) == 3 &&
            local == server_port && remote == client_port) {
            up = state == 1;
            break;
        }
    }
    std::fclose(f);
    return up;
}

int receive_loop(const options &o, std::vector<receiver *> mine, shared_state &s)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        std::perror("!! epoll_create1");
        return -1;
    }
    for (receiver *r : mine) {
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.ptr = r;
        epoll_ctl(ep, EPOLL_CTL_ADD, r->client->fd, &ev);
    }
    static thread_local std::vector<uint8_t> buf(256 * 1024);
    uint64_t last_progress = now_ns();
    std::vector<receiver *> pending;
    epoll_event events[64];
    for (;;) {
        int timeout = pending.empty() ? 20 : 0;
        int n = epoll_wait(ep, events, 64, timeout);
        std::vector<receiver *> ready;
        for (int i = 0; i < n; i++)
            ready.push_back(static_cast<receiver *>(events[i].data.ptr));
        for (receiver *r : pending)
            if (std::find(ready.begin(), ready.end(), r) == ready.end())
                ready.push_back(r);
        pending.clear();
        uint64_t t = now_ns();
        for (receiver *r : ready) {
            if (r->failed || r->stopped)
                continue;
            if (r->stalls && t >= s.stall_ns) {
                r->stopped = 1;
                epoll_ctl(ep, EPOLL_CTL_DEL, r->client->fd, nullptr);
                continue;
            }
            // A few reads per wake-up, so one busy connection cannot starve the others.
            for (int k = 0; k < 4; k++) {
                long got = r->client->read_payload(buf.data(), buf.size(), r->check);
                if (got == -2)
                    break;
                if (got < 0 || r->client->closed) {
                    r->failed = 1;
                    epoll_ctl(ep, EPOLL_CTL_DEL, r->client->fd, nullptr);
                    break;
                }
                if (got > 0 && !r->stalls)
                    s.healthy.fetch_add(uint64_t(got), std::memory_order_relaxed);
                if (got > 0 && (!o.sink || t < s.stop_ns)) {
                    r->last_ns = t;
                    last_progress = t;
                }
                if (o.sink && t >= s.stop_ns)
                    break;
            }
            if (!r->failed && r->client->has_pending())
                pending.push_back(r);
        }
        if (o.sink) {
            if (t >= s.stop_ns && s.sender_done.load())
                break;
            continue;
        }
        int done = s.sender_done.load();
        if (done == 0)
            continue;
        uint64_t total = s.sent.load();
        bool all = true;
        for (receiver *r : mine)
            if (!r->failed && !r->stalls && !r->check.bad && r->check.offset < total)
                all = false;
        if (all || done < 0 || t - last_progress > uint64_t(o.drain_ms) * 1000000ull)
            break;
    }
    ::close(ep);
    return 0;
}

} // namespace

int run_fanout(const options &o)
{
    if (o.clients < 2) {
        std::fprintf(stderr, "!! fanout needs at least 2 clients\n");
        return -1;
    }
    const long rss_before = o.server_pid ? rss_kib(o.server_pid) : -1;
    const uint64_t connect_start = now_ns();
    std::vector<std::unique_ptr<bench_client>> clients;
    if (open_clients(o, clients, o.clients) != 0) {
        std::printf("scenario=fanout kind=%s clients=%d size=%zu verified=SETUP_FAILED\n",
                    kind_name(o.kind), o.clients, o.size);
        return -1;
    }
    bench_client &sender = *clients[0];
    std::vector<receiver> receivers(clients.size() - 1);
    for (size_t i = 1; i < clients.size(); i++) {
        receivers[i - 1].client = clients[i].get();
        if (o.sink) {
            // Asks the sink for its stream: 'R' raw, or a masked one-byte frame.
            uint8_t hello[8];
            size_t h = 0;
            if (o.kind == client_kind::ws || o.kind == client_kind::wss)
                h = bench_client::frame_header(hello, 1, 0);
            hello[h] = 'R';
            if (clients[i]->send_all(hello, h + 1, now_ns() + 1000000000ull) != 0)
                return -1;
        }
        if (clients[i]->set_nonblocking() != 0)
            return -1;
    }
    const double connect_secs = double(now_ns() - connect_start) / 1e9; // the settle left out
    settle(o);
    const long rss_connected = o.server_pid ? rss_kib(o.server_pid) : -1;

    shared_state s;
    s.start_ns = now_ns();
    s.stop_ns = s.start_ns + uint64_t(o.secs * 1e9);
    receiver *stalled = nullptr;
    if (o.stall_secs > 0 && !o.sink && receivers.size() >= 2) {
        stalled = &receivers.back();
        stalled->stalls = 1;
        s.stall_ns = s.start_ns + uint64_t(o.stall_secs * 1e9);
    }
    // Healthy bytes at the stall and at the drop. The server's FIN waits behind the bytes
    // the stalled client never reads, so the drop shows on the server's end of the
    // connection: it leaves the established state (loopback, so the table is ours to read).
    uint16_t stalled_port = 0;
    if (stalled) {
        sockaddr_in a = {};
        socklen_t len = sizeof(a);
        getsockname(stalled->client->fd, reinterpret_cast<sockaddr *>(&a), &len);
        stalled_port = ntohs(a.sin_port);
    }
    std::atomic<int> sampling{1};
    uint64_t at_stall = 0, at_drop = 0, drop_ns = 0;
    std::thread sampler;
    if (stalled)
        sampler = std::thread([&] {
            while (sampling.load()) {
                uint64_t t = now_ns();
                uint64_t got = s.healthy.load();
                if (t < s.stall_ns)
                    at_stall = got;
                if (t >= s.stall_ns && !drop_ns) {
                    if (!server_end_established(o.port, stalled_port)) {
                        drop_ns = t;
                        at_drop = got;
                    }
                }
                timespec ts = {0, 20000000};
                nanosleep(&ts, nullptr);
            }
        });
    // The server's memory every rss_every seconds from the start of sending until the
    // receivers are done.
    std::vector<long> rss_samples;
    std::mutex rss_lock;
    std::thread rss_sampler;
    if (o.server_pid)
        rss_sampler = std::thread([&] {
            uint64_t next = s.start_ns;
            while (sampling.load()) {
                if (now_ns() >= next) {
                    long kib = rss_kib(o.server_pid);
                    std::lock_guard<std::mutex> hold(rss_lock);
                    rss_samples.push_back(kib);
                    next += uint64_t(o.rss_every * 1e9);
                }
                timespec ts = {0, 50000000};
                nanosleep(&ts, nullptr);
            }
        });
    double cpu_start = cpu_seconds();

    int threads = std::max(1, std::min(o.threads, int(receivers.size())));
    std::vector<std::vector<receiver *>> parts(static_cast<size_t>(threads));
    for (size_t i = 0; i < receivers.size(); i++)
        parts[i % size_t(threads)].push_back(&receivers[i]);
    std::vector<std::thread> pool;
    for (auto &part : parts)
        pool.emplace_back([&o, part, &s] { receive_loop(o, part, s); });

    // Whole messages per send(): a header (WebSocket) and `size` stream bytes each.
    bool framed = o.kind == client_kind::ws || o.kind == client_kind::wss;
    size_t message = o.size + (framed ? 14 : 0);
    size_t per_send = std::max<size_t>(1, o.batch / message);
    if (o.rate > 0)
        per_send = std::max<size_t>(1, std::min(per_send, size_t(o.rate / 100) / o.size));
    std::vector<uint8_t> out(per_send * message);
    uint64_t off = 0;
    int failed = 0;
    // Against the sink the sender stays silent: the receivers' ceiling is measured alone,
    // and a sender's own ceiling is at least the single-stream loopback rate.
    if (o.sink) {
        uint64_t wait = s.stop_ns - now_ns();
        timespec ts = {time_t(wait / 1000000000ull), long(wait % 1000000000ull)};
        nanosleep(&ts, nullptr);
    }
    while (!o.sink && now_ns() < s.stop_ns) {
        if (o.rate > 0) {
            // Ahead of the offered rate: wait until this batch is due.
            uint64_t due_ns = s.start_ns + uint64_t(double(off) / o.rate * 1e9);
            uint64_t t = now_ns();
            if (due_ns > t) {
                uint64_t wait = std::min(due_ns - t, s.stop_ns - t);
                timespec ts = {time_t(wait / 1000000000ull), long(wait % 1000000000ull)};
                nanosleep(&ts, nullptr);
                continue;
            }
        }
        size_t used = 0;
        for (size_t m = 0; m < per_send; m++) {
            uint64_t mask = 0;
            if (framed) {
                used += bench_client::frame_header(out.data() + used, o.size, sender.mask64);
                mask = sender.mask64;
            }
            record_stream::fill(off, out.data() + used, o.size, mask);
            used += o.size;
            off += o.size;
        }
        uint64_t limit = now_ns() + uint64_t(o.drain_ms) * 1000000ull;
        if (sender.send_all(out.data(), used, limit) != 0) {
            failed = 1;
            break;
        }
    }
    uint64_t send_end = now_ns();
    uint64_t at_end = s.healthy.load();
    s.sent.store(off);
    s.sender_done.store(failed ? -1 : 1);
    for (std::thread &t : pool)
        t.join();
    double cpu = cpu_seconds() - cpu_start;
    sampling.store(0);
    if (sampler.joinable())
        sampler.join();
    if (rss_sampler.joinable())
        rss_sampler.join();
    const long rss_end = o.server_pid ? rss_kib(o.server_pid) : -1;
    // Thousands of orderly closes would leave as many ports in TIME_WAIT, and a few large
    // rooms in a row would run out of them: large rooms end with resets.
    for (auto &c : clients)
        c->close(o.clients > 256);

    uint64_t delivered = 0;
    uint64_t last = 0;
    double min_rx = 1e30;
    int short_count = 0, bad_count = 0, failed_count = 0;
    uint64_t first_bad = UINT64_MAX;
    for (receiver &r : receivers) {
        if (r.stalls)
            continue;
        uint64_t end = o.sink ? s.stop_ns : r.last_ns;
        double secs = end > s.start_ns ? double(end - s.start_ns) / 1e9 : 0;
        uint64_t got = r.check.offset;
        delivered += got;
        last = std::max(last, end);
        min_rx = std::min(min_rx, secs > 0 ? double(got) / secs / 1e6 : 0.0);
        if (r.check.bad) {
            bad_count++;
            first_bad = std::min(first_bad, r.check.bad_offset);
        }
        if (!o.sink && got < off)
            short_count++;
        if (r.failed && !o.sink)
            failed_count++;
    }
    double send_secs = double(send_end - s.start_ns) / 1e9;
    double all_secs = last > s.start_ns ? double(last - s.start_ns) / 1e9 : send_secs;
    bool ok = !failed && bad_count == 0 && short_count == 0;
    char verdict[160];
    if (ok)
        std::snprintf(verdict, sizeof(verdict), "ok");
    else if (bad_count)
        std::snprintf(verdict, sizeof(verdict), "MISMATCH:%d_receivers_first_at_byte_%llu",
                      bad_count, static_cast<unsigned long long>(first_bad));
    else if (failed)
        std::snprintf(verdict, sizeof(verdict), "SENDER_FAILED");
    else
        std::snprintf(verdict, sizeof(verdict), "SHORT:%d_receivers_%d_closed", short_count,
                      failed_count);
    std::printf("scenario=fanout kind=%s clients=%d size=%zu secs=%.2f sent_bytes=%llu "
                "sent_MBps=%.1f delivered_bytes=%llu delivered_MBps=%.1f min_rx_MBps=%.1f "
                "verified=%s gen_cpu_s=%.2f%s",
                kind_name(o.kind), o.clients, o.size, send_secs,
                static_cast<unsigned long long>(off), double(off) / send_secs / 1e6,
                static_cast<unsigned long long>(delivered), double(delivered) / all_secs / 1e6,
                min_rx, verdict, cpu, o.sink ? " sink=1" : "");
    if (stalled) {
        // Rates per healthy receiver; "after" runs from the drop to the end of sending.
        double healthy = double(receivers.size() - 1);
        auto rate = [&](uint64_t bytes, uint64_t from, uint64_t to) {
            return to > from ? double(bytes) / healthy / (double(to - from) / 1e9) / 1e6 : -1.0;
        };
        bool dropped = drop_ns != 0 && drop_ns < send_end;
        std::printf(" stall_s=%.2f dropped_after_s=%.2f before_MBps=%.1f during_MBps=%.1f "
                    "after_MBps=%.1f",
                    o.stall_secs, drop_ns ? double(drop_ns - s.stall_ns) / 1e9 : -1.0,
                    rate(at_stall, s.start_ns, s.stall_ns),
                    drop_ns ? rate(at_drop - at_stall, s.stall_ns, drop_ns) : -1.0,
                    dropped ? rate(at_end - at_drop, drop_ns, send_end) : -1.0);
    }
    std::printf(" connect_s=%.2f offered_Bps=%.0f", connect_secs, o.rate);
    if (o.server_pid) {
        // Per client: what connecting them all added, over the memory the server held
        // before (its arena and buffers made at start-up). Growth: the last sample over the
        // memory right after connecting.
        long most = rss_connected;
        char series[2048] = "-";
        size_t used = 0;
        for (long kib : rss_samples) {
            most = std::max(most, kib);
            if (used + 24 < sizeof(series))
                used += size_t(std::snprintf(series + used, sizeof(series) - used, "%s%ld",
                                             used ? "," : "", kib));
        }
        most = std::max(most, rss_end);
        std::printf(" rss_before_kib=%ld rss_connected_kib=%ld rss_per_client_B=%.0f "
                    "rss_max_kib=%ld rss_end_kib=%ld rss_growth_kib=%ld rss_series_kib=%s",
                    rss_before, rss_connected,
                    double(rss_connected - rss_before) * 1024.0 / double(o.clients), most, rss_end,
                    rss_end - rss_connected, series);
    }
    std::printf("\n");
    std::fflush(stdout);
    return ok ? 0 : 1;
}
