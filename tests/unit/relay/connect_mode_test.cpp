// Connect mode against a listener in the test: every slot connects from its own local
// port, the connected slots relay nothing among themselves, a refused connection stops the
// slots from there on, and the run ends when the remote has closed every connection.
#include "engine_harness.h"

#include <algorithm>
#include <set>

namespace
{

class ConnectMode : public ::testing::Test
{
  protected:
    socket_t remote = INVALID_SOCK; // the test's listener, the "server" of this mode
    uint16_t remote_port = 0;
    std::unique_ptr<G_SOCKET> engine;
    std::thread runner;
    int run_result = 1234;

    void SetUp() override
    {
        ASSERT_EQ(platform_net_start(), 0);
    }

    void listen_remote()
    {
        remote = platform_socket(SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
        sock_addr4 a;
        a.addr = harness::LOOPBACK;
        ASSERT_EQ(platform_bind(remote, a), 0);
        ASSERT_EQ(platform_listen(remote, 8), 0);
        remote_port = platform_local_port(remote);
        platform_set_option(remote, sock_option::rcvtimeo_ms, harness::CLIENT_TIMEOUT_MS);
    }

    static G_CONFIG record(uint16_t port_remote, uint16_t port_local, uint16_t connections)
    {
        G_CONFIG c;
        c.verbose = false;
        c.listen = false;
        c.connections = connections;
        strcpy(c.addr_local, "127.0.0.1");
        strcpy(c.addr_remote, "127.0.0.1");
        c.port_remote = port_remote;
        c.port_local = port_local;
        return c;
    }

    void run(const G_CONFIG &c)
    {
        engine = std::make_unique<G_SOCKET>(c);
        engine->build_addresses();
        runner = std::thread([this] { run_result = engine->run_client(); });
    }

    // run_client() has returned within ms milliseconds.
    bool joined_within(int ms)
    {
        std::atomic<bool> done{false};
        std::thread watch([&] {
            runner.join();
            done = true;
        });
        bool ok = harness::wait_until([&] { return done.load(); }, ms);
        if (!ok)
            request_stop("SIGTERM"); // unblock the run so the test can end
        watch.join();
        return ok;
    }

    void TearDown() override
    {
        if (runner.joinable()) {
            request_stop("SIGTERM");
            runner.join();
        }
        engine.reset();
        if (remote != INVALID_SOCK)
            platform_closesocket(remote);
    }
};

// Three consecutive local ports that are free right now (host order), 0 if none found.
uint16_t free_port_run(int count)
{
    for (int attempt = 0; attempt < 20; attempt++) {
        uint16_t base = harness::free_port();
        if (base == 0 || base > 65535 - count)
            continue;
        bool all_free = true;
        for (int i = 0; i < count && all_free; i++) {
            socket_t s = platform_socket(SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
            sock_addr4 a;
            a.addr = harness::LOOPBACK;
            a.port = platform_htons(static_cast<uint16_t>(base + i));
            all_free = platform_bind(s, a) == 0;
            platform_closesocket(s);
        }
        if (all_free)
            return base;
    }
    return 0;
}

TEST_F(ConnectMode, SlotsBindConsecutivePortsAndRelayNothingAmongThemselves)
{
    listen_remote();
    uint16_t base = free_port_run(3);
    ASSERT_NE(base, 0);
    run(record(remote_port, base, 3));

    socket_t peers[3];
    std::set<uint16_t> ports;
    for (socket_t &p : peers) {
        sock_addr4 from;
        p = platform_accept(remote, from);
        ASSERT_NE(p, INVALID_SOCK);
        platform_set_option(p, sock_option::rcvtimeo_ms, 300);
        ports.insert(platform_ntohs(from.port));
    }
    EXPECT_EQ(ports, (std::set<uint16_t>{base, static_cast<uint16_t>(base + 1),
                                         static_cast<uint16_t>(base + 2)}));
    ASSERT_TRUE(harness::wait_until([&] { return engine->active_count.load() == 3; }));

    // What the remote sends to one slot is read there and reaches no other connection.
    ASSERT_EQ(platform_send(peers[0], "to slot", 7), 7);
    char buf[64];
    for (socket_t p : peers)
        EXPECT_EQ(platform_recv(p, buf, sizeof buf), -1); // time-out: nothing arrived

    // The run ends once the remote has closed every connection.
    for (socket_t p : peers)
        platform_closesocket(p);
    ASSERT_TRUE(joined_within(3000));
    EXPECT_EQ(run_result, 0);
    EXPECT_EQ(engine->cfg.port_local, base + 3);
    EXPECT_EQ(engine->active_count.load(), 0);
}

TEST_F(ConnectMode, RefusedConnectionStopsEverySlotAndTheRunEnds)
{
    uint16_t nobody = harness::free_port(); // nothing listens there
    run(record(nobody, 0, 4));
    ASSERT_TRUE(joined_within(3000));
    EXPECT_EQ(run_result, 0);
    for (uint32_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(engine->tasks[i].state(), slot_state::stopping);
        EXPECT_EQ(engine->tasks[i].tls.so.load(), INVALID_SOCK);
    }
}

TEST_F(ConnectMode, BindFailureEndsTheRunWithMinusOne)
{
    listen_remote();
    // The local port is the remote's listening port: bind() fails for the first slot.
    run(record(remote_port, remote_port, 2));
    ASSERT_TRUE(joined_within(3000));
    EXPECT_EQ(run_result, -1);
}

} // namespace
