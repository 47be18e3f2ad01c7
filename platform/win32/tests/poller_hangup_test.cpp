// WSAPoll reports a peer's orderly end as POLLHUP whatever the socket asked for, where
// epoll shows it only to a reader. A loop that stops reading from a client (its source is
// paused, or only its last bytes wait for room) must not be woken for that end over and
// over: the poller keeps the end for the moment the socket asks to read or write again.
#include "platform/poller.h"

#include "platform/loopback.h"
#include "time_limit.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

const int LIMIT_MS = scaled_ms(5000); // a wait for something that must come
constexpr int QUIET_MS = 300;         // a wait that nothing may end early

class PeerEnd : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(platform_net_start(), 0);
        ASSERT_EQ(p.open(), 0);
        sock_addr at;
        listener = loopback::listen_on(at);
        ASSERT_NE(listener, INVALID_SOCK);
        client = loopback::connect_to(at);
        ASSERT_NE(client, INVALID_SOCK);
        sock_addr peer;
        server = platform_accept_from(listener, peer);
        ASSERT_NE(server, INVALID_SOCK);
        ASSERT_EQ(platform_set_nonblocking(server), 0);
    }
    void TearDown() override
    {
        p.close();
        for (socket_t s : {client, server, listener})
            if (s != INVALID_SOCK)
                platform_closesocket(s);
    }
    // Waits until the server end has seen the client's orderly end.
    void end_client_and_wait_for_it()
    {
        ASSERT_EQ(platform_shutdown_send(client), 0);
        int watch = 0;
        ASSERT_EQ(p.modify(server, POLL_IN, &watch), 0);
        poll_event e{};
        ASSERT_EQ(p.wait(&e, 1, LIMIT_MS), 1);
        EXPECT_NE(e.events & POLL_IN, 0u);
    }
    // Milliseconds one wait for one report took; count gets its result.
    int64_t timed_wait(poll_event &e, int timeout_ms, int &count)
    {
        auto start = std::chrono::steady_clock::now();
        count = p.wait(&e, 1, timeout_ms);
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    }

    poller p;
    socket_t listener = INVALID_SOCK;
    socket_t client = INVALID_SOCK;
    socket_t server = INVALID_SOCK;
};

TEST_F(PeerEnd, OrderlyEndIsNotReportedWhileNothingIsAsked)
{
    int tag = 0;
    ASSERT_EQ(p.add(server, 0, &tag), 0);
    end_client_and_wait_for_it();
    ASSERT_EQ(p.modify(server, 0, &tag), 0);

    poll_event e{};
    int count = -1;
    const int64_t took = timed_wait(e, QUIET_MS, count);
    EXPECT_EQ(count, 0) << "events " << e.events;
    EXPECT_GE(took, QUIET_MS - 50) << "the wait ended early without a report";

    // Asking again brings the end back, to the direction asked for.
    struct asked_case {
        uint32_t interest;
        uint32_t must;
    };
    for (const asked_case &c : {asked_case{POLL_IN, POLL_IN}, asked_case{POLL_OUT, POLL_OUT}}) {
        SCOPED_TRACE(c.interest);
        ASSERT_EQ(p.modify(server, c.interest, &tag), 0);
        timed_wait(e, LIMIT_MS, count);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(e.data, &tag);
        EXPECT_EQ(e.events & c.must, c.must) << "events " << e.events;
        ASSERT_EQ(p.modify(server, 0, &tag), 0);
        EXPECT_EQ(p.wait(&e, 1, 0), 0) << "parked again";
    }
    char buf[8];
    EXPECT_EQ(platform_recv(server, buf, sizeof buf), 0);
}

// Bytes that came before the end are read first, and the end comes after them.
TEST_F(PeerEnd, BytesBeforeTheEndAreReadFirst)
{
    int tag = 0;
    ASSERT_EQ(p.add(server, POLL_IN, &tag), 0);
    ASSERT_EQ(loopback::send_bytes(client, "abc", 3), 3);
    ASSERT_EQ(platform_shutdown_send(client), 0);
    poll_event e{};
    ASSERT_EQ(p.wait(&e, 1, LIMIT_MS), 1);
    EXPECT_NE(e.events & POLL_IN, 0u);
    std::vector<char> got;
    char buf[8];
    for (int round = 0; round < 50; ++round) {
        int64_t n = platform_recv(server, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            ASSERT_TRUE(platform_would_block(platform_socket_error())) << platform_socket_error();
            ASSERT_EQ(p.wait(&e, 1, LIMIT_MS), 1);
            continue;
        }
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(std::string(got.begin(), got.end()), "abc");
}

} // namespace
