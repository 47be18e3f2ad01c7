// bench/loadgen/client.h - one benchmark client connection: raw TCP, TLS, WebSocket or
// WebSocket over TLS.
//
// Set-up (connect, TLS handshake, WebSocket upgrade) is blocking; afterwards the socket
// may be switched to non-blocking for an epoll loop. Received WebSocket frames are
// unwrapped and only their payload bytes reach the record check.
#pragma once

#include "bench/loadgen/record_stream.h"

#include <cstddef>
#include <cstdint>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

enum class client_kind { raw, tls, ws, wss };

// Text name of a kind ("raw", "tls", "ws", "wss"); parse returns -1 for an unknown name.
const char *kind_name(client_kind k);
int parse_kind(const char *text, client_kind &k);

class bench_client
{
  public:
    bench_client() = default;
    bench_client(const bench_client &) = delete;
    bench_client &operator=(const bench_client &) = delete;
    ~bench_client();

    // Connects to host:port and completes the kind's handshakes. 0, or -1 with the reason
    // printed. ctx is the TLS client context for tls and wss, else null.
    int open(const char *host, uint16_t port, client_kind kind, SSL_CTX *ctx);
    // Sends a close frame (WebSocket) or close_notify (TLS) where due, then closes.
    // abort: close with a reset, leaving no TIME_WAIT state behind.
    void close(bool abort = false);

    int set_nonblocking();
    // Time-outs for blocking use, in milliseconds (0: none).
    int set_timeouts(int rcv_ms, int snd_ms);

    // Sends all len bytes. 0, or -1 on failure or when the send time-out passed with
    // nothing sent deadline_ns after the call (monotonic).
    int send_all(const uint8_t *data, size_t len, uint64_t deadline_ns);

    // Reads what is there into buf and hands the payload bytes to the check.
    // Returns the payload bytes checked (>= 0; 0 also when a whole read held only frame
    // headers), -1 on failure or close, -2 when nothing could be read without blocking.
    long read_payload(uint8_t *buf, size_t cap, record_check &check);

    // Writes a client frame header for a payload of n bytes and returns its length
    // (2, 4 or 10 plus the 4-byte key); the key is taken from mask64.
    static size_t frame_header(uint8_t *dst, size_t n, uint64_t mask64);

    // True when the TLS layer holds decrypted bytes that no socket event will announce.
    bool has_pending() const;

    int fd = -1;
    client_kind kind = client_kind::raw;
    uint64_t mask64 = 0; // this client's masking key, repeated twice
    uint8_t closed = 0;  // the peer closed or a close frame arrived

  private:
    long read_raw(uint8_t *buf, size_t cap);
    size_t unframe(uint8_t *buf, size_t n, record_check &check);
    int handshake_ws(const char *host, uint16_t port);

    SSL *ssl = nullptr;
    // WebSocket receive state: header bytes gathered so far and payload bytes left.
    uint8_t header[14] = {};
    size_t header_have = 0;
    uint64_t payload_left = 0;
    uint8_t frame_is_data = 0; // the current frame's payload belongs to the stream
    // Bytes that arrived behind the upgrade response, handed out before the socket.
    uint8_t leftover[4096] = {};
    size_t leftover_have = 0;
};
