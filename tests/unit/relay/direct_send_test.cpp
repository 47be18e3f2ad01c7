// A payload goes out on the source's thread while the target's writer is idle, and only
// what does not fit into the target's socket buffer is left to the writer. A target that
// reads slowly, or not at all for a while, switches between both ways many times: its
// stream must still arrive whole and in order, and so must a fast target's beside it.
#include "engine_harness.h"

namespace
{

using harness::client;

struct slow_reader_case {
    const char *name;
    int pause_ms;         // the slow target reads nothing for this long at first
    size_t slow_bytes;    // then reads this many bytes in small pieces with pauses
    uint64_t packet_size; // the engine's packet length: bytes per read and payload
};

void PrintTo(const slow_reader_case &k, std::ostream *os)
{
    *os << k.name;
}

const slow_reader_case SLOW_READER_CASES[] = {
    {"slow_then_fast", 0, 256 << 10, 4096},
    {"full_buffer_then_fast", 400, 0, 4096},
    {"full_buffer_large_payloads", 400, 0, 65536},
    {"paused_then_slow_then_fast", 200, 128 << 10, 65536},
};

class DirectSend : public harness::server_fixture,
                   public ::testing::WithParamInterface<slow_reader_case>
{
};

TEST_P(DirectSend, SlowTargetGetsTheWholeStreamInOrder)
{
    const slow_reader_case &k = GetParam();
    G_CONFIG c = record();
    c.packet_length_r = k.packet_size;
    start(c);
    client source, fast, slow;
    connect_relaying(source);
    connect_relaying(fast);
    // A small receive window fills after a few payloads, so sends to it would block.
    slow.so = platform_socket(SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
    platform_set_option(slow.so, sock_option::rcvbuf, 4096);
    sock_addr4 a;
    a.addr = harness::LOOPBACK;
    a.port = platform_htons(port);
    ASSERT_EQ(platform_connect(slow.so, a), 0);
    platform_set_option(slow.so, sock_option::rcvtimeo_ms, harness::CLIENT_TIMEOUT_MS);
    ASSERT_TRUE(harness::wait_until([&] { return harness::relaying_count(*engine) == 3; }));

    std::string data(2 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>((i * 31 + i / 4099) & 0xff);
    std::thread sender([&] { EXPECT_TRUE(source.send(data)); });
    std::string fast_got;
    std::thread fast_reader([&] { fast_got = fast.recv_exact(data.size()); });

    std::this_thread::sleep_for(std::chrono::milliseconds(k.pause_ms));
    std::string got;
    while (got.size() < k.slow_bytes) {
        std::string piece = slow.recv_exact(512);
        got += piece;
        if (piece.size() < 512)
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    got += slow.recv_exact(data.size() - got.size());
    sender.join();
    fast_reader.join();

    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    ASSERT_EQ(fast_got.size(), data.size());
    EXPECT_TRUE(fast_got == data);
    EXPECT_EQ(harness::relaying_count(*engine), 3);
}

INSTANTIATE_TEST_SUITE_P(Targets, DirectSend, ::testing::ValuesIn(SLOW_READER_CASES),
                         [](const ::testing::TestParamInfo<slow_reader_case> &i) {
                             return std::string(i.param.name);
                         });

// The payload of one unmasked text frame below 64 KiB; false on anything else.
bool read_text_frame(client &c, std::string &payload)
{
    std::string head = c.recv_exact(2);
    if (head.size() != 2 || static_cast<uint8_t>(head[0]) != 0x81)
        return false;
    size_t length = static_cast<uint8_t>(head[1]);
    if (length == 126) {
        std::string ext = c.recv_exact(2);
        if (ext.size() != 2)
            return false;
        length =
            static_cast<size_t>(static_cast<uint8_t>(ext[0])) << 8 | static_cast<uint8_t>(ext[1]);
    } else if (length > 126) {
        return false;
    }
    payload = c.recv_exact(length);
    return payload.size() == length;
}

// WebSocket targets get framed payloads on the same two ways: a slow one still receives
// every message whole and in order.
TEST_F(DirectSend, SlowWebSocketTargetGetsEveryMessageInOrder)
{
    start(record());
    client source, slow;
    connect_relaying(source);
    slow.so = platform_socket(SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
    platform_set_option(slow.so, sock_option::rcvbuf, 4096);
    sock_addr4 a;
    a.addr = harness::LOOPBACK;
    a.port = platform_htons(port);
    ASSERT_EQ(platform_connect(slow.so, a), 0);
    platform_set_option(slow.so, sock_option::rcvtimeo_ms, harness::CLIENT_TIMEOUT_MS);
    ASSERT_TRUE(slow.send(harness::ws_request()));
    ASSERT_NE(slow.recv_head().find("101"), std::string::npos);
    ASSERT_TRUE(harness::wait_until([&] { return harness::relaying_count(*engine) == 2; }));

    // Raw text blocks reach the WebSocket target as text frames of up to one read each
    // (below 64 KiB: a 2- or 4-byte header).
    const int blocks = 600;
    std::string data;
    for (int i = 0; i < blocks; i++) {
        std::string block(1000, static_cast<char>('a' + i % 26));
        std::string number = std::to_string(i);
        block.replace(0, number.size(), number);
        data += block;
    }
    std::thread sender([&] {
        for (int i = 0; i < blocks; i++) {
            if (!source.send(data.substr(static_cast<size_t>(i) * 1000, 1000))) {
                ADD_FAILURE() << "send " << i;
                return;
            }
            // Mostly one block per read: many small payloads.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string payloads;
    while (payloads.size() < data.size()) {
        std::string payload;
        if (!read_text_frame(slow, payload))
            break;
        payloads += payload;
        if (payloads.size() < 64 << 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sender.join();
    ASSERT_EQ(payloads.size(), data.size());
    EXPECT_TRUE(payloads == data);
}

} // namespace

namespace
{

using harness::client;

class BatchedFrames : public harness::server_fixture
{
};

// A WebSocket client that sends many small frames in one write: each target gets the
// frames of a read together, a WebSocket target one frame per message, all in order,
// and a raw target the payloads back to back; a slow WebSocket target too.
TEST_F(BatchedFrames, ManyFramesOfOneReadArriveInOrderAtEveryTarget)
{
    start(record());
    client source, raw, slow;
    ASSERT_TRUE(source.connect(port));
    ASSERT_TRUE(source.send(harness::ws_request()));
    ASSERT_NE(source.recv_head().find("101"), std::string::npos);
    ASSERT_TRUE(harness::wait_until([&] { return harness::relaying_count(*engine) == 1; }));
    connect_relaying(raw);
    slow.so = platform_socket(SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
    platform_set_option(slow.so, sock_option::rcvbuf, 4096);
    sock_addr4 a;
    a.addr = harness::LOOPBACK;
    a.port = platform_htons(port);
    ASSERT_EQ(platform_connect(slow.so, a), 0);
    platform_set_option(slow.so, sock_option::rcvtimeo_ms, harness::CLIENT_TIMEOUT_MS);
    ASSERT_TRUE(slow.send(harness::ws_request()));
    ASSERT_NE(slow.recv_head().find("101"), std::string::npos);
    ASSERT_TRUE(harness::wait_until([&] { return harness::relaying_count(*engine) == 3; }));

    // Blocks of frames of 1 to 300 bytes, each block below the 4096-byte read buffer, so
    // that a read holds many frames (and a frame split between reads now and then).
    std::vector<std::string> messages;
    std::vector<std::string> blocks(1);
    for (int i = 0; i < 3000; i++) {
        size_t length = 1 + static_cast<size_t>(i * 37 % 300);
        std::string m(length, static_cast<char>('a' + i % 26));
        std::string number = std::to_string(i);
        m.replace(0, std::min(number.size(), length), number, 0, length);
        std::string frame = harness::ws_frame(m);
        if (blocks.back().size() + frame.size() > 3000)
            blocks.emplace_back();
        blocks.back() += frame;
        messages.push_back(m);
    }
    std::string all;
    for (const std::string &m : messages)
        all += m;

    std::thread sender([&] {
        for (const std::string &b : blocks) {
            if (!source.send(b)) {
                ADD_FAILURE() << "send";
                return;
            }
        }
    });
    std::string raw_got;
    std::thread raw_reader([&] { raw_got = raw.recv_exact(all.size()); });

    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t matched = 0;
    for (; matched < messages.size(); matched++) {
        std::string payload;
        if (!read_text_frame(slow, payload) || payload != messages[matched])
            break;
    }
    sender.join();
    raw_reader.join();
    EXPECT_EQ(matched, messages.size());
    ASSERT_EQ(raw_got.size(), all.size());
    EXPECT_TRUE(raw_got == all);
}

} // namespace
