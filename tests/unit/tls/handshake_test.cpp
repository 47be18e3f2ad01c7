// The server handshake pump: versions, refusals without an alert, the receive time-out,
// and a server flight larger than the handshake buffer.
#include "tls/support.h"

#include <thread>

#include <gtest/gtest.h>

namespace
{

using namespace tls_test;

struct version_case {
    const char *what;
    int max_version;
    int negotiated;
};

const version_case versions[] = {
    {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION},
    {"TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION},
};

TEST(TlsHandshake, CompletesAndCarriesDataEachVersion)
{
    served_context context;
    for (const version_case &c : versions) {
        SCOPED_TRACE(c.what);
        tls_link link(c.max_version);
        ASSERT_TRUE(link.ready);
        EXPECT_EQ(SSL_version(link.cli->ssl), c.negotiated);
        EXPECT_EQ(link.srv.tls.ssl_refs.load(), 1);
        EXPECT_EQ(link.srv.tls.ssl_error.load(), 0);

        ASSERT_TRUE(link.cli->write("ping", 4));
        uint8_t buf[16] = {};
        ASSERT_EQ(link.srv.tls.recv(buf, sizeof buf), 4);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "ping");
        ASSERT_EQ(link.srv.tls.send(reinterpret_cast<const uint8_t *>("pong"), 4), 4);
        ASSERT_TRUE(link.cli->read_all(buf, 4));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "pong");
    }
}

// The flight of ServerHello, certificate and Finished is several times 64 bytes.
TEST(TlsHandshake, ServerFlightLargerThanTheBuffer)
{
    served_context context;
    for (int max_version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(max_version);
        tls_link link(max_version, 64);
        EXPECT_TRUE(link.ready);
    }
}

// Refused clients: the handshake fails, and the client gets no alert, only the closed
// connection.
struct refusal_case {
    const char *what;
    int min_version;
    int max_version;
    const char *ciphers;
};

const refusal_case refusals[] = {
    {"TLS 1.1 only", TLS1_1_VERSION, TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0"},
    {"no cipher in common", TLS1_2_VERSION, TLS1_2_VERSION, "AES128-SHA"},
};

TEST(TlsHandshake, RefusedWithoutAlert)
{
    served_context context;
    for (const refusal_case &c : refusals) {
        SCOPED_TRACE(c.what);
        socket_t s = INVALID_SOCK;
        socket_t cs = INVALID_SOCK;
        ASSERT_TRUE(connect_pair(s, cs));
        server_end srv;
        srv.take(s);
        SSL_CTX *ctx = client_ctx(c.min_version, c.max_version, c.ciphers);
        {
            client cli(ctx, cs);
            ASSERT_TRUE(cli.send_hello());
            ASSERT_EQ(srv.tls.tls_open(), 0);
            EXPECT_EQ(srv.tls.tls_accept(), -1);
            EXPECT_EQ(srv.tls.ssl_error.load(), SSL_ERROR_SSL);
            srv.tls.close();
            uint8_t buf[256];
            EXPECT_EQ(platform_recv(cs, buf, sizeof buf), 0); // end of stream, no alert
        }
        SSL_CTX_free(ctx);
    }
}

TEST(TlsHandshake, SilentClientTimesOut)
{
    served_context context;
    socket_t s = INVALID_SOCK;
    socket_t cs = INVALID_SOCK;
    ASSERT_TRUE(connect_pair(s, cs));
    server_end srv;
    srv.take(s); // 500 ms receive time-out
    SSL_CTX *ctx = client_ctx(TLS1_2_VERSION, TLS1_3_VERSION);
    {
        client cli(ctx, cs);
        ASSERT_TRUE(cli.send_hello()); // and then nothing
        ASSERT_EQ(srv.tls.tls_open(), 0);
        EXPECT_EQ(srv.tls.tls_accept(), -1);
        EXPECT_EQ(srv.tls.so_error.load(), SOCK_ERR_TIMEDOUT);
        EXPECT_EQ(srv.tls.ssl_error.load(), 0);
        srv.tls.close();
    }
    SSL_CTX_free(ctx);
}

TEST(TlsHandshake, ClientClosingMidHandshakeFails)
{
    served_context context;
    socket_t s = INVALID_SOCK;
    socket_t cs = INVALID_SOCK;
    ASSERT_TRUE(connect_pair(s, cs));
    server_end srv;
    srv.take(s);
    SSL_CTX *ctx = client_ctx(TLS1_2_VERSION, TLS1_3_VERSION);
    {
        client cli(ctx, cs);
        ASSERT_TRUE(cli.send_hello());
        platform_shutdown_both(cs);
        ASSERT_EQ(srv.tls.tls_open(), 0);
        EXPECT_EQ(srv.tls.tls_accept(), -1);
        EXPECT_EQ(srv.tls.ssl_error.load(), 0);
        srv.tls.close();
        EXPECT_EQ(srv.tls.ssl_refs.load(), 0);
    }
    SSL_CTX_free(ctx);
}

TEST(TlsHandshake, WithoutScratchBuffer)
{
    served_context context;
    server_end srv;
    srv.tls.p_recv = nullptr;
    ASSERT_EQ(srv.tls.tls_open(), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(srv.tls.tls_accept(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "p_recv or p_recv_size not set\n");
    EXPECT_EQ(srv.tls.ssl_refs.load(), 1); // the connection's own reference only
    srv.tls.close();
    EXPECT_EQ(srv.tls.ssl_refs.load(), 0);
}

TEST(TlsHandshake, OpenWithoutContextFails)
{
    tls_teardown();
    server_end srv;
    EXPECT_EQ(srv.tls.tls_open(), -1);
    EXPECT_EQ(srv.tls.ssl.load(), nullptr);
    srv.tls.close();
}

} // namespace
