// Raw clients on a listening engine: a block reaches every other client in its relay loop
// and never comes back to its source; a client alone is read and dropped.
#include "engine_harness.h"

namespace
{

using harness::client;

class RelayFanOut : public harness::server_fixture
{
};

TEST_F(RelayFanOut, EveryOtherClientGetsTheBlockAndTheSourceNothing)
{
    start(record());
    client c[3];
    for (client &x : c)
        connect_relaying(x);

    for (int source = 0; source < 3; source++) {
        SCOPED_TRACE(source);
        std::string block = "block from client " + std::to_string(source);
        ASSERT_TRUE(c[source].send(block));
        for (int target = 0; target < 3; target++) {
            if (target == source)
                continue;
            EXPECT_EQ(c[target].recv_exact(block.size()), block);
        }
        int closed = 0;
        EXPECT_EQ(c[source].recv_for(200, &closed), "");
        EXPECT_EQ(closed, 0);
    }
}

TEST_F(RelayFanOut, ClientAloneReceivesNothingAndStaysConnected)
{
    start(record());
    client alone;
    connect_relaying(alone);
    ASSERT_TRUE(alone.send("nobody hears this"));
    int closed = 0;
    EXPECT_EQ(alone.recv_for(300, &closed), "");
    EXPECT_EQ(closed, 0);

    // The dropped block is not kept for a client that comes later.
    client late;
    connect_relaying(late);
    EXPECT_EQ(late.recv_for(300), "");
    ASSERT_TRUE(alone.send("now heard"));
    EXPECT_EQ(late.recv_exact(9), "now heard");
}

TEST_F(RelayFanOut, LargeStreamArrivesWholeAndInOrder)
{
    G_CONFIG c = record();
    c.packet_length_r = 1024; // many reads and hand-overs per megabyte
    start(c);
    client source, target;
    connect_relaying(source);
    connect_relaying(target);

    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    std::thread sender([&] { EXPECT_TRUE(source.send(data)); });
    std::string got = target.recv_exact(data.size());
    sender.join();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST_F(RelayFanOut, ClosedClientLeavesTheOthersRelaying)
{
    start(record());
    client a, b, gone;
    connect_relaying(a);
    connect_relaying(b);
    connect_relaying(gone);
    gone.close();
    ASSERT_TRUE(harness::wait_until([&] { return harness::relaying_count(*engine) == 2; }));
    ASSERT_TRUE(a.send("still here"));
    EXPECT_EQ(b.recv_exact(10), "still here");
    // The closed client's slot leaves its relay loop before it counts the connection as
    // ended, so the count may lag the relaying slots by a moment.
    EXPECT_TRUE(harness::wait_until([&] { return engine->active_count.load() == 2; }));
}

} // namespace

namespace
{

using harness::client;

class RelayWithoutWriters : public harness::server_fixture
{
};

// Slots without a writer thread send what is handed to them on the source's thread, so
// nothing waits forever for a writer that does not exist.
TEST_F(RelayWithoutWriters, BlocksStillReachEveryOtherClient)
{
    G_CONFIG c = record();
    c.write = false;
    start(c);
    client a, b, d;
    connect_relaying(a);
    connect_relaying(b);
    connect_relaying(d);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(a.send("first"));
        EXPECT_EQ(b.recv_exact(5), "first");
        EXPECT_EQ(d.recv_exact(5), "first");
        ASSERT_TRUE(d.send("second"));
        EXPECT_EQ(a.recv_exact(6), "second");
        EXPECT_EQ(b.recv_exact(6), "second");
    }
}

} // namespace
