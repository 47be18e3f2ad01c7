// peek() and set_option(): the detection's view of a connection's first bytes, guarded
// against a close() of another thread like recv() and send().
#include "tls/support.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace
{

using namespace tls_test;

TEST(TlsPeek, LeavesTheBytesForRecvAndFailsAfterClose)
{
    socket_t server = INVALID_SOCK;
    socket_t client = INVALID_SOCK;
    ASSERT_TRUE(connect_pair(server, client));
    g_tls_t tls;
    tls.so = server;
    ASSERT_EQ(tls.set_option(sock_option::rcvtimeo_ms, 2000), 0);
    ASSERT_TRUE(send_raw(client, "GET /", 5));

    uint8_t first[4] = {};
    int64_t n = 0;
    for (int i = 0; i < 200 && n < 4; i++) {
        n = tls.peek(first, sizeof first); // the five bytes may arrive in parts
        if (n < 4)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(n, 4);
    EXPECT_EQ(memcmp(first, "GET ", 4), 0);
    uint8_t all[8] = {};
    uint64_t got = 0;
    while (got < 5) {
        int64_t r = tls.recv(all + got, sizeof all - got);
        ASSERT_GT(r, 0);
        got += static_cast<uint64_t>(r);
    }
    EXPECT_EQ(memcmp(all, "GET /", 5), 0);

    tls.close();
    EXPECT_LE(tls.peek(first, sizeof first), 0);
    EXPECT_EQ(tls.set_option(sock_option::rcvtimeo_ms, 0), -1);
    platform_closesocket(client);
}

// The descriptor is closed only after the blocked peek has left, so the peek never reads
// a connection that reuses its number. ThreadSanitizer reports the close racing the
// peek otherwise.
TEST(TlsPeek, CloseFromAnotherThreadEndsABlockedPeek)
{
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE(round);
        socket_t server = INVALID_SOCK;
        socket_t client = INVALID_SOCK;
        ASSERT_TRUE(connect_pair(server, client));
        g_tls_t tls;
        tls.so = server;
        int64_t result = 1;
        std::thread detector([&] {
            uint8_t first[6];
            result = tls.peek(first, sizeof first);
        });
        std::this_thread::sleep_for(std::chrono::microseconds(round * round * 200));
        tls.close();
        detector.join();
        EXPECT_LE(result, 0);
        EXPECT_EQ(tls.so.load(), INVALID_SOCK);
        platform_closesocket(client);
    }
}

} // namespace
