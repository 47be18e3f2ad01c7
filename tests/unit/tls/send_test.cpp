// Sends: large TLS sends in several passes, and one transport used by a reader and a
// writer thread at once, plain and TLS.
#include "tls/support.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace
{

using namespace tls_test;

std::vector<uint8_t> stream(uint64_t size, uint64_t offset = 0)
{
    std::vector<uint8_t> v(size);
    for (uint64_t i = 0; i < size; i++)
        v[i] = pattern(i + offset);
    return v;
}

TEST(TlsSend, MoreThanOnePassArrivesWholeAndInOrder)
{
    served_context context;
    tls_link link;
    ASSERT_TRUE(link.ready);
    const uint64_t size = 3 * 196608 + 12345;
    std::vector<uint8_t> sent = stream(size);
    std::vector<uint8_t> got(size);
    bool read_ok = false;
    std::thread reader([&] { read_ok = link.cli->read_all(got.data(), got.size()); });
    EXPECT_EQ(link.srv.tls.send(sent.data(), sent.size()), static_cast<int64_t>(size));
    reader.join();
    ASSERT_TRUE(read_ok);
    EXPECT_EQ(got, sent);
}

TEST(TlsSend, FailsOnceThePeerIsGone)
{
    served_context context;
    tls_link link;
    ASSERT_TRUE(link.ready);
    platform_set_option(link.cli->so, sock_option::linger_abort, 1);
    platform_closesocket(link.cli->so); // reset
    link.cli->so = INVALID_SOCK;
    std::vector<uint8_t> data = stream(1 << 20);
    int64_t result = 0;
    for (int i = 0; i < 8 && result >= 0; i++)
        result = link.srv.tls.send(data.data(), data.size());
    EXPECT_EQ(result, -1);
}

TEST(TlsSend, PeerThatNeverReadsEndsTheSendAtItsLimit)
{
    served_context context;
    tls_link link;
    ASSERT_TRUE(link.ready);
    std::vector<uint8_t> data = stream(64 << 20); // far more than both socket buffers
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link.srv.tls.send(data.data(), data.size(), 300), -1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5)); // bounded, not the 1 s waits repeated forever
    EXPECT_EQ(link.srv.tls.so_error.load(), SOCK_ERR_TIMEDOUT);
}

// Both directions at once through one transport: the relay's reader thread in recv()
// and its writer thread in send(), while the reader also has small replies to send, as
// the WebSocket layer does. Only one thread sends on a connection at a time, so the
// reader hands its replies to the writer, as the relay's queue does. Run under
// ThreadSanitizer and AddressSanitizer as well.
void both_directions(tls_link &link, uint64_t size)
{
    std::vector<uint8_t> to_server = stream(size, 7);
    std::vector<uint8_t> from_server(size + 16 * 4); // bulk plus the readers' replies
    std::atomic<bool> client_read_ok{false};
    std::atomic<bool> client_write_ok{false};
    std::atomic<int64_t> server_sent{0};
    std::vector<uint8_t> server_got(size);
    std::atomic<bool> server_read_ok{true};

    std::thread client_reader(
        [&] { client_read_ok = link.cli->read_all(from_server.data(), from_server.size()); });
    std::thread client_writer(
        [&] { client_write_ok = link.cli->write(to_server.data(), to_server.size()); });
    std::atomic<uint64_t> replies_asked{0};
    std::thread server_writer([&] {
        // Sends of varied lengths: 1 byte up to well past one write pass.
        uint64_t at = 0;
        uint64_t step = 1;
        uint64_t replies_sent = 0;
        std::vector<uint8_t> bulk = stream(size);
        uint8_t reply[16];
        memset(reply, 0xEE, sizeof reply);
        auto send_replies = [&] {
            for (; replies_sent < replies_asked.load(); replies_sent++)
                if (link.srv.tls.send(reply, sizeof reply) != sizeof reply)
                    return false;
            return true;
        };
        while (at < size) {
            if (!send_replies())
                return;
            uint64_t n = std::min(size - at, step);
            if (link.srv.tls.send(bulk.data() + at, n) != static_cast<int64_t>(n))
                return;
            at += n;
            server_sent += static_cast<int64_t>(n);
            step = step * 7 % 262139 + 1;
        }
        // Replies asked for after the last bulk send.
        while (replies_sent < 4 && server_read_ok.load()) {
            if (!send_replies())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread server_reader([&] {
        uint64_t at = 0;
        uint64_t replies = 0;
        while (at < size) {
            int64_t n =
                link.srv.tls.recv(server_got.data() + at, std::min<uint64_t>(4095, size - at));
            if (n <= 0) {
                server_read_ok = false;
                return;
            }
            at += static_cast<uint64_t>(n);
            if (replies < 4 && at > (replies + 1) * size / 5)
                replies_asked = ++replies;
        }
    });
    server_reader.join();
    server_writer.join();
    client_writer.join();
    client_reader.join();

    EXPECT_TRUE(server_read_ok.load());
    EXPECT_TRUE(client_write_ok.load());
    EXPECT_TRUE(client_read_ok.load());
    EXPECT_EQ(server_sent.load(), static_cast<int64_t>(size));
    EXPECT_EQ(server_got, to_server);
    // The replies are whole 16-byte runs between the bulk sends; with them taken out, the
    // bulk arrived whole and in order.
    std::vector<uint8_t> bulk;
    uint64_t replies = 0;
    for (uint64_t i = 0; i < from_server.size();) {
        if (from_server[i] == 0xEE && i + 16 <= from_server.size() &&
            std::all_of(from_server.begin() + i, from_server.begin() + i + 16,
                        [](uint8_t b) { return b == 0xEE; }) &&
            (bulk.size() >= size || pattern(bulk.size()) != 0xEE)) {
            i += 16;
            replies++;
            continue;
        }
        bulk.push_back(from_server[i++]);
    }
    EXPECT_EQ(replies, 4u);
    EXPECT_EQ(bulk, stream(size));
}

TEST(TlsSend, ReaderAndWriterAtOnce)
{
    served_context context;
    for (int max_version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(max_version);
        tls_link link(max_version);
        ASSERT_TRUE(link.ready);
        both_directions(link, 6 << 20);
    }
}

TEST(PlainSend, ReaderAndWriterAtOnce)
{
    socket_t s = INVALID_SOCK;
    socket_t cs = INVALID_SOCK;
    ASSERT_TRUE(connect_pair(s, cs));
    server_end srv;
    srv.take(s);
    platform_set_option(s, sock_option::rcvtimeo_ms, 20000);
    const uint64_t size = 4 << 20;
    std::vector<uint8_t> up = stream(size, 3);
    std::vector<uint8_t> down = stream(size);
    std::vector<uint8_t> got_up(size);
    std::vector<uint8_t> got_down(size);
    std::thread client_writer([&] { send_raw(cs, up.data(), size); });
    std::thread client_reader([&] {
        for (uint64_t at = 0; at < size;) {
            int64_t n = platform_recv(cs, got_down.data() + at, size - at);
            if (n <= 0)
                return;
            at += static_cast<uint64_t>(n);
        }
    });
    std::thread server_writer([&] { EXPECT_EQ(srv.tls.send(down.data(), size), int64_t(size)); });
    for (uint64_t at = 0; at < size;) {
        int64_t n = srv.tls.recv(got_up.data() + at, std::min<uint64_t>(size - at, 4095));
        ASSERT_GT(n, 0);
        at += static_cast<uint64_t>(n);
    }
    server_writer.join();
    client_writer.join();
    client_reader.join();
    EXPECT_EQ(got_up, up);
    EXPECT_EQ(got_down, down);
    srv.tls.close();
    platform_closesocket(cs);
}

} // namespace
