// tls_session, the server side of a connection as the event loops drive it: the handshake
// for each version and its refusals, reads of records however they arrive, writes bounded
// by the output's room, and the ways a client ends the session.
#include "tls/support.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>

namespace
{

using namespace tls_test;

struct version_case {
    const char *what;
    int max_version;
};

const version_case versions[] = {
    {"TLS 1.3", TLS1_3_VERSION},
    {"TLS 1.2", TLS1_2_VERSION},
};

TEST(TlsSession, CompletesAndCarriesDataEachVersion)
{
    served_context context;
    for (const version_case &c : versions) {
        SCOPED_TRACE(c.what);
        tls_pair pair(c.max_version);
        ASSERT_EQ(pair.handshake(), 1);
        ASSERT_TRUE(pair.client_done);
        EXPECT_TRUE(pair.server.handshake_done());
        EXPECT_EQ(SSL_version(pair.client), c.max_version);

        const std::vector<uint8_t> ping = pair.client_records("ping", 4);
        ASSERT_EQ(pair.to_server(ping.data(), ping.size()), ping.size());
        uint8_t buf[16] = {};
        ASSERT_EQ(pair.server.read(buf, sizeof buf), 4);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "ping");
        EXPECT_EQ(pair.server.read(buf, sizeof buf), 0); // nothing more yet

        ASSERT_EQ(pair.server.write(reinterpret_cast<const uint8_t *>("pong"), 4), 4);
        EXPECT_TRUE(pair.server.out_pending());
        pair.to_client();
        EXPECT_FALSE(pair.server.out_pending());
        EXPECT_EQ(pair.client_read(), "pong");
    }
}

// A client the context refuses: handshake() fails, why() gives the library's reason, and
// the alert is left in the output for the loop to send.
struct refusal_case {
    const char *what;
    int min_version;
    int max_version;
    const char *ciphers;
    const char *reason;
};

const refusal_case refusals[] = {
    {"TLS 1.1 only", TLS1_1_VERSION, TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0",
     "handshake failed: unsupported protocol"},
    {"no cipher in common", TLS1_2_VERSION, TLS1_2_VERSION, "AES128-SHA",
     "handshake failed: no shared cipher"},
};

TEST(TlsSession, RefusedHandshakeSaysWhy)
{
    served_context context;
    for (const refusal_case &c : refusals) {
        SCOPED_TRACE(c.what);
        tls_pair pair(c.max_version, c.min_version, c.ciphers);
        ASSERT_EQ(pair.server.open(), 0);
        ERR_clear_error();
        SSL_do_handshake(pair.client);
        const std::vector<uint8_t> hello = pair.client_output();
        ASSERT_FALSE(hello.empty());
        ASSERT_EQ(pair.to_server(hello.data(), hello.size()), hello.size());
        EXPECT_EQ(pair.server.handshake(), -1);
        EXPECT_FALSE(pair.server.handshake_done());
        char why[200];
        tls_session::why(why, sizeof why);
        EXPECT_STREQ(why, c.reason);
        // The queue was cleared: the next failure is not blamed on this one's reason.
        tls_session::why(why, sizeof why);
        EXPECT_STREQ(why, "handshake failed: the client closed or reset");
        EXPECT_TRUE(pair.server.out_pending()); // the alert
    }
}

TEST(TlsSession, HandshakeWaitsForEveryByteOfTheHello)
{
    served_context context;
    tls_pair pair;
    ASSERT_EQ(pair.server.open(), 0);
    SSL_do_handshake(pair.client);
    const std::vector<uint8_t> hello = pair.client_output();
    ASSERT_GT(hello.size(), 8u);
    for (size_t i = 0; i + 1 < hello.size(); ++i) {
        ASSERT_EQ(pair.to_server(&hello[i], 1), 1u);
        ASSERT_EQ(pair.server.handshake(), 0) << "after byte " << i;
        ASSERT_FALSE(pair.server.out_pending());
    }
    ASSERT_EQ(pair.to_server(&hello.back(), 1), 1u);
    EXPECT_EQ(pair.server.handshake(), 0); // the server's flight, then the client's Finished
    EXPECT_TRUE(pair.server.out_pending());
    EXPECT_EQ(pair.handshake(), 1);
}

// An established session: the tests below feed it records the way a socket might.
class TlsSessionData : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(pair.handshake(), 1);
        ASSERT_TRUE(pair.client_done);
    }
    // Everything the server can read now.
    std::vector<uint8_t> read_all(uint64_t piece = 65536)
    {
        std::vector<uint8_t> got;
        std::vector<uint8_t> buf(piece);
        for (;;) {
            const int64_t n = pair.server.read(buf.data(), buf.size());
            if (n <= 0)
                return got;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
    }
    served_context context;
    tls_pair pair;
};

TEST_F(TlsSessionData, BufferSmallerThanTheRecord)
{
    std::vector<uint8_t> sent(1000);
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = pattern(i);
    const std::vector<uint8_t> record = pair.client_records(sent.data(), sent.size());
    ASSERT_EQ(pair.to_server(record.data(), record.size()), record.size());
    EXPECT_EQ(read_all(100), sent);
}

TEST_F(TlsSessionData, SeveralRecordsInOneRead)
{
    std::vector<uint8_t> wire;
    for (const char *part : {"one ", "two ", "three"}) {
        const std::vector<uint8_t> r = pair.client_records(part, strlen(part));
        wire.insert(wire.end(), r.begin(), r.end());
    }
    ASSERT_EQ(pair.to_server(wire.data(), wire.size()), wire.size());
    const std::vector<uint8_t> got = read_all();
    EXPECT_EQ(std::string(got.begin(), got.end()), "one two three");
}

TEST_F(TlsSessionData, RecordSplitOverReads)
{
    std::vector<uint8_t> plain(5000);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = pattern(i);
    const std::vector<uint8_t> record = pair.client_records(plain.data(), plain.size());
    ASSERT_GT(record.size(), plain.size());
    // The header alone, then the body in pieces: nothing is readable before the last one.
    const size_t cuts[] = {0, 3, 5, 1000, 3000, record.size()};
    uint8_t buf[8000];
    for (size_t i = 0; i + 2 < std::size(cuts); ++i) {
        ASSERT_EQ(pair.to_server(record.data() + cuts[i], cuts[i + 1] - cuts[i]),
                  cuts[i + 1] - cuts[i]);
        ASSERT_EQ(pair.server.read(buf, sizeof buf), 0) << "after cut " << i;
    }
    const size_t last = cuts[std::size(cuts) - 2];
    ASSERT_EQ(pair.to_server(record.data() + last, record.size() - last), record.size() - last);
    EXPECT_EQ(read_all(), plain);
}

TEST_F(TlsSessionData, InputTakesNoMoreThanItsRoom)
{
    // Records of 16 KiB: the input holds one whole record, not four.
    std::vector<uint8_t> plain(4 * 16384);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = pattern(i);
    const std::vector<uint8_t> wire = pair.client_records(plain.data(), plain.size());
    uint64_t fed = pair.to_server(wire.data(), wire.size());
    EXPECT_LE(fed, TLS_IN_BUFFER);
    EXPECT_GT(fed, 16384u);
    std::vector<uint8_t> got = read_all();
    while (fed < wire.size()) {
        const uint64_t n = pair.to_server(wire.data() + fed, wire.size() - fed);
        ASSERT_GT(n, 0u) << "reading must make room";
        fed += n;
        const std::vector<uint8_t> more = read_all();
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, plain);
}

// How a client ends the session: what read() answers and what why() says.
TEST_F(TlsSessionData, CloseNotifyAfterData)
{
    std::vector<uint8_t> wire = pair.client_records("last", 4);
    ERR_clear_error();
    SSL_shutdown(pair.client);
    const std::vector<uint8_t> close = pair.client_output();
    wire.insert(wire.end(), close.begin(), close.end());
    ASSERT_EQ(pair.to_server(wire.data(), wire.size()), wire.size());
    uint8_t buf[64];
    ASSERT_EQ(pair.server.read(buf, sizeof buf), 4);
    EXPECT_EQ(pair.server.read(buf, sizeof buf), -1);
}

TEST_F(TlsSessionData, CorruptRecordIsABrokenSession)
{
    std::vector<uint8_t> record = pair.client_records("secret", 6);
    record.back() ^= 0x01; // breaks the authentication tag
    ASSERT_EQ(pair.to_server(record.data(), record.size()), record.size());
    uint8_t buf[64];
    EXPECT_EQ(pair.server.read(buf, sizeof buf), -2);
    char why[200];
    tls_session::why(why, sizeof why);
    EXPECT_STREQ(why, "handshake failed: decryption failed or bad record mac");
}

// write() takes only what fits the output with its record overhead and then 0 (never a
// partial record the loop would have to repeat); once the output is sent it takes more,
// and every byte arrives once and in order.
TEST_F(TlsSessionData, WritesStopAtTheOutputsRoomAndResume)
{
    std::vector<uint8_t> plain(3 * TLS_OUT_BUFFER);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = pattern(i);
    uint64_t taken = 0;
    int full = 0;
    while (taken < plain.size()) {
        const uint64_t room = pair.server.out_room();
        const uint64_t fits = room > TLS_RECORD_OVERHEAD ? room - TLS_RECORD_OVERHEAD : 0;
        const uint64_t offer =
            std::min<uint64_t>(fits, std::min<uint64_t>(16384, plain.size() - taken));
        const int64_t n = offer ? pair.server.write(plain.data() + taken, offer) : 0;
        ASSERT_GE(n, 0);
        if (n == 0) {
            ++full;
            ASSERT_GT(pair.to_client(), 0u) << "a full output has something to send";
            continue;
        }
        EXPECT_EQ(static_cast<uint64_t>(n), offer);
        taken += static_cast<uint64_t>(n);
    }
    pair.to_client();
    EXPECT_GT(full, 0) << "the output never filled";
    const std::string got = pair.client_read();
    EXPECT_EQ(got, std::string(plain.begin(), plain.end()));
}

TEST_F(TlsSessionData, CloseNotifyReachesTheClient)
{
    ASSERT_EQ(pair.server.write(reinterpret_cast<const uint8_t *>("bye"), 3), 3);
    ASSERT_EQ(pair.server.close_notify(), 0);
    pair.to_client();
    bool closed = false;
    EXPECT_EQ(pair.client_read(&closed), "bye");
    EXPECT_TRUE(closed);
}

// A session that is not open: every call fails or gives nothing, and close() is safe twice.
TEST(TlsSession, WithoutContextOrOpenNothingWorks)
{
    tls_teardown();
    tls_session s;
    EXPECT_EQ(s.open(), -1);
    EXPECT_FALSE(s.is_open());
    uint64_t size = 1;
    EXPECT_EQ(s.in_space(size), nullptr);
    EXPECT_EQ(size, 0u);
    size = 1;
    EXPECT_EQ(s.out_data(size), nullptr);
    EXPECT_EQ(size, 0u);
    uint8_t buf[4];
    EXPECT_EQ(s.handshake(), -1);
    EXPECT_EQ(s.read(buf, sizeof buf), -1);
    EXPECT_EQ(s.write(buf, sizeof buf), -1);
    EXPECT_EQ(s.close_notify(), -1);
    EXPECT_FALSE(s.out_pending());
    EXPECT_EQ(s.out_room(), 0u);
    s.close();
    s.close();
}

} // namespace
