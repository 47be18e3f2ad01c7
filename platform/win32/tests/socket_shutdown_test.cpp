// Winsock against what the engine relies on from Linux: a shutdown wakes the threads
// blocked on the socket, a closed listening socket ends accept() with SOCK_ERR_CLOSED, and
// a port in use cannot be bound.
#include "platform/socket.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace
{

constexpr uint32_t LOOPBACK = 0x0100007F; // 127.0.0.1 in network order
constexpr auto LIMIT = std::chrono::seconds(5);

class ConnectedPair : public testing::Test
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
        a.port = platform_htons(platform_local_port(listener));
        client = platform_socket(SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
        ASSERT_EQ(platform_connect(client, a), 0);
        sock_addr4 peer;
        server = platform_accept(listener, peer);
        ASSERT_NE(server, INVALID_SOCK);
    }

    void TearDown() override
    {
        for (socket_t s : {client, server, listener})
            if (s != INVALID_SOCK)
                platform_closesocket(s);
        platform_net_stop();
    }

    socket_t listener = INVALID_SOCK;
    socket_t client = INVALID_SOCK;
    socket_t server = INVALID_SOCK;
};

// The stop and the send time-out shut a connection down from another thread and count on
// its reader leaving recv() as after an orderly close.
TEST_F(ConnectedPair, ShutdownEndsABlockedReceiveAsAnOrderlyClose)
{
    std::future<int64_t> reader = std::async(std::launch::async, [&] {
        char buf[64];
        return platform_recv(server, buf, sizeof buf);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    platform_shutdown_both(server);
    ASSERT_EQ(reader.wait_for(LIMIT), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0);
}

// The relay takes a send that returns short as a connection that stopped reading: a
// blocking send must hand over the whole buffer while the peer keeps reading, however
// full the socket buffers get.
TEST_F(ConnectedPair, BlockingSendHandsOverTheWholeBuffer)
{
    platform_set_option(server, sock_option::sndbuf, 4096);
    platform_set_option(server, sock_option::sndtimeo_ms, 5000); // as the relay's writers
    const std::string data(4 << 20, 'x');
    std::future<uint64_t> reader = std::async(std::launch::async, [&] {
        static char buf[1 << 12];
        uint64_t got = 0;
        while (got < data.size()) {
            int64_t n = platform_recv(client, buf, sizeof buf);
            if (n <= 0)
                break;
            got += static_cast<uint64_t>(n);
        }
        return got;
    });
    // The connection's own reader waits in recv() meanwhile, as in the relay.
    std::future<int64_t> own_reader = std::async(std::launch::async, [&] {
        char buf[64];
        return platform_recv(server, buf, sizeof buf);
    });
    EXPECT_EQ(platform_send(server, data.data(), data.size()), static_cast<int64_t>(data.size()));
    ASSERT_EQ(reader.wait_for(LIMIT), std::future_status::ready);
    EXPECT_EQ(reader.get(), data.size());
    platform_shutdown_both(server);
    EXPECT_EQ(own_reader.wait_for(LIMIT), std::future_status::ready);
}

// A writer blocked because the peer reads nothing leaves send() with a code that is
// never reported.
TEST_F(ConnectedPair, ShutdownEndsABlockedSendSilently)
{
    platform_set_option(server, sock_option::sndbuf, 4096);
    std::future<int> writer = std::async(std::launch::async, [&] {
        static char block[1 << 16];
        for (;;) {
            if (platform_send(server, block, sizeof block) < 0)
                return platform_socket_error();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    platform_shutdown_both(server);
    ASSERT_EQ(writer.wait_for(LIMIT), std::future_status::ready);
    EXPECT_TRUE(platform_is_peer_reset(writer.get()));
}

TEST_F(ConnectedPair, ClosingTheListenerEndsABlockedAccept)
{
    std::future<int> acceptor = std::async(std::launch::async, [&] {
        sock_addr4 peer;
        socket_t s = platform_accept(listener, peer);
        return s == INVALID_SOCK ? platform_socket_error() : 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    socket_t old = listener;
    listener = INVALID_SOCK;
    platform_shutdown_both(old);
    platform_closesocket(old);
    ASSERT_EQ(acceptor.wait_for(LIMIT), std::future_status::ready);
    EXPECT_EQ(acceptor.get(), SOCK_ERR_CLOSED);
}

// The listening socket sets reuseaddr; on Windows that must not let it take a port that
// another socket listens on.
TEST_F(ConnectedPair, APortInUseCannotBeBound)
{
    socket_t second = platform_socket(SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
    ASSERT_NE(second, INVALID_SOCK);
    EXPECT_EQ(platform_set_option(second, sock_option::reuseaddr, 1), 0);
    sock_addr4 a;
    a.addr = LOOPBACK;
    a.port = platform_htons(platform_local_port(listener));
    EXPECT_EQ(platform_bind(second, a), -1);
    EXPECT_EQ(platform_socket_error(), 10048); // WSAEADDRINUSE
    platform_closesocket(second);
}

// A client that resets its connection before the event loop accepts it must not look like
// a broken listening socket: the loops end the relay on any accept() failure that is
// neither a would-block nor the peer's reset. Wine's accept() fails such a connection with
// WSAENOTCONN (its address can no longer be read). Both accept calls are tried, on a
// non-blocking listening socket as the loops use it.
TEST_F(ConnectedPair, ConnectionResetBeforeItsAcceptIsThePeersReset)
{
    ASSERT_EQ(platform_set_nonblocking(listener), 0);
    sock_addr4 a;
    a.addr = LOOPBACK;
    a.port = platform_htons(platform_local_port(listener));
    for (bool dual : {false, true}) {
        SCOPED_TRACE(dual ? "platform_accept_from" : "platform_accept");
        socket_t late = platform_socket(SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
        ASSERT_EQ(platform_connect(late, a), 0);
        ASSERT_EQ(platform_set_option(late, sock_option::linger_abort, 1), 0);
        ASSERT_EQ(platform_closesocket(late), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the reset arrives
        sock_addr peer6;
        sock_addr4 peer4;
        socket_t s =
            dual ? platform_accept_from(listener, peer6) : platform_accept(listener, peer4);
        if (s != INVALID_SOCK) {
            // Taken whole, as Linux does: its first recv tells of the reset.
            char buf[8];
            int64_t n = platform_recv(s, buf, sizeof buf);
            EXPECT_TRUE(n == 0 || (n < 0 && platform_is_peer_reset(platform_socket_error())))
                << n << " " << platform_socket_error();
            platform_closesocket(s);
            continue;
        }
        const int code = platform_socket_error();
        EXPECT_TRUE(platform_would_block(code) || code == SOCK_ERR_CONNRESET ||
                    code == SOCK_ERR_CONNABORTED)
            << code;
    }
}

} // namespace
