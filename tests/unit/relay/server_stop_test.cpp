// How a listening run ends: a stop signal ends every connection and returns 0 within a
// second, whatever the slots are doing; a port that cannot be listened on returns -1.
#include "engine_harness.h"

namespace
{

using harness::client;

class ServerStop : public harness::server_fixture
{
};

TEST_F(ServerStop, SignalEndsRelayingAndDetectingConnectionsAndReturnsZero)
{
    start(record());
    client relaying, ws, detecting;
    connect_relaying(relaying);
    ASSERT_TRUE(ws.connect(port));
    ASSERT_TRUE(ws.send(harness::ws_request()));
    ASSERT_FALSE(ws.recv_head().empty());
    ASSERT_TRUE(detecting.connect(port)); // silent: still in protocol detection
    ASSERT_TRUE(harness::wait_until([&] { return engine->active_count.load() == 3; }));

    stop(); // run_server() returns 0 within a second
    // Each client reads its goodbye (a close frame with 1001 for the WebSocket client,
    // nothing for the others) and then the end of the connection.
    struct expected_end {
        client *c;
        std::string last_bytes;
    };
    const expected_end ends[] = {
        {&relaying, ""}, {&ws, std::string("\x88\x02\x03\xE9", 4)}, {&detecting, ""}};
    for (const expected_end &e : ends) {
        std::string got;
        int closed = 0;
        for (int i = 0; i < 10 && closed == 0; i++)
            got += e.c->recv_for(100, &closed);
        EXPECT_EQ(closed, -1);
        EXPECT_EQ(got, e.last_bytes);
    }
    EXPECT_EQ(engine->active_count.load(), 0);
    EXPECT_EQ(engine->so_listen.load(), INVALID_SOCK);
}

TEST_F(ServerStop, PortAlreadyListenedOnReturnsMinusOne)
{
    G_CONFIG c = record();
    socket_t taken = platform_socket(SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
    sock_addr4 a;
    a.addr = harness::LOOPBACK;
    a.port = platform_htons(c.port_local);
    ASSERT_EQ(platform_bind(taken, a), 0);
    ASSERT_EQ(platform_listen(taken, 1), 0);

    start(c);
    runner.join();
    EXPECT_EQ(run_result, -1);
    EXPECT_EQ(engine->so_listen.load(), INVALID_SOCK);
    platform_closesocket(taken);
}

} // namespace
