// Blocking IPv4 sockets on 127.0.0.1: connection set-up, peek, time-outs, the error codes
// the engine acts on, and sends that never raise SIGPIPE.
#include "platform/socket.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace
{

const uint32_t LOOPBACK = 0x0100007F; // 127.0.0.1 in network order

class PlatformSocket : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(platform_net_start(), 0);
        listener = platform_socket(SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
        ASSERT_NE(listener, INVALID_SOCK);
        sock_addr4 a;
        a.addr = LOOPBACK;
        ASSERT_EQ(platform_bind(listener, a), 0);
        ASSERT_EQ(platform_listen(listener, 4), 0);
        port = platform_local_port(listener);
        ASSERT_NE(port, 0);
    }
    void TearDown() override
    {
        for (socket_t s : {client, server, listener})
            if (s != INVALID_SOCK)
                platform_closesocket(s);
    }
    // Connects client to the listener and accepts it into server.
    void connect_pair()
    {
        client = platform_socket(SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
        ASSERT_NE(client, INVALID_SOCK);
        sock_addr4 a;
        a.addr = LOOPBACK;
        a.port = platform_htons(port);
        ASSERT_EQ(platform_connect(client, a), 0);
        sock_addr4 peer;
        server = platform_accept(listener, peer);
        ASSERT_NE(server, INVALID_SOCK);
        EXPECT_EQ(peer.addr, LOOPBACK);
        EXPECT_NE(peer.port, 0);
    }

    socket_t listener = INVALID_SOCK;
    socket_t client = INVALID_SOCK;
    socket_t server = INVALID_SOCK;
    uint16_t port = 0; // host order
};

TEST_F(PlatformSocket, ConnectedPairCarriesDataBothWays)
{
    connect_pair();
    char buf[16] = {};
    ASSERT_EQ(platform_send(client, "hello", 5), 5);
    ASSERT_EQ(platform_recv(server, buf, sizeof buf), 5);
    EXPECT_EQ(memcmp(buf, "hello", 5), 0);
    ASSERT_EQ(platform_send(server, "back", 4), 4);
    ASSERT_EQ(platform_recv(client, buf, sizeof buf), 4);
    EXPECT_EQ(memcmp(buf, "back", 4), 0);

    ASSERT_EQ(platform_shutdown_both(client), 0);
    EXPECT_EQ(platform_recv(server, buf, sizeof buf), 0); // orderly close reads as 0
}

TEST_F(PlatformSocket, PeekLeavesTheBytesForTheNextRead)
{
    connect_pair();
    ASSERT_EQ(platform_send(client, "\x16\x03\x01\x00\x10\x01", 6), 6);
    char peeked[6] = {};
    ASSERT_EQ(platform_peek(server, peeked, sizeof peeked), 6);
    char read[6] = {};
    ASSERT_EQ(platform_recv(server, read, sizeof read), 6);
    EXPECT_EQ(memcmp(peeked, read, 6), 0);
    EXPECT_EQ(read[0], 0x16);
}

TEST_F(PlatformSocket, ReceiveTimeOutFailsWithTimedOut)
{
    connect_pair();
    ASSERT_EQ(platform_set_option(server, sock_option::rcvtimeo_ms, 100), 0);
    char buf[4];
    EXPECT_EQ(platform_recv(server, buf, sizeof buf), -1);
    EXPECT_EQ(platform_socket_error(), SOCK_ERR_TIMEDOUT);
    EXPECT_FALSE(platform_is_peer_reset(platform_socket_error()));
}

TEST_F(PlatformSocket, ShutdownOfListenerEndsABlockedAccept)
{
    std::atomic<socket_t> accepted{0};
    std::atomic<int> code{0};
    std::thread t([&] {
        sock_addr4 peer;
        accepted = platform_accept(listener, peer);
        code = platform_socket_error(); // this thread's own error
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(platform_shutdown_both(listener), 0);
    t.join();
    EXPECT_EQ(accepted, INVALID_SOCK);
    EXPECT_EQ(code, SOCK_ERR_CLOSED);
}

TEST_F(PlatformSocket, ErrorsAreKeptPerThread)
{
    char buf[1];
    EXPECT_EQ(platform_recv(INVALID_SOCK, buf, 1), -1);
    int mine = platform_socket_error();
    EXPECT_NE(mine, 0);
    int other = -1;
    std::thread([&] { other = platform_socket_error(); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(platform_socket_error(), mine);
}

// linger_abort turns close into a reset: the peer's read fails with a reset code, and a
// send to the dead connection fails with a reset code instead of raising SIGPIPE.
TEST_F(PlatformSocket, AbortiveCloseResetsThePeerWithoutSigpipe)
{
    connect_pair();
    ASSERT_EQ(platform_set_option(client, sock_option::linger_abort, 1), 0);
    ASSERT_EQ(platform_closesocket(client), 0);
    client = INVALID_SOCK;

    char buf[4];
    EXPECT_EQ(platform_recv(server, buf, sizeof buf), -1);
    EXPECT_EQ(platform_socket_error(), SOCK_ERR_CONNRESET);

    // With the default action SIGPIPE would end this test binary.
    void (*before)(int) = signal(SIGPIPE, SIG_DFL);
    int64_t sent = 0;
    for (int i = 0; i < 4 && sent >= 0; ++i)
        sent = platform_send(server, "late", 4);
    signal(SIGPIPE, before);
    EXPECT_EQ(sent, -1);
    EXPECT_TRUE(platform_is_peer_reset(platform_socket_error()));
}

TEST_F(PlatformSocket, ConnectToClosedPortIsRefused)
{
    // The port of a socket that is bound but never listens refuses connections.
    socket_t idle = platform_socket(SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
    ASSERT_NE(idle, INVALID_SOCK);
    sock_addr4 a;
    a.addr = LOOPBACK;
    ASSERT_EQ(platform_bind(idle, a), 0);
    a.port = platform_htons(platform_local_port(idle));

    client = platform_socket(SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
    ASSERT_NE(client, INVALID_SOCK);
    EXPECT_EQ(platform_connect(client, a), -1);
    EXPECT_EQ(platform_socket_error(), SOCK_ERR_CONNREFUSED);
    platform_closesocket(idle);
}

struct option_case {
    sock_option opt;
    int value;
};

const option_case every_option[] = {
    {sock_option::rcvbuf, 65536},     {sock_option::sndbuf, 65536},  {sock_option::nodelay, 1},
    {sock_option::fastopen, 16},      {sock_option::reuseaddr, 1},   {sock_option::keepalive, 1},
    {sock_option::keepidle, 30},      {sock_option::keepintvl, 5},   {sock_option::keepcnt, 3},
    {sock_option::rcvtimeo_ms, 1500}, {sock_option::sndtimeo_ms, 0}, {sock_option::linger_abort, 1},
};

TEST_F(PlatformSocket, EveryOptionIsAcceptedByATcpSocket)
{
    for (const option_case &c : every_option) {
        SCOPED_TRACE(static_cast<int>(c.opt));
        socket_t s = platform_socket(SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
        ASSERT_NE(s, INVALID_SOCK);
        EXPECT_EQ(platform_set_option(s, c.opt, c.value), 0) << platform_socket_error();
        platform_closesocket(s);
        EXPECT_EQ(platform_set_option(s, c.opt, c.value), -1); // closed descriptor
    }
}

struct addr_case {
    const char *text;
    uint32_t addr; // network order
};

const addr_case addresses[] = {
    {"127.0.0.1", 0x0100007F},
    {"0.0.0.0", 0},
    {"192.168.1.20", 0x1401A8C0},
    {"255.255.255.255", 0xFFFFFFFF},
    {"localhost", 0xFFFFFFFF},
    {"1.2.3.256", 0xFFFFFFFF},
    {"", 0xFFFFFFFF},
    {nullptr, 0xFFFFFFFF},
};

TEST(PlatformSocketText, InetAddr)
{
    for (const addr_case &c : addresses) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(platform_inet_addr(c.text), c.addr);
    }
}

TEST(PlatformSocketText, PeerResetCodes)
{
    EXPECT_TRUE(platform_is_peer_reset(SOCK_ERR_CONNABORTED));
    EXPECT_TRUE(platform_is_peer_reset(SOCK_ERR_CONNRESET));
    EXPECT_TRUE(platform_is_peer_reset(EPIPE)); // a send after the peer's reset
    EXPECT_FALSE(platform_is_peer_reset(SOCK_ERR_TIMEDOUT));
    EXPECT_FALSE(platform_is_peer_reset(SOCK_ERR_CONNREFUSED));
    EXPECT_FALSE(platform_is_peer_reset(SOCK_ERR_CLOSED));
    EXPECT_FALSE(platform_is_peer_reset(0));
}

TEST(PlatformSocketText, ByteOrder)
{
    uint16_t n = platform_htons(0x1234);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&n)[0], 0x12);
    EXPECT_EQ(platform_ntohs(n), 0x1234);
}

} // namespace
