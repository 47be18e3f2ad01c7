// tests/unit/relay/engine_harness.h - a whole engine on 127.0.0.1 built from a
// configuration record, and blocking test clients that drive it.
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/socket.h"
#include "relay/socket.h"
#include "relay/task.h"

namespace harness
{

constexpr uint32_t LOOPBACK = 0x0100007F; // 127.0.0.1 in network order
constexpr int CLIENT_TIMEOUT_MS = 3000;   // no test read waits longer than this

using clock = std::chrono::steady_clock;

// A port nobody listens on right now (host order).
inline uint16_t free_port()
{
    socket_t s = platform_socket(SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
    sock_addr4 a;
    a.addr = LOOPBACK;
    platform_bind(s, a);
    uint16_t port = platform_local_port(s);
    platform_closesocket(s);
    return port;
}

// Polls cond every 10 ms for at most ms milliseconds.
inline bool wait_until(const std::function<bool()> &cond, int ms = 5000)
{
    clock::time_point end = clock::now() + std::chrono::milliseconds(ms);
    while (clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

// One blocking TCP client.
class client
{
  public:
    socket_t so = INVALID_SOCK;

    client() = default;
    client(const client &) = delete;
    client &operator=(const client &) = delete;
    ~client()
    {
        close();
    }

    // Connects to 127.0.0.1:port, retrying while the server is not yet listening.
    bool connect(uint16_t port)
    {
        clock::time_point end = clock::now() + std::chrono::seconds(3);
        do {
            so = platform_socket(SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
            sock_addr4 a;
            a.addr = LOOPBACK;
            a.port = platform_htons(port);
            if (platform_connect(so, a) == 0) {
                platform_set_option(so, sock_option::rcvtimeo_ms, CLIENT_TIMEOUT_MS);
                return true;
            }
            platform_closesocket(so);
            so = INVALID_SOCK;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (clock::now() < end);
        return false;
    }

    bool send(const std::string &bytes)
    {
        uint64_t done = 0;
        while (done < bytes.size()) {
            int64_t n = platform_send(so, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                return false;
            done += static_cast<uint64_t>(n);
        }
        return true;
    }

    // Exactly n bytes, or what came before the peer closed or the time-out.
    std::string recv_exact(size_t n)
    {
        std::string got(n, '\0');
        size_t done = 0;
        while (done < n) {
            int64_t r = platform_recv(so, got.data() + done, n - done);
            if (r <= 0)
                break;
            done += static_cast<size_t>(r);
        }
        got.resize(done);
        return got;
    }

    // What arrives within ms milliseconds (empty when nothing does); -1 in closed when the
    // peer closed or failed, so a test can tell silence from an ended connection.
    std::string recv_for(int ms, int *closed = nullptr)
    {
        platform_set_option(so, sock_option::rcvtimeo_ms, ms);
        char buf[65536];
        int64_t r = platform_recv(so, buf, sizeof buf);
        platform_set_option(so, sock_option::rcvtimeo_ms, CLIENT_TIMEOUT_MS);
        if (closed)
            *closed = r == 0 || (r < 0 && platform_socket_error() != SOCK_ERR_TIMEDOUT) ? -1 : 0;
        return r > 0 ? std::string(buf, static_cast<size_t>(r)) : std::string();
    }

    // Reads until "\r\n\r\n" and then extra bytes more; the response head of a handshake.
    std::string recv_head(size_t extra = 0)
    {
        std::string got;
        char c;
        while (got.find("\r\n\r\n") == std::string::npos) {
            if (platform_recv(so, &c, 1) != 1)
                return got;
            got.push_back(c);
        }
        return got + recv_exact(extra);
    }

    void close()
    {
        if (so == INVALID_SOCK)
            return;
        platform_closesocket(so);
        so = INVALID_SOCK;
    }
};

// The relay slots that are in their relay loop right now.
inline int relaying_count(const G_SOCKET &engine)
{
    int n = 0;
    for (uint32_t i = 0; i < engine.cfg.connections; i++)
        n += engine.tasks[i].is_relaying() ? 1 : 0;
    return n;
}

// A listening engine on a free loopback port, run_server() on a thread of its own.
class server_fixture : public ::testing::Test
{
  protected:
    std::unique_ptr<G_SOCKET> engine;
    std::thread runner;
    int run_result = 1234; // what run_server() returned
    uint16_t port = 0;

    // A record for listen mode on 127.0.0.1 and a free port; tests adjust it.
    static G_CONFIG record()
    {
        G_CONFIG c;
        c.verbose = false;
        c.connections = 4;
        c.packet_length_r = 4096;
        strcpy(c.addr_local, "127.0.0.1");
        c.port_local = free_port();
        return c;
    }

    void start(const G_CONFIG &c)
    {
        ASSERT_EQ(platform_net_start(), 0);
        port = c.port_local;
        engine = std::make_unique<G_SOCKET>(c);
        engine->build_addresses();
        runner = std::thread([this] { run_result = engine->run_server(); });
    }

    // Connects a client and waits until the engine relays for it: a silent raw client is
    // labelled after both detection peeks have timed out (about a second).
    void connect_relaying(client &c)
    {
        int before = relaying_count(*engine);
        ASSERT_TRUE(c.connect(port));
        ASSERT_TRUE(wait_until([&] { return relaying_count(*engine) == before + 1; }));
    }

    // Stops the run as a signal would; run_server() must return 0 within a second.
    void stop()
    {
        if (!runner.joinable())
            return;
        request_stop("SIGTERM");
        clock::time_point t0 = clock::now();
        runner.join();
        EXPECT_LT(clock::now() - t0, std::chrono::seconds(1));
        EXPECT_EQ(run_result, 0);
    }

    void TearDown() override
    {
        stop();
        engine.reset();
    }
};

// RFC 6455 client frame: FIN, opcode, masked with a fixed key.
inline std::string ws_frame(const std::string &payload, uint8_t opcode = 1)
{
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
        f.push_back(static_cast<char>(0x80 | payload.size()));
    } else if (payload.size() < 65536) {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(payload.size() >> 8));
        f.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
        f.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; i--)
            f.push_back(
                static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xff));
    }
    f.append(reinterpret_cast<const char *>(key), 4);
    for (size_t i = 0; i < payload.size(); i++)
        f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return f;
}

inline std::string ws_request()
{
    return "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
           "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
           "13\r\n\r\n";
}

// A draft-76 request with its 8-byte body, from the relay's own page.
inline std::string ws76_request()
{
    return "GET /demo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nSec-WebSocket-Key2: "
           "12998 5 Y3 1  .P00\r\nSec-WebSocket-Protocol: sample\r\nUpgrade: "
           "WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: "
           "http://127.0.0.1\r\n\r\n^n:ds[4U";
}

} // namespace harness
