// bench/loadgen/client.cpp - set-up, framing and reads of one benchmark client.
#include "bench/loadgen/client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace
{

// Monotonic nanoseconds, the clock that send_all() compares its deadlines with. Setting the wall
// clock does not shift it.
uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

const char *const WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

} // namespace

const char *kind_name(client_kind k)
{
    switch (k) {
    case client_kind::raw:
        return "raw";
    case client_kind::tls:
        return "tls";
    case client_kind::ws:
        return "ws";
    case client_kind::wss:
        return "wss";
    }
    return "?";
}

// Matches text against kind_name(), so parsing and printing share one set of names. The match is
// case-sensitive, and k keeps its old value when -1 is returned.
int parse_kind(const char *text, client_kind &k)
{
    static const client_kind all[] = {client_kind::raw, client_kind::tls, client_kind::ws,
                                      client_kind::wss};
    for (client_kind c : all) {
        if (std::strcmp(text, kind_name(c)) == 0) {
            k = c;
            return 0;
        }
    }
    return -1;
}

bench_client::~bench_client()
{
    close();
}

// Does the set-up in layers: TCP connect, then TLS for tls and wss, then the upgrade for ws and
// wss. Use it once per object: it overwrites fd without closing an earlier one. After a failure fd
// and ssl may still be set; close() or the destructor releases them. The 5-second time-outs stay
// on the socket afterwards.
int bench_client::open(const char *host, uint16_t port, client_kind k, SSL_CTX *ctx)
{
    kind = k;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1) {
        std::fprintf(stderr, "!! not an IPv4 address: %s\n", host);
        return -1;
    }
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("!! socket");
        return -1;
    }
    int one = 1;
    // Small messages go out at once instead of waiting to be merged with later ones.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Set-up must not hang on a server that accepted but never answers.
    set_timeouts(5000, 5000);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        std::fprintf(stderr, "!! connect %s:%u: %s\n", host, port, std::strerror(errno));
        return -1;
    }
    // One random key serves the whole connection. It is held twice, so k32 = 0x11223344 gives
    // mask64 = 0x1122334411223344, and either half is the complete key.
    uint8_t key[4];
    RAND_bytes(key, 4);
    uint32_t k32;
    std::memcpy(&k32, key, 4);
    mask64 = uint64_t(k32) | (uint64_t(k32) << 32);

    if (kind == client_kind::tls || kind == client_kind::wss) {
        ssl = SSL_new(ctx);
        if (!ssl || SSL_set_fd(ssl, fd) != 1) {
            std::fprintf(stderr, "!! SSL_new failed\n");
            return -1;
        }
        // A write that has to be repeated may then come from a different buffer address, as long
        // as it holds the same bytes.
        SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // This extension carries a host name, not an address, so a fixed name is sent whatever
        // host is.
        SSL_set_tlsext_host_name(ssl, "localhost");
        if (SSL_connect(ssl) != 1) {
            std::fprintf(stderr, "!! TLS handshake with %s:%u failed\n", host, port);
            return -1;
        }
    }
    if (kind == client_kind::ws || kind == client_kind::wss)
        return handshake_ws(host, port);
    return 0;
}

// Runs over send_all() and read_raw(), so the same code serves ws and wss. It needs a blocking
// socket: a -2 from read_raw(), here a receive time-out, ends the upgrade as a failure.
int bench_client::handshake_ws(const char *host, uint16_t port)
{
    uint8_t nonce[16];
    RAND_bytes(nonce, sizeof(nonce));
    char key[32] = {};
    // 16 bytes encode to 24 characters plus the terminator, which fits the 32-byte key.
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(key), nonce, sizeof(nonce));
    char request[512];
    int n = std::snprintf(request, sizeof(request),
                          "GET / HTTP/1.1\r\nHost: %s:%u\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n",
                          host, port, key);
    if (send_all(reinterpret_cast<uint8_t *>(request), size_t(n), now_ns() + 5000000000ull))
        return -1;

    // The response ends with an empty line; anything after it is already relayed data.
    char response[4096];
    size_t have = 0;
    const char *end = nullptr;
    while (!end) {
        // One byte stays free for the terminator that strstr() needs after each read.
        if (have == sizeof(response) - 1) {
            std::fprintf(stderr, "!! WebSocket upgrade response too long\n");
            return -1;
        }
        long r =
            read_raw(reinterpret_cast<uint8_t *>(response) + have, sizeof(response) - 1 - have);
        if (r <= 0) {
            std::fprintf(stderr, "!! no WebSocket upgrade response\n");
            return -1;
        }
        have += size_t(r);
        response[have] = 0;
        end = std::strstr(response, "\r\n\r\n");
    }
    if (std::strncmp(response, "HTTP/1.1 101", 12) != 0) {
        std::fprintf(stderr, "!! WebSocket upgrade refused: %.40s\n", response);
        return -1;
    }

    // Sec-WebSocket-Accept is Base64(SHA-1(key + GUID)).
    char joined[128];
    int joined_len = std::snprintf(joined, sizeof(joined), "%s%s", key, WS_GUID);
    unsigned char digest[20];
    unsigned digest_len = 0;
    EVP_Digest(joined, size_t(joined_len), digest, &digest_len, EVP_sha1(), nullptr);
    char accept[64] = {};
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(accept), digest, 20);
    if (!strcasestr(response, "Sec-WebSocket-Accept:") || !std::strstr(response, accept)) {
        std::fprintf(stderr, "!! wrong Sec-WebSocket-Accept in the upgrade response\n");
        return -1;
    }
    // end points at the empty line's "\r\n\r\n", so 4 more bytes complete the head. With have =
    // 200 and end at offset 125, head is 129 and 71 bytes are kept for read_raw(). They fit
    // because leftover is as large as response.
    size_t head = size_t(end + 4 - response);
    leftover_have = have - head;
    std::memcpy(leftover, response + head, leftover_have);
    return 0;
}

// Does nothing when fd is negative, so the destructor may follow an explicit call. The order
// matters: the close frame has to pass through TLS before close_notify, and both need the socket
// open.
void bench_client::close(bool abort)
{
    if (fd < 0)
        return;
    if (kind == client_kind::ws || kind == client_kind::wss) {
        // Masked close frame, no status: best effort, the socket may be non-blocking.
        uint8_t frame[6] = {0x88, 0x80, 0, 0, 0, 0};
        if (ssl)
            SSL_write(ssl, frame, sizeof(frame));
        else
            ::send(fd, frame, sizeof(frame), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (ssl) {
        // Called once, this sends close_notify without waiting for the peer's. SSL_free() leaves
        // the descriptor open, since SSL_set_fd() does not hand over its ownership.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ssl = nullptr;
    }
    if (abort) {
        // Lingering for zero seconds makes the close below drop unsent data and reset the
        // connection.
        linger l = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    ::close(fd);
    fd = -1;
}

// Call it after open(), whose handshakes rely on blocking calls. The other status flags are kept.
int bench_client::set_nonblocking()
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        std::perror("!! fcntl(O_NONBLOCK)");
        return -1;
    }
    return 0;
}

int bench_client::set_timeouts(int rcv_ms, int snd_ms)
{
    // Splits milliseconds into seconds and microseconds: 1500 becomes {1, 500000}.
    timeval r = {rcv_ms / 1000, (rcv_ms % 1000) * 1000};
    timeval s = {snd_ms / 1000, (snd_ms % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof(r)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof(s)) != 0) {
        std::perror("!! setsockopt(SO_RCVTIMEO/SO_SNDTIMEO)");
        return -1;
    }
    return 0;
}

// deadline_ns is an absolute now_ns() value, not a duration. It is looked at when a write makes no
// progress, so a slow but steady transfer may run past it. On a non-blocking socket the loop
// retries without sleeping until the deadline.
int bench_client::send_all(const uint8_t *data, size_t len, uint64_t deadline_ns)
{
    size_t done = 0;
    while (done < len) {
        long r;
        if (ssl) {
            r = SSL_write(ssl, data + done, int(len - done));
            if (r <= 0) {
                int e = SSL_get_error(ssl, int(r));
                // TLS may need to read before it can write, so both conditions mean try again. The
                // repeat passes the same data and length, as OpenSSL requires.
                if ((e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) &&
                    now_ns() < deadline_ns)
                    continue;
                std::fprintf(stderr, "!! SSL_write failed (%d)\n", e);
                return -1;
            }
        } else {
            r = ::send(fd, data + done, len - done, MSG_NOSIGNAL);
            if (r < 0) {
                if ((errno == EAGAIN || errno == EINTR) && now_ns() < deadline_ns)
                    continue;
                std::fprintf(stderr, "!! send: %s\n",
                             errno == EAGAIN ? "server stopped reading" : std::strerror(errno));
                return -1;
            }
        }
        done += size_t(r);
    }
    return 0;
}

// Covers the bytes left over from the upgrade as well as those inside TLS. Neither makes the
// socket readable, so an epoll loop has to ask here or it could wait while data is at hand.
bool bench_client::has_pending() const
{
    return leftover_have > 0 || (ssl && SSL_pending(ssl) > 0);
}

// Returns the bytes read, 0 at the end of the stream, -1 on an error, or -2 when nothing can be
// read now. The 0 and -1 results from the connection also set closed.
long bench_client::read_raw(uint8_t *buf, size_t cap)
{
    if (leftover_have) {
        size_t n = leftover_have < cap ? leftover_have : cap;
        std::memcpy(buf, leftover, n);
        // Moves the rest to the front, so a small cap still gets the bytes in order: 71 kept and
        // cap 50 gives 50, then 21.
        std::memmove(leftover, leftover + n, leftover_have - n);
        leftover_have -= n;
        return long(n);
    }
    if (ssl) {
        // SSL_read() takes an int length, so a larger cap is limited to 1 GiB.
        int r = SSL_read(ssl, buf, int(cap > 1u << 30 ? 1u << 30 : cap));
        if (r > 0)
            return r;
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
            return -2;
        closed = 1;
        return r == 0 || e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    long r = ::recv(fd, buf, cap, 0);
    if (r > 0)
        return r;
    if (r < 0 && (errno == EAGAIN || errno == EINTR))
        return -2;
    closed = 1;
    return r;
}

// Both an orderly end and an error become -1 here, because 0 already means that a read held no
// stream bytes.
long bench_client::read_payload(uint8_t *buf, size_t cap, record_check &check)
{
    long r = read_raw(buf, cap);
    if (r == -2)
        return -2;
    if (r <= 0)
        return -1;
    if (kind == client_kind::raw || kind == client_kind::tls) {
        check.check(buf, size_t(r));
        return r;
    }
    return long(unframe(buf, size_t(r), check));
}

// Server frames are never masked: a 2-byte head, a 2- or 8-byte extended length, then
// the payload. Text, binary and continuation payloads join the stream; control frames
// are skipped, and a close frame marks the client closed.
size_t bench_client::unframe(uint8_t *buf, size_t n, record_check &check)
{
    size_t i = 0;
    size_t payload = 0;
    while (i < n) {
        // Frames need not line up with reads. With 100 bytes owed and 40 in buf, 40 are taken and
        // payload_left carries 60 into the next call.
        if (payload_left) {
            size_t take = n - i < payload_left ? n - i : size_t(payload_left);
            if (frame_is_data) {
                check.check(buf + i, take);
                payload += take;
            }
            i += take;
            payload_left -= take;
            continue;
        }
        // The header is gathered byte by byte in a member, so one split between two reads resumes
        // where it stopped.
        header[header_have++] = buf[i++];
        if (header_have < 2)
            continue;
        size_t need = 2;
        uint8_t len7 = header[1] & 0x7f;
        if (len7 == 126)
            need = 4;
        else if (len7 == 127)
            need = 10;
        // A mask bit adds four key bytes to the header, 14 at most, which is the size of the
        // array. They are consumed, but not applied to the payload.
        if (header[1] & 0x80)
            need += 4;
        if (header_have < need)
            continue;
        // Lengths are big-endian: 126 followed by 0x01 0x2C gives 300.
        uint64_t len = len7;
        if (len7 == 126)
            len = (uint64_t(header[2]) << 8) | header[3];
        else if (len7 == 127)
            for (int b = 0; b < 8; b++)
                len = (len << 8) | header[2 + b];
        uint8_t opcode = header[0] & 0x0f;
        frame_is_data = opcode <= 2;
        if (opcode == 8)
            closed = 1;
        // An empty frame leaves 0 here, so the next byte starts a new header.
        payload_left = len;
        header_have = 0;
    }
    return payload;
}

// dst needs room for up to 14 bytes. A payload of 300 bytes gives 0x82 0xFE 0x01 0x2C and the key,
// 8 in all. The payload itself is not touched; the caller masks it with the same key, and a mask
// of 0 leaves it as it is.
size_t bench_client::frame_header(uint8_t *dst, size_t n, uint64_t mask)
{
    size_t h;
    dst[0] = 0x82; // FIN, binary
    if (n < 126) {
        dst[1] = uint8_t(0x80 | n);
        h = 2;
    } else if (n < 65536) {
        dst[1] = 0x80 | 126;
        dst[2] = uint8_t(n >> 8);
        dst[3] = uint8_t(n);
        h = 4;
    } else {
        dst[1] = 0x80 | 127;
        for (int b = 0; b < 8; b++)
            dst[2 + b] = uint8_t(uint64_t(n) >> (56 - 8 * b));
        h = 10;
    }
    // Copied in memory order, just as open() loaded it, so the key bytes match on either byte
    // order.
    uint32_t key = uint32_t(mask);
    std::memcpy(dst + h, &key, 4);
    return h + 4;
}
