// WebSocket clients on a listening engine: the opening request however it arrives, frames
// that came with it, draft-76 payloads, framing for WebSocket targets of every payload a
// raw client can send, and frames that can never fit the read buffer.
#include "engine_harness.h"

namespace
{

using harness::client;

const std::string ACCEPT_LINE = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";

class WebSocketSession : public harness::server_fixture
{
  protected:
    // Opens an RFC 6455 session on c; extra goes out in the same packet as the request.
    void open_ws(client &c, const std::string &extra = "")
    {
        int before = harness::relaying_count(*engine);
        ASSERT_TRUE(c.connect(port));
        ASSERT_TRUE(c.send(harness::ws_request() + extra));
        std::string head = c.recv_head();
        ASSERT_NE(head.find("HTTP/1.1 101 Switching Protocols\r\n"), std::string::npos) << head;
        ASSERT_NE(head.find(ACCEPT_LINE), std::string::npos) << head;
        ASSERT_TRUE(
            harness::wait_until([&] { return harness::relaying_count(*engine) == before + 1; }));
    }
};

TEST_F(WebSocketSession, FrameInTheSamePacketAsTheRequestIsRelayed)
{
    start(record());
    client raw, ws;
    connect_relaying(raw);
    open_ws(ws, harness::ws_frame("hello"));
    EXPECT_EQ(raw.recv_exact(5), "hello");
    EXPECT_EQ(raw.recv_for(200), ""); // nothing of the request reached the raw client
}

TEST_F(WebSocketSession, RequestSplitOverTwoSegmentsIsAnswered)
{
    start(record());
    client raw, ws;
    connect_relaying(raw);
    ASSERT_TRUE(ws.connect(port));
    std::string request = harness::ws_request();
    ASSERT_TRUE(ws.send(request.substr(0, 40)));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(ws.send(request.substr(40)));
    std::string head = ws.recv_head();
    EXPECT_NE(head.find(ACCEPT_LINE), std::string::npos) << head;
    ASSERT_TRUE(harness::wait_until([&] { return harness::relaying_count(*engine) == 2; }));
    ASSERT_TRUE(ws.send(harness::ws_frame("after")));
    EXPECT_EQ(raw.recv_exact(5), "after");
    EXPECT_EQ(raw.recv_for(200), "");
}

TEST_F(WebSocketSession, Draft76BodyInASecondSegmentIsAnsweredAndPayloadsLoseNoByte)
{
    start(record());
    client raw, old;
    connect_relaying(raw);
    ASSERT_TRUE(old.connect(port));
    std::string request = harness::ws76_request();
    ASSERT_TRUE(old.send(request.substr(0, request.size() - 8)));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(old.send(request.substr(request.size() - 8)));
    std::string head = old.recv_head(16);
    ASSERT_NE(head.find("HTTP/1.1 101 WebSocket Protocol Handshake\r\n"), std::string::npos);
    ASSERT_GE(head.size(), 16u);
    EXPECT_EQ(head.substr(head.size() - 16), "8jKS'y:G*Co,Wxa-");
    ASSERT_TRUE(harness::wait_until([&] { return harness::relaying_count(*engine) == 2; }));

    // Two frames in one packet: each payload alone, without the byte after it.
    ASSERT_TRUE(old.send(std::string("\x00hello\xff\x00world\xff", 14)));
    EXPECT_EQ(raw.recv_exact(10), "helloworld");
    EXPECT_EQ(raw.recv_for(200), "");

    // And the other way: a raw block reaches the draft-76 client framed 0x00 ... 0xFF.
    ASSERT_TRUE(raw.send("back"));
    EXPECT_EQ(old.recv_exact(6), std::string("\x00"
                                             "back\xff",
                                             6));
}

TEST_F(WebSocketSession, PingBetweenFramesIsAnsweredAndTheSessionGoesOn)
{
    start(record());
    client raw, ws;
    connect_relaying(raw);
    open_ws(ws);
    ASSERT_TRUE(
        ws.send(harness::ws_frame("one") + harness::ws_frame("", 9) + harness::ws_frame("two")));
    EXPECT_EQ(raw.recv_exact(6), "onetwo");
    std::string pong = ws.recv_exact(2);
    ASSERT_EQ(pong.size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(pong[0]), 0x8A);
    ASSERT_TRUE(ws.send(harness::ws_frame("three")));
    EXPECT_EQ(raw.recv_exact(5), "three");
}

TEST_F(WebSocketSession, FullReadFromARawClientReachesAWebSocketClientWhole)
{
    G_CONFIG c = record();
    c.packet_length_r = 4096;
    start(c);
    client raw, ws;
    connect_relaying(raw);
    open_ws(ws);
    // One read of a raw client holds up to 4095 bytes; the frame for it needs 4 more.
    std::string block(4095, 'x');
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(raw.send(block));
    std::string got;
    while (got.size() < block.size()) {
        std::string header = ws.recv_exact(2);
        ASSERT_EQ(header.size(), 2u);
        EXPECT_EQ(static_cast<uint8_t>(header[0]), 0x81);
        uint64_t length = static_cast<uint8_t>(header[1]);
        if (length == 126) {
            std::string ext = ws.recv_exact(2);
            ASSERT_EQ(ext.size(), 2u);
            length = static_cast<uint64_t>(static_cast<uint8_t>(ext[0])) << 8 |
                     static_cast<uint8_t>(ext[1]);
        }
        std::string payload = ws.recv_exact(length);
        ASSERT_EQ(payload.size(), length);
        got += payload;
    }
    EXPECT_TRUE(got == block);
}

// A frame the read buffer cannot hold goes on in pieces: the raw receiver gets its bytes in
// order, the WebSocket receiver whole frames of at most one read each, and the sender stays.
TEST_F(WebSocketSession, FrameLargerThanTheReadBufferIsRelayedInPieces)
{
    G_CONFIG c = record();
    c.packet_length_r = 1024;
    start(c);
    client raw, sender, receiver;
    connect_relaying(raw);
    open_ws(sender);
    open_ws(receiver);
    std::string big(3000, 0);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(sender.send(harness::ws_frame(big, 2)));
    EXPECT_TRUE(raw.recv_exact(big.size()) == big);
    std::string got;
    int frames = 0;
    while (got.size() < big.size() && frames < 10) {
        std::string head = receiver.recv_exact(2);
        ASSERT_EQ(head.size(), 2u);
        EXPECT_EQ(static_cast<uint8_t>(head[0]), 0x81); // ASCII: text, FIN
        uint64_t length = static_cast<uint8_t>(head[1]);
        if (length == 126) {
            std::string ext = receiver.recv_exact(2);
            length = (static_cast<uint64_t>(static_cast<uint8_t>(ext[0])) << 8) |
                     static_cast<uint8_t>(ext[1]);
        }
        EXPECT_LE(length, 1023u);
        got += receiver.recv_exact(length);
        frames++;
    }
    EXPECT_TRUE(got == big);
    EXPECT_GE(frames, 3);
    // The sender is still relaying.
    ASSERT_TRUE(sender.send(harness::ws_frame("after")));
    EXPECT_EQ(raw.recv_exact(5), "after");
}

TEST_F(WebSocketSession, PlainGetIsAnsweredClosedAndNeverRelayed)
{
    start(record());
    client raw, http;
    connect_relaying(raw);
    ASSERT_TRUE(http.connect(port));
    ASSERT_TRUE(http.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: session=1\r\n\r\n"));
    // The head and the body may come in separate reads; the relay closes after the body.
    std::string answer;
    int closed = 0;
    for (int i = 0; i < 20 && !closed; ++i)
        answer += http.recv_for(1000, &closed);
    EXPECT_EQ(closed, -1);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\nok\n"), std::string::npos) << answer;
    EXPECT_EQ(raw.recv_for(200), "");
    EXPECT_EQ(harness::relaying_count(*engine), 1);
}

} // namespace
