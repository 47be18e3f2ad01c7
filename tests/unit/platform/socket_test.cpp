// TCP sockets on the loopback interface, IPv4 and IPv6: the listener the relay makes, data
// both ways, an orderly end and a reset as the relay's reads and sends see them, the error
// codes the engine acts on, socket options, and address text.
#include "platform/socket.h"

#include "loopback.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace
{

class PlatformSocket : public ::testing::TestWithParam<const char *>
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(platform_net_start(), 0);
        listener = loopback::listen_on(at, GetParam());
        if (listener == INVALID_SOCK && at.family == 6)
            GTEST_SKIP() << "no IPv6 loopback here";
        ASSERT_NE(listener, INVALID_SOCK);
        ASSERT_NE(at.port, 0);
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
        client = loopback::connect_to(at);
        ASSERT_NE(client, INVALID_SOCK);
        sock_addr peer;
        server = platform_accept_from(listener, peer);
        ASSERT_NE(server, INVALID_SOCK);
        char text[SOCK_ADDR_TEXT];
        ASSERT_EQ(platform_address_text(peer, text, sizeof text), 0);
        EXPECT_STREQ(text, GetParam());
        EXPECT_NE(peer.port, 0);
    }

    sock_addr at;
    socket_t listener = INVALID_SOCK;
    socket_t client = INVALID_SOCK;
    socket_t server = INVALID_SOCK;
};

INSTANTIATE_TEST_SUITE_P(Loopback, PlatformSocket, ::testing::Values("127.0.0.1", "::1"));

TEST_P(PlatformSocket, ConnectedPairCarriesDataBothWaysUntilAnOrderlyEnd)
{
    connect_pair();
    char buf[16] = {};
    ASSERT_EQ(loopback::send_bytes(client, "hello", 5), 5);
    ASSERT_EQ(platform_recv(server, buf, sizeof buf), 5);
    EXPECT_EQ(memcmp(buf, "hello", 5), 0);
    ASSERT_EQ(loopback::send_bytes(server, "back", 4), 4);
    ASSERT_EQ(platform_recv(client, buf, sizeof buf), 4);
    EXPECT_EQ(memcmp(buf, "back", 4), 0);

    // The sending direction ends; the other still carries data.
    ASSERT_EQ(platform_shutdown_send(client), 0);
    EXPECT_EQ(platform_recv(server, buf, sizeof buf), 0); // orderly end reads as 0
    ASSERT_EQ(loopback::send_bytes(server, "late", 4), 4);
    ASSERT_EQ(platform_recv(client, buf, sizeof buf), 4);
}

// A gathered send puts its pieces on the wire in order, as one stream.
TEST_P(PlatformSocket, GatheredSendKeepsThePiecesInOrder)
{
    connect_pair();
    const std::string a = "first ", b = "second ", c = "third";
    const sock_buf pieces[] = {{reinterpret_cast<const uint8_t *>(a.data()), a.size()},
                               {reinterpret_cast<const uint8_t *>(b.data()), 0},
                               {reinterpret_cast<const uint8_t *>(b.data()), b.size()},
                               {reinterpret_cast<const uint8_t *>(c.data()), c.size()}};
    const int64_t total = static_cast<int64_t>(a.size() + b.size() + c.size());
    ASSERT_EQ(platform_sendv(server, pieces, 4), total);
    std::string got;
    char buf[64];
    while (static_cast<int64_t>(got.size()) < total) {
        const int64_t n = platform_recv(client, buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, a + b + c);
}

// A reset ends the peer's read with a reset code, and a send to the dead connection fails
// with one instead of raising SIGPIPE.
TEST_P(PlatformSocket, ResetReachesReadsAndSendsWithoutSigpipe)
{
    connect_pair();
    ASSERT_EQ(loopback::reset_on_close(client), 0);
    ASSERT_EQ(platform_closesocket(client), 0);
    client = INVALID_SOCK;

    char buf[4];
    EXPECT_EQ(platform_recv(server, buf, sizeof buf), -1);
    EXPECT_EQ(platform_socket_error(), SOCK_ERR_CONNRESET);

    // With the default action SIGPIPE would end this test binary.
    void (*before)(int) = signal(SIGPIPE, SIG_DFL);
    int64_t sent = 0;
    for (int i = 0; i < 4 && sent >= 0; ++i)
        sent = loopback::send_bytes(server, "late", 4);
    signal(SIGPIPE, before);
    EXPECT_EQ(sent, -1);
    const int code = platform_socket_error();
    EXPECT_TRUE(code == EPIPE || code == SOCK_ERR_CONNRESET) << code;
}

TEST_P(PlatformSocket, PortInUseCannotBeBound)
{
    socket_t second = platform_socket_for(at, SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
    ASSERT_NE(second, INVALID_SOCK);
    ASSERT_EQ(platform_set_option(second, sock_option::reuseaddr, 1), 0);
    EXPECT_EQ(platform_bind_to(second, at), -1);
    EXPECT_EQ(platform_socket_error(), EADDRINUSE);
    platform_closesocket(second);
}

TEST(PlatformSocketErrors, AreKeptPerThread)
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

struct option_case {
    sock_option opt;
    int value;
};

// The options the relay sets on its listener and its connections.
const option_case every_option[] = {
    {sock_option::rcvbuf, 65536}, {sock_option::sndbuf, 65536}, {sock_option::nodelay, 1},
    {sock_option::reuseaddr, 1},  {sock_option::keepalive, 1},  {sock_option::keepidle, 30},
    {sock_option::keepintvl, 5},  {sock_option::keepcnt, 3},
};

TEST(PlatformSocketOptions, EveryOptionIsAcceptedByATcpSocket)
{
    for (const option_case &c : every_option) {
        SCOPED_TRACE(static_cast<int>(c.opt));
        socket_t s = platform_socket_for(sock_addr{}, SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
        ASSERT_NE(s, INVALID_SOCK);
        EXPECT_EQ(platform_set_option(s, c.opt, c.value), 0) << platform_socket_error();
        platform_closesocket(s);
        EXPECT_EQ(platform_set_option(s, c.opt, c.value), -1); // closed descriptor
    }
}

struct address_case {
    const char *text;
    int parsed;        // platform_parse_address()'s result
    uint8_t family;    // when parsed
    const char *shown; // platform_address_text() of the result
};

const address_case addresses[] = {
    {"127.0.0.1", 0, 4, "127.0.0.1"},
    {"0.0.0.0", 0, 4, "0.0.0.0"},
    {"255.255.255.255", 0, 4, "255.255.255.255"},
    {"::1", 0, 6, "::1"},
    {"::", 0, 6, "::"},
    {"2001:DB8::0:1", 0, 6, "2001:db8::1"},
    {"::ffff:10.0.0.1", 0, 6, "::ffff:10.0.0.1"},
    {"localhost", -1, 0, nullptr},
    {"1.2.3.256", -1, 0, nullptr},
    {"127.0.0.1:81", -1, 0, nullptr},
    {"[::1]", -1, 0, nullptr},
    {"", -1, 0, nullptr},
    {nullptr, -1, 0, nullptr},
};

TEST(PlatformSocketText, AddressesParseAndPrint)
{
    for (const address_case &c : addresses) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        sock_addr a;
        ASSERT_EQ(platform_parse_address(c.text, a), c.parsed);
        if (c.parsed != 0)
            continue;
        EXPECT_EQ(a.family, c.family);
        char text[SOCK_ADDR_TEXT];
        ASSERT_EQ(platform_address_text(a, text, sizeof text), 0);
        EXPECT_STREQ(text, c.shown);
    }
}

TEST(PlatformSocketText, ByteOrder)
{
    uint16_t n = platform_htons(0x1234);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&n)[0], 0x12);
    EXPECT_EQ(platform_ntohs(n), 0x1234);
}

} // namespace
