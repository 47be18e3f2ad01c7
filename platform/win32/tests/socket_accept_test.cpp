// Winsock against what the engine relies on from Linux: a port in use cannot be bound
// although the listener sets reuseaddr, and a connection reset before its accept is the
// peer's reset, not a broken listening socket.
#include "platform/socket.h"

#include "platform/loopback.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace
{

class Listener : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(platform_net_start(), 0);
        listener = loopback::listen_on(at);
        ASSERT_NE(listener, INVALID_SOCK);
    }

    void TearDown() override
    {
        if (listener != INVALID_SOCK)
            platform_closesocket(listener);
    }

    sock_addr at;
    socket_t listener = INVALID_SOCK;
};

// The listening socket sets reuseaddr; on Windows that must not let it take a port that
// another socket listens on.
TEST_F(Listener, APortInUseCannotBeBound)
{
    socket_t second = platform_socket_for(at, SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
    ASSERT_NE(second, INVALID_SOCK);
    EXPECT_EQ(platform_set_option(second, sock_option::reuseaddr, 1), 0);
    EXPECT_EQ(platform_bind_to(second, at), -1);
    EXPECT_EQ(platform_socket_error(), 10048); // WSAEADDRINUSE
    platform_closesocket(second);
}

// A client that resets its connection before the event loop accepts it must not look like
// a broken listening socket: the loops end the relay on any accept() failure that is
// neither a would-block nor the peer's reset. Wine's accept() fails such a connection with
// WSAENOTCONN (its address can no longer be read). Tried on a non-blocking listening
// socket, as the loops use it.
TEST_F(Listener, ConnectionResetBeforeItsAcceptIsThePeersReset)
{
    ASSERT_EQ(platform_set_nonblocking(listener), 0);
    socket_t late = loopback::connect_to(at);
    ASSERT_NE(late, INVALID_SOCK);
    ASSERT_EQ(loopback::reset_on_close(late), 0);
    ASSERT_EQ(platform_closesocket(late), 0);
    // The reset must have arrived before the accept; nothing can be watched for it here.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sock_addr peer;
    socket_t s = platform_accept_from(listener, peer);
    if (s != INVALID_SOCK) {
        // Taken whole, as Linux does: its first recv tells of the reset.
        char buf[8];
        int64_t n = platform_recv(s, buf, sizeof buf);
        const int code = platform_socket_error();
        EXPECT_TRUE(n == 0 ||
                    (n < 0 && (code == SOCK_ERR_CONNRESET || code == SOCK_ERR_CONNABORTED)))
            << n << " " << code;
        platform_closesocket(s);
        return;
    }
    const int code = platform_socket_error();
    EXPECT_TRUE(platform_would_block(code) || code == SOCK_ERR_CONNRESET ||
                code == SOCK_ERR_CONNABORTED)
        << code;
}

} // namespace
