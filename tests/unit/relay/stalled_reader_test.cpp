// A client that stops reading: once its writer cannot hand one payload over within the
// send time-out, its connection ends and every other client keeps receiving everything.
#include "engine_harness.h"

namespace
{

using harness::client;

class StalledReader : public harness::server_fixture
{
};

TEST_F(StalledReader, IsDisconnectedWhileTheOthersReceiveEverything)
{
    G_CONFIG c = record();
    c.send_timeout_ms = 300;
    start(c);
    client source, reader, stalled;
    connect_relaying(source);
    connect_relaying(reader);
    // A small receive window, so that the server's send to it blocks soon.
    stalled.so = platform_socket(SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
    platform_set_option(stalled.so, sock_option::rcvbuf, 4096);
    sock_addr4 a;
    a.addr = harness::LOOPBACK;
    a.port = platform_htons(port);
    ASSERT_EQ(platform_connect(stalled.so, a), 0);
    ASSERT_TRUE(harness::wait_until([&] { return harness::relaying_count(*engine) == 3; }));

    std::string data(4 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>((i * 13 + i / 4093) & 0xff);
    std::thread sender([&] { EXPECT_TRUE(source.send(data)); });
    std::string got = reader.recv_exact(data.size());
    sender.join();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);

    // The stalled client's connection has ended on the server's side.
    ASSERT_TRUE(harness::wait_until([&] { return harness::relaying_count(*engine) == 2; }));
    std::string buffered;
    int closed = 0;
    do {
        std::string part = stalled.recv_for(1000, &closed);
        buffered += part;
        if (part.empty())
            break;
    } while (closed == 0);
    EXPECT_EQ(closed, -1);
    EXPECT_LT(buffered.size(), data.size());
    EXPECT_TRUE(data.compare(0, buffered.size(), buffered) == 0);
}

} // namespace
