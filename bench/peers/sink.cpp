// bench/peers/sink.cpp - the trivial server that measures the load generator's own
// ceiling: it relays nothing.
//
//   sink -p PORT [-S frame payload bytes]
//
// A client whose first byte (raw) or first frame payload (after a WebSocket upgrade) is
// 'R' is a receiver: the sink writes it the benchmark record stream as fast as it takes
// it, in WebSocket frames of S payload bytes when it upgraded. Everything any client
// sends is otherwise read and thrown away. One thread, edge-triggered epoll.
#include "bench/loadgen/record_stream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <signal.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr size_t CHUNK = 256 * 1024;

struct conn {
    int fd = -1;
    bool ws = false;
    bool decided = false; // sender or receiver known
    bool receiver = false;
    std::string head;   // request or first frame bytes gathered so far
    uint64_t chunk = 0; // number of the chunk being written
    size_t at = 0;      // bytes of it written
};

size_t frame_payload = 4096;

// Every receiver gets the same stream, so chunks are made once into a small ring and
// shared by all receivers within RING chunks of each other; one that falls further behind
// finds its slot reused and makes the chunk again. Two separate rings for the raw and the
// WebSocket layout.
constexpr size_t RING = 16;
struct slot {
    uint64_t chunk = UINT64_MAX; // which chunk the bytes hold
    std::vector<uint8_t> bytes;
};
slot ring[2][RING];

std::string accept_value(const std::string &key)
{
    std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[20];
    unsigned len = 0;
    EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha1(), nullptr);
    char b64[64] = {};
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64), digest, 20);
    return b64;
}

// Makes chunk k of the stream: CHUNK raw bytes, or as many whole frames of frame_payload
// bytes as fit in CHUNK (at least one).
void make_chunk(bool ws, uint64_t k, std::vector<uint8_t> &out)
{
    if (!ws) {
        out.resize(CHUNK);
        record_stream::fill(k * CHUNK, out.data(), CHUNK, 0);
        return;
    }
    size_t header = frame_payload < 126 ? 2 : frame_payload < 65536 ? 4 : 10;
    size_t frames = CHUNK / (header + frame_payload);
    if (frames == 0)
        frames = 1;
    out.resize(frames * (header + frame_payload));
    uint64_t offset = k * frames * frame_payload;
    for (size_t f = 0; f < frames; f++) {
        uint8_t *h = out.data() + f * (header + frame_payload);
        h[0] = 0x82;
        if (header == 2) {
            h[1] = uint8_t(frame_payload);
        } else if (header == 4) {
            h[1] = 126;
            h[2] = uint8_t(frame_payload >> 8);
            h[3] = uint8_t(frame_payload);
        } else {
            h[1] = 127;
            for (int b = 0; b < 8; b++)
                h[2 + b] = uint8_t(uint64_t(frame_payload) >> (56 - 8 * b));
        }
        record_stream::fill(offset + f * frame_payload, h + header, frame_payload, 0);
    }
}

const std::vector<uint8_t> &chunk_for(const conn *c)
{
    slot &s = ring[c->ws ? 1 : 0][c->chunk % RING];
    if (s.chunk != c->chunk) {
        make_chunk(c->ws, c->chunk, s.bytes);
        s.chunk = c->chunk;
    }
    return s.bytes;
}

// Writes stream bytes until the socket is full. false when the client left.
bool pump(conn *c)
{
    for (;;) {
        const std::vector<uint8_t> &bytes = chunk_for(c);
        long w = send(c->fd, bytes.data() + c->at, bytes.size() - c->at, MSG_NOSIGNAL);
        if (w < 0)
            return errno == EAGAIN || errno == EINTR;
        c->at += size_t(w);
        if (c->at == bytes.size()) {
            c->chunk++;
            c->at = 0;
        }
    }
}

// Looks at the first bytes a client sent. false when the connection is to be closed.
bool decide(conn *c, const uint8_t *data, size_t n)
{
    c->head.append(reinterpret_cast<const char *>(data), n);
    if (!c->ws && c->head.compare(0, 4, "GET ") == 0) {
        size_t end = c->head.find("\r\n\r\n");
        if (end == std::string::npos)
            return c->head.size() < 8192;
        size_t k = c->head.find("Sec-WebSocket-Key:");
        if (k == std::string::npos)
            return false;
        k += 18;
        while (c->head[k] == ' ')
            k++;
        std::string key = c->head.substr(k, c->head.find("\r\n", k) - k);
        std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                            accept_value(key) + "\r\n\r\n";
        if (send(c->fd, reply.data(), reply.size(), MSG_NOSIGNAL) != long(reply.size()))
            return false;
        c->ws = true;
        c->head.erase(0, end + 4);
    }
    if (!c->ws) {
        c->decided = true;
        c->receiver = c->head[0] == 'R';
    } else if (c->head.size() >= 7) {
        // A receiver's hello is a masked one-byte frame: 2-byte head, 4-byte key, payload.
        c->decided = true;
        c->receiver =
            uint8_t(c->head[1]) == 0x81 && (uint8_t(c->head[6]) ^ uint8_t(c->head[2])) == 'R';
    }
    if (!c->decided)
        return true;
    c->head.clear();
    return !c->receiver || pump(c);
}

} // namespace

int main(int argc, char **argv)
{
    int port = 8090;
    for (int i = 1; i + 1 < argc; i++) {
        if (std::strcmp(argv[i], "-p") == 0)
            port = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "-S") == 0)
            frame_payload = size_t(std::atol(argv[++i]));
    }
    if (frame_payload == 0)
        frame_payload = 4096;
    signal(SIGPIPE, SIG_IGN);

    int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(l, SOMAXCONN) != 0) {
        std::perror("sink: bind/listen");
        return 1;
    }
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
    std::printf("sink listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);

    std::vector<uint8_t> buf(CHUNK);
    epoll_event events[64];
    for (;;) {
        int n = epoll_wait(ep, events, 64, -1);
        for (int i = 0; i < n; i++) {
            conn *c = static_cast<conn *>(events[i].data.ptr);
            if (!c) {
                int s;
                while ((s = accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                    conn *nc = new conn;
                    nc->fd = s;
                    epoll_event cev = {};
                    cev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
                    cev.data.ptr = nc;
                    epoll_ctl(ep, EPOLL_CTL_ADD, s, &cev);
                }
                continue;
            }
            bool alive = true;
            if (c->receiver && (events[i].events & EPOLLOUT))
                alive = pump(c);
            while (alive && (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))) {
                // Senders' bytes are dropped unread where the kernel allows it.
                long r = recv(c->fd, buf.data(), buf.size(), c->decided ? MSG_TRUNC : 0);
                if (r > 0) {
                    if (!c->decided)
                        alive = decide(c, buf.data(), size_t(r));
                    continue;
                }
                if (r < 0 && (errno == EAGAIN || errno == EINTR))
                    break;
                alive = false;
            }
            if (!alive) {
                ::close(c->fd);
                delete c;
            }
        }
    }
}
