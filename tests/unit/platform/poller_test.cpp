// The event loop's poller and waker over real sockets on 127.0.0.1: what is reported for
// which socket, level-triggered, and the non-blocking calls a loop makes on a report.
// Portable: the Windows build runs it too.
#include "platform/poller.h"

#include "loopback.h"
#include "time_limit.h"

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

// Only an upper bound: a wait returns as soon as its report comes, so the full time is spent only
// when a test fails. Checks that nothing is reported wait 0 ms instead.
const int LIMIT_MS = scaled_ms(5000); // a wait for something that must come

// Owns the poller, the listener and both ends of each connection. Every socket the helpers make
// goes into sockets and is closed at teardown, so a test that closes one earlier has to take it
// out of the list first.
class Poller : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(platform_net_start(), 0);
        ASSERT_EQ(p.open(), 0);
        listener = loopback::listen_on(listen_addr);
        ASSERT_NE(listener, INVALID_SOCK);
    }
    void TearDown() override
    {
        // The poller goes first because most tests leave their sockets registered; this way none
        // of those is closed while the poller still holds it.
        p.close();
        for (socket_t s : sockets)
            platform_closesocket(s);
        platform_closesocket(listener);
    }
    socket_t connect_client()
    {
        socket_t c = loopback::connect_to(listen_addr);
        // An ASSERT cannot be used in a function that returns a value, so a failed connect is
        // recorded here and the caller goes on with INVALID_SOCK.
        EXPECT_NE(c, INVALID_SOCK);
        sockets.push_back(c);
        return c;
    }
    // A connected pair: client end, server end.
    std::pair<socket_t, socket_t> connect_pair()
    {
        // The connect has to come before the accept: both run on this thread, and nothing else
        // would make the connection that accept takes.
        socket_t c = connect_client();
        sock_addr peer;
        socket_t s = platform_accept_from(listener, peer);
        EXPECT_NE(s, INVALID_SOCK);
        sockets.push_back(s);
        return {c, s};
    }
    // Closes a socket of the pair here rather than at teardown.
    void close_now(socket_t s)
    {
        // Forgotten before it is closed, or TearDown would close the same number again, which by
        // then may belong to another socket.
        std::erase(sockets, s);
        ASSERT_EQ(platform_closesocket(s), 0);
    }
    // One wait for at most one report.
    int wait_one(poll_event &e, int timeout_ms)
    {
        // Cleared so that a report left from an earlier wait cannot satisfy the checks after this
        // one.
        e = poll_event{nullptr, 0};
        return p.wait(&e, 1, timeout_ms);
    }

    poller p;
    socket_t listener = INVALID_SOCK;
    sock_addr listen_addr;
    std::vector<socket_t> sockets;
};

TEST_F(Poller, ReadableEndIsReportedWithItsDataWhileBytesWait)
{
    auto [client, server] = connect_pair();
    int tag = 0;
    ASSERT_EQ(p.add(server, POLL_IN, &tag), 0);
    poll_event e;

    // The time is taken to show that a timeout of 0 looks once and returns instead of waiting.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_one(e, 0), 0) << "nothing was sent yet";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(scaled_ms(500)));

    ASSERT_EQ(loopback::send_bytes(client, "hi", 2), 2);
    for (int round = 0; round < 2; round++) { // level-triggered: reported until read
        SCOPED_TRACE(round);
        ASSERT_EQ(wait_one(e, LIMIT_MS), 1);
        EXPECT_EQ(e.data, &tag);
        EXPECT_EQ(e.events, POLL_IN);
    }
    char buf[8];
    ASSERT_EQ(platform_recv(server, buf, sizeof buf), 2);
    EXPECT_EQ(wait_one(e, 0), 0) << "read empty, no longer reported";
}

TEST_F(Poller, FreshConnectionIsWritable)
{
    auto [client, server] = connect_pair();
    int tag = 0;
    ASSERT_EQ(p.add(client, POLL_OUT, &tag), 0);
    poll_event e;
    ASSERT_EQ(wait_one(e, LIMIT_MS), 1);
    EXPECT_EQ(e.data, &tag);
    EXPECT_EQ(e.events, POLL_OUT);
}

// The bits in must are a minimum: a report may carry others as well, except POLL_OUT, which no row
// asks for.
struct peer_end_case {
    const char *what;
    bool reset;        // the peer closes with a reset instead of in order
    uint32_t interest; // what the watched end asks for
    uint32_t must;     // bits the report must have
};

// The last row registers with interest 0 and still expects POLL_ERR: an error is reported whether
// it was asked for or not.
const peer_end_case peer_ends[] = {
    {"orderly close, reader", false, POLL_IN, POLL_IN},
    {"reset, reader", true, POLL_IN, POLL_IN | POLL_ERR},
    {"reset, nothing asked", true, 0, POLL_ERR},
};

#ifdef _WIN32
// Wine's WSAPoll takes a socket's pending error when it reports POLLERR, so the recv after
// it reads an orderly end there.
constexpr bool RESET_MAY_READ_AS_CLOSE = true;
#else
constexpr bool RESET_MAY_READ_AS_CLOSE = false;
#endif

TEST_F(Poller, PeerEndIsReportedAndRecvTellsHowItEnded)
{
    for (const peer_end_case &c : peer_ends) {
        SCOPED_TRACE(c.what);
        auto [client, server] = connect_pair();
        int tag = 0;
        ASSERT_EQ(p.add(server, c.interest, &tag), 0);
        // Has to be set before the close, since it is the close that sends the reset.
        if (c.reset) {
            ASSERT_EQ(loopback::reset_on_close(client), 0);
        }
        close_now(client);

        poll_event e;
        ASSERT_EQ(wait_one(e, LIMIT_MS), 1);
        EXPECT_EQ(e.data, &tag);
        EXPECT_EQ(e.events & c.must, c.must) << "events " << e.events;
        EXPECT_EQ(e.events & POLL_OUT, 0u) << "not asked for";
        char buf[8];
        int64_t n = platform_recv(server, buf, sizeof buf);
        // An orderly close must read as 0. A reset must read as -1 with a reset code, but where
        // RESET_MAY_READ_AS_CLOSE is true a 0 is accepted for it too.
        if (!c.reset || (n == 0 && RESET_MAY_READ_AS_CLOSE)) {
            EXPECT_EQ(n, 0);
        } else {
            EXPECT_EQ(n, -1);
            const int code = platform_socket_error();
            EXPECT_TRUE(code == SOCK_ERR_CONNRESET || code == SOCK_ERR_CONNABORTED) << code;
        }
        // The server end stays open until teardown, and its ended connection would be reported
        // again, so it must leave the poller before the next row waits for its own socket.
        ASSERT_EQ(p.remove(server), 0);
    }
}

TEST_F(Poller, ModifySwitchesInterestAndData)
{
    auto [client, server] = connect_pair();
    int reading = 0;
    int writing = 0;
    ASSERT_EQ(p.add(server, POLL_IN, &reading), 0);
    poll_event e;
    EXPECT_EQ(wait_one(e, 0), 0) << "writable, but only reading was asked for";

    // Both the interest and the data pointer are replaced: the next report must carry &writing,
    // not the &reading given to add().
    ASSERT_EQ(p.modify(server, POLL_OUT, &writing), 0);
    ASSERT_EQ(wait_one(e, LIMIT_MS), 1);
    EXPECT_EQ(e.data, &writing);
    EXPECT_EQ(e.events, POLL_OUT);

    // Interest 0 keeps the registration but silences a socket that is still writable, as the wait
    // just before showed.
    ASSERT_EQ(p.modify(server, 0, &reading), 0);
    EXPECT_EQ(wait_one(e, 0), 0) << "nothing asked, nothing wrong";
}

TEST_F(Poller, RemovedSocketIsNoLongerReported)
{
    auto [client, server] = connect_pair();
    int tag = 0;
    ASSERT_EQ(p.add(server, POLL_IN, &tag), 0);
    // The refused second add must leave the first registration working, which the wait below
    // relies on.
    EXPECT_EQ(p.add(server, POLL_IN, &tag), -1) << "added twice";
    ASSERT_EQ(loopback::send_bytes(client, "x", 1), 1);
    poll_event e;
    ASSERT_EQ(wait_one(e, LIMIT_MS), 1);

    ASSERT_EQ(p.remove(server), 0);
    // The byte is still unread, so the silence comes from the removal and not from a lack of data.
    EXPECT_EQ(wait_one(e, 0), 0);
    EXPECT_EQ(p.remove(server), -1) << "removed twice";
    EXPECT_EQ(p.modify(server, POLL_IN, &tag), -1) << "modified after removal";
}

// A connection's end: closed with its registration, it is never reported again, and the
// next socket (which may get the same descriptor) can be added.
TEST_F(Poller, RemovedAndClosedSocketIsGoneAndItsNumberFree)
{
    auto [client, server] = connect_pair();
    int tag = 0;
    ASSERT_EQ(p.add(server, POLL_IN, &tag), 0);
    ASSERT_EQ(loopback::send_bytes(client, "x", 1), 1);
    // remove_and_close() closes the socket itself, so teardown must not close it a second time.
    std::erase(sockets, server);
    ASSERT_EQ(p.remove_and_close(server), 0);
    poll_event e;
    EXPECT_EQ(wait_one(e, 0), 0);

    auto [client2, server2] = connect_pair();
    int tag2 = 0;
    ASSERT_EQ(p.add(server2, POLL_IN, &tag2), 0);
    ASSERT_EQ(loopback::send_bytes(client2, "y", 1), 1);
    ASSERT_EQ(wait_one(e, LIMIT_MS), 1);
    EXPECT_EQ(e.data, &tag2);
}

// More ready sockets than one wait takes: the next waits report the others, not the same
// first one again.
TEST_F(Poller, ReadySocketsTakeTurnsWhenMaxIsSmall)
{
    // The addresses of the three elements tell the sockets apart, and the array outlives the waits
    // that hand them back.
    int tags[3] = {};
    for (int &tag : tags) {
        auto [client, server] = connect_pair();
        ASSERT_EQ(loopback::send_bytes(client, "x", 1), 1);
        ASSERT_EQ(p.add(server, POLL_IN, &tag), 0);
    }
    poll_event all[4];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LIMIT_MS);
    // Bytes may take a moment to arrive, so this polls until all three sockets are ready or the
    // time is up. Nothing is read, so these waits use up no readiness.
    while (p.wait(all, 4, 0) < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(p.wait(all, 4, 0), 3) << "every byte has arrived";

    std::set<void *> seen;
    // All three stay ready throughout, so only turn-taking gives three different pointers: reports
    // for A, A, B would leave 2 in the set.
    for (int i = 0; i < 3; i++) {
        poll_event e;
        ASSERT_EQ(wait_one(e, 0), 1);
        seen.insert(e.data);
    }
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(Poller, WaitRejectsNoRoomForReports)
{
    poll_event e;
    // Bad arguments give -1, distinct from the 0 of a wait that had nothing to report.
    EXPECT_EQ(p.wait(&e, 0, 0), -1);
    EXPECT_EQ(p.wait(nullptr, 1, 0), -1);
}

TEST_F(Poller, ListenerReportsAPendingConnectionAndNonBlockingCallsWouldBlock)
{
    // Without this the accept below, made while nobody has connected, would block the test.
    ASSERT_EQ(platform_set_nonblocking(listener), 0);
    int tag = 0;
    ASSERT_EQ(p.add(listener, POLL_IN, &tag), 0);
    poll_event e;
    EXPECT_EQ(wait_one(e, 0), 0) << "nobody connected yet";
    sock_addr peer;
    EXPECT_EQ(platform_accept_from(listener, peer), INVALID_SOCK);
    EXPECT_TRUE(platform_would_block(platform_socket_error())) << platform_socket_error();

    socket_t client = connect_client();
    // The wait also makes sure the connection is there before the accept, which no longer waits
    // for one.
    ASSERT_EQ(wait_one(e, LIMIT_MS), 1);
    EXPECT_EQ(e.data, &tag);
    EXPECT_EQ(e.events, POLL_IN);
    socket_t server = platform_accept_from(listener, peer);
    ASSERT_NE(server, INVALID_SOCK);
    sockets.push_back(server);
    char peer_text[SOCK_ADDR_TEXT];
    ASSERT_EQ(platform_address_text(peer, peer_text, sizeof peer_text), 0);
    EXPECT_STREQ(peer_text, "127.0.0.1");
    EXPECT_EQ(platform_accept_from(listener, peer), INVALID_SOCK) << "one connection was waiting";
    EXPECT_TRUE(platform_would_block(platform_socket_error())) << platform_socket_error();

    // The accepted connection, non-blocking as accept gives it: a recv with nothing there,
    // and sends into a full buffer.
    char buf[8];
    EXPECT_EQ(platform_recv(server, buf, sizeof buf), -1);
    EXPECT_TRUE(platform_would_block(platform_socket_error())) << platform_socket_error();
    std::vector<char> block(65536, 'x');
    int64_t n = 0;
    // A partly taken block returns a positive count and the loop goes on; the first -1 ends it.
    // The bound of 4096 blocks of 64 KiB, 256 MiB in all, keeps the test finite should no send
    // ever fail.
    for (int i = 0; i < 4096 && n >= 0; i++) // the client never reads: the buffers fill
        n = loopback::send_bytes(server, block.data(), block.size());
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(platform_would_block(platform_socket_error())) << platform_socket_error();
    EXPECT_NE(client, INVALID_SOCK);
}

TEST(PlatformWouldBlock, IsNotAReset)
{
    for (int code : {SOCK_ERR_CONNRESET, SOCK_ERR_CONNABORTED, 0})
        EXPECT_FALSE(platform_would_block(code)) << code;
}

// Registers the waker's socket in the inherited poller like any other, with &w as its data, so a
// wake can be told from a connection's report.
class Waker : public Poller
{
  protected:
    void SetUp() override
    {
        Poller::SetUp();
        ASSERT_EQ(w.open(), 0);
        ASSERT_NE(w.handle(), INVALID_SOCK);
        ASSERT_EQ(p.add(w.handle(), POLL_IN, &w), 0);
    }
    void TearDown() override
    {
        // Removed while handle() still names the socket; after close() it is INVALID_SOCK and
        // could not be looked up.
        p.remove(w.handle());
        w.close();
        w.close(); // harmless
        EXPECT_EQ(w.handle(), INVALID_SOCK);
        Poller::TearDown();
    }
    poll_waker w;
};

TEST_F(Waker, WakesFromOtherThreadsMakeOneReportUntilDrained)
{
    poll_event e;
    EXPECT_EQ(wait_one(e, 0), 0);
    std::vector<std::thread> wakers;
    for (int t = 0; t < 4; t++)
        wakers.emplace_back([this] {
            for (int i = 0; i < 50; i++)
                w.wake();
        });
    // Joined before the wait, so all 4 x 50 wakes are made by then and a single drain() has to
    // clear them all.
    for (std::thread &t : wakers)
        t.join();

    // Room for four reports, so that a second one would show in the count.
    poll_event all[4];
    ASSERT_EQ(p.wait(all, 4, LIMIT_MS), 1) << "200 wakes, one socket, one report";
    EXPECT_EQ(all[0].data, &w);
    EXPECT_EQ(all[0].events, POLL_IN);
    w.drain();
    EXPECT_EQ(wait_one(e, 0), 0) << "drained";
}

TEST_F(Waker, WakeEndsAWaitWithoutLimit)
{
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        std::thread t([this] {
            // Gives the main thread time to enter its wait. A wake that came first would still end
            // it, because the report stands until drained.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            w.wake();
        });
        poll_event e;
        int n = wait_one(e, -1);
        // Joined before the ASSERT, which returns on failure: destroying a thread that is still
        // joinable ends the whole process.
        t.join();
        ASSERT_EQ(n, 1);
        EXPECT_EQ(e.data, &w);
        // Without the drain the next round's wait would return at once on this round's wake.
        w.drain();
    }
}

} // namespace
