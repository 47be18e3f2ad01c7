// TLS and plain receives: short buffers, records split over segments, and the ways a
// peer ends the connection.
#include "tls/support.h"

#include <chrono>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

namespace
{

using namespace tls_test;

class TlsRecv : public ::testing::Test
{
  protected:
    served_context context;
    tls_link link;
};

TEST_F(TlsRecv, BufferSmallerThanTheRecord)
{
    ASSERT_TRUE(link.ready);
    std::vector<uint8_t> sent(1000);
    std::iota(sent.begin(), sent.end(), 0);
    ASSERT_TRUE(link.cli->write(sent.data(), sent.size()));

    std::vector<uint8_t> got(2000);
    ASSERT_EQ(link.srv.tls.recv(got.data(), 100), 100);
    // The rest is already decrypted-ready in the session: no socket read, so no wait for
    // the client, who sends nothing more.
    platform_set_option(link.srv.tls.so, sock_option::rcvtimeo_ms, 1);
    ASSERT_EQ(link.srv.tls.recv(got.data() + 100, 1900), 900);
    got.resize(1000);
    EXPECT_EQ(got, sent);
}

TEST_F(TlsRecv, SeveralRecordsInOneCall)
{
    ASSERT_TRUE(link.ready);
    std::vector<uint8_t> wire;
    for (const char *part : {"one ", "two ", "three"}) {
        std::vector<uint8_t> r = link.cli->encrypt(part, strlen(part));
        wire.insert(wire.end(), r.begin(), r.end());
    }
    ASSERT_TRUE(send_raw(link.cli->so, wire.data(), wire.size()));
    uint8_t buf[64] = {};
    ASSERT_EQ(link.srv.tls.recv(buf, sizeof buf), 13);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 13), "one two three");
}

TEST_F(TlsRecv, RecordSplitOverSegments)
{
    ASSERT_TRUE(link.ready);
    std::vector<uint8_t> plain(5000);
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = pattern(i);
    std::vector<uint8_t> record = link.cli->encrypt(plain.data(), plain.size());
    ASSERT_GT(record.size(), plain.size());

    std::thread sender([&] {
        // Header alone, then the body in pieces, each after the server had time to
        // take the previous one.
        size_t cuts[] = {0, 3, 5, 1000, 3000, record.size()};
        for (size_t i = 0; i + 1 < std::size(cuts); i++) {
            send_raw(link.cli->so, record.data() + cuts[i], cuts[i + 1] - cuts[i]);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::vector<uint8_t> got(8000);
    int64_t n = link.srv.tls.recv(got.data(), got.size());
    sender.join();
    ASSERT_EQ(n, 5000);
    got.resize(5000);
    EXPECT_EQ(got, plain);
}

TEST_F(TlsRecv, CloseNotifyEndsWithZeroReturn)
{
    ASSERT_TRUE(link.ready);
    ASSERT_TRUE(link.cli->close_notify());
    uint8_t buf[64];
    EXPECT_EQ(link.srv.tls.recv(buf, sizeof buf), 0);
    EXPECT_EQ(link.srv.tls.ssl_error.load(), SSL_ERROR_ZERO_RETURN);
}

TEST_F(TlsRecv, DataThenCloseNotify)
{
    ASSERT_TRUE(link.ready);
    ASSERT_TRUE(link.cli->write("last", 4));
    ASSERT_TRUE(link.cli->close_notify());
    uint8_t buf[64];
    ASSERT_EQ(link.srv.tls.recv(buf, sizeof buf), 4);
    EXPECT_EQ(link.srv.tls.recv(buf, sizeof buf), 0);
    EXPECT_EQ(link.srv.tls.ssl_error.load(), SSL_ERROR_ZERO_RETURN);
}

TEST_F(TlsRecv, TcpCloseWithoutCloseNotify)
{
    ASSERT_TRUE(link.ready);
    platform_shutdown_both(link.cli->so);
    uint8_t buf[64];
    EXPECT_LE(link.srv.tls.recv(buf, sizeof buf), 0);
    EXPECT_EQ(link.srv.tls.ssl_error.load(), 0);
    EXPECT_EQ(link.srv.tls.so_error.load(), 0); // an orderly end of the stream
}

TEST_F(TlsRecv, CorruptRecordEndsWithTlsError)
{
    ASSERT_TRUE(link.ready);
    std::vector<uint8_t> record = link.cli->encrypt("secret", 6);
    record.back() ^= 0x01; // breaks the authentication tag
    ASSERT_TRUE(send_raw(link.cli->so, record.data(), record.size()));
    uint8_t buf[64];
    EXPECT_LE(link.srv.tls.recv(buf, sizeof buf), 0);
    EXPECT_EQ(link.srv.tls.ssl_error.load(), SSL_ERROR_SSL);
    link.srv.tls.close();
    EXPECT_EQ(link.srv.tls.ssl_refs.load(), 0);
}

TEST_F(TlsRecv, ReceiveTimeoutIsReported)
{
    ASSERT_TRUE(link.ready);
    platform_set_option(link.srv.tls.so, sock_option::rcvtimeo_ms, 50);
    uint8_t buf[64];
    EXPECT_EQ(link.srv.tls.recv(buf, sizeof buf), -1);
    EXPECT_EQ(link.srv.tls.so_error.load(), SOCK_ERR_TIMEDOUT);
    EXPECT_EQ(link.srv.tls.ssl_error.load(), 0);
    // The session is intact: later data still arrives.
    platform_set_option(link.srv.tls.so, sock_option::rcvtimeo_ms, 20000);
    ASSERT_TRUE(link.cli->write("late", 4));
    EXPECT_EQ(link.srv.tls.recv(buf, sizeof buf), 4);
}

// Receives that time out with half a record held, the second one growing the read BIO's
// buffer: the record completes once the rest arrives.
TEST_F(TlsRecv, TimeoutWithHalfARecordHeld)
{
    ASSERT_TRUE(link.ready);
    std::vector<uint8_t> plain(5000);
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = pattern(i);
    std::vector<uint8_t> record = link.cli->encrypt(plain.data(), plain.size());
    ASSERT_TRUE(send_raw(link.cli->so, record.data(), 1000));

    platform_set_option(link.srv.tls.so, sock_option::rcvtimeo_ms, 50);
    std::vector<uint8_t> got(300000);
    EXPECT_EQ(link.srv.tls.recv(got.data(), 4096), -1);
    EXPECT_EQ(link.srv.tls.recv(got.data(), got.size()), -1);
    EXPECT_EQ(link.srv.tls.so_error.load(), SOCK_ERR_TIMEDOUT);

    platform_set_option(link.srv.tls.so, sock_option::rcvtimeo_ms, 20000);
    ASSERT_TRUE(send_raw(link.cli->so, record.data() + 1000, record.size() - 1000));
    ASSERT_EQ(link.srv.tls.recv(got.data(), got.size()), 5000);
    got.resize(5000);
    EXPECT_EQ(got, plain);
}

TEST(PlainRecv, DataThenPeerClose)
{
    socket_t s = INVALID_SOCK;
    socket_t cs = INVALID_SOCK;
    ASSERT_TRUE(connect_pair(s, cs));
    server_end srv;
    srv.take(s);
    ASSERT_TRUE(send_raw(cs, "raw", 3));
    platform_shutdown_both(cs);
    uint8_t buf[64];
    EXPECT_EQ(srv.tls.recv(buf, sizeof buf), 3);
    EXPECT_EQ(srv.tls.recv(buf, sizeof buf), 0);
    EXPECT_EQ(srv.tls.so_error.load(), 0);
    srv.tls.close();
    platform_closesocket(cs);
}

} // namespace
