// close(): from another thread while a receive is blocked, twice, the calls that come
// after it, and the abortive close.
#include "tls/support.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace
{

using namespace tls_test;

// The session is freed exactly once whichever side gives back the last reference;
// AddressSanitizer reports a second free or a use after it.
TEST(TlsClose, FromAnotherThreadWhileRecvBlocks)
{
    served_context context;
    for (int round = 0; round < 12; round++) {
        SCOPED_TRACE(round);
        tls_link link;
        ASSERT_TRUE(link.ready);
        int64_t result = 1;
        std::thread reader([&] {
            uint8_t buf[256];
            result = link.srv.tls.recv(buf, sizeof buf);
        });
        // From before the receive has started to well inside it.
        std::this_thread::sleep_for(std::chrono::microseconds(round * round * 100));
        link.srv.tls.close();
        reader.join();
        EXPECT_LE(result, 0);
        EXPECT_EQ(link.srv.tls.ssl.load(), nullptr);
        EXPECT_EQ(link.srv.tls.so.load(), INVALID_SOCK);
        EXPECT_EQ(link.srv.tls.ssl_refs.load(), 0);
    }
}

TEST(TlsClose, FromAnotherThreadWhileSendBlocks)
{
    served_context context;
    tls_link link;
    ASSERT_TRUE(link.ready);
    std::vector<uint8_t> data(8 << 20); // more than the socket buffers take: send blocks
    int64_t result = 1;
    std::thread writer([&] { result = link.srv.tls.send(data.data(), data.size()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    link.srv.tls.close();
    writer.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(link.srv.tls.ssl_refs.load(), 0);
}

TEST(TlsClose, TwiceAndCallsAfterIt)
{
    served_context context;
    tls_link link;
    ASSERT_TRUE(link.ready);
    socket_t was = link.srv.tls.so;
    link.srv.tls.close();
    link.srv.tls.close();
    EXPECT_EQ(link.srv.tls.so.load(), INVALID_SOCK);
    EXPECT_EQ(link.srv.tls.so_copy.load(), was); // kept for messages
    EXPECT_EQ(link.srv.tls.ssl_refs.load(), 0);

    uint8_t buf[16] = {};
    EXPECT_EQ(link.srv.tls.recv(buf, sizeof buf), -1);
    EXPECT_NE(link.srv.tls.so_error.load(), 0);
    EXPECT_EQ(link.srv.tls.send(buf, sizeof buf), -1);
    EXPECT_EQ(link.srv.tls.tls_accept(), -1);
    EXPECT_EQ(link.srv.tls.ssl_error.load(), -1);

    // The client reads what was sent before (session tickets), then the end of the
    // stream without a close_notify.
    uint8_t rest[256];
    EXPECT_EQ(link.cli->read(rest, sizeof rest), -1);
    EXPECT_EQ(SSL_get_shutdown(link.cli->ssl) & SSL_RECEIVED_SHUTDOWN, 0);
}

TEST(TlsClose, TransportServesTheNextConnection)
{
    served_context context;
    tls_link first;
    ASSERT_TRUE(first.ready);
    first.srv.tls.close();

    socket_t s = INVALID_SOCK;
    socket_t cs = INVALID_SOCK;
    ASSERT_TRUE(connect_pair(s, cs));
    first.srv.take(s);
    SSL_CTX *ctx = client_ctx(TLS1_2_VERSION, TLS1_3_VERSION);
    {
        client cli(ctx, cs);
        bool client_ok = false;
        EXPECT_EQ(handshake_both(first.srv, cli, client_ok), 0);
        EXPECT_TRUE(client_ok);
        ASSERT_TRUE(cli.write("again", 5));
        uint8_t buf[16];
        EXPECT_EQ(first.srv.tls.recv(buf, sizeof buf), 5);
        first.srv.tls.close();
    }
    SSL_CTX_free(ctx);
}

// With data still queued for a peer that does not read, the abortive close drops it and
// resets the connection; the flag is consumed.
TEST(PlainClose, AbortResetsAndIsConsumed)
{
    socket_t s = INVALID_SOCK;
    socket_t cs = INVALID_SOCK;
    ASSERT_TRUE(connect_pair(s, cs));
    server_end srv;
    srv.take(s);
    std::vector<uint8_t> data(16 << 20);
    int64_t sent = 0;
    std::thread writer([&] { sent = srv.tls.send(data.data(), data.size()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    srv.tls.close_abort = 1;
    srv.tls.close();
    writer.join();
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(srv.tls.close_abort.load(), 0);

    std::vector<uint8_t> buf(1 << 16);
    int64_t n;
    uint64_t total = 0;
    while ((n = platform_recv(cs, buf.data(), buf.size())) > 0)
        total += static_cast<uint64_t>(n);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(platform_socket_error(), SOCK_ERR_CONNRESET);
    EXPECT_LT(total, data.size());
    platform_closesocket(cs);
}

} // namespace
