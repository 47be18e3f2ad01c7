// tls/session.h - tls_session: the server side of one TLS connection, driven by an event
// loop. The session never touches a socket: the loop reads ciphertext straight into the
// session's input buffer and sends ciphertext straight from its output buffer, so nothing
// blocks and nothing is copied on the way.
#pragma once

#include <cstdint>

struct ssl_st;
struct bio_st;

class tls_session
{
  public:
    tls_session() = default;
    ~tls_session();
    tls_session(const tls_session &) = delete;
    tls_session &operator=(const tls_session &) = delete;

    // A session on the process-wide server context; 0, or -1 (no context, no memory).
    int open();
    // Frees the session; safe twice.
    void close();
    bool is_open() const
    {
        return ssl != nullptr;
    }

    // Room for ciphertext from the socket: a pointer and its size (0 when the input is full
    // and the session must consume first). in_commit() tells how much was placed there.
    uint8_t *in_space(uint64_t &size);
    void in_commit(uint64_t n);

    // Advances the handshake: 1 complete, 0 waiting for the client, -1 failed (why() tells).
    int handshake();
    bool handshake_done() const
    {
        return established != 0;
    }

    // Plaintext received: bytes placed in buffer (> 0), 0 when none is ready, -1 when the
    // client closed the session (close_notify), -2 when it broke it (why() tells how).
    int64_t read(uint8_t *buffer, uint64_t size);
    // Encrypts up to size bytes into the output: bytes taken (0 when the output is full and
    // must be sent first), or -1 when the session failed.
    int64_t write(const uint8_t *data, uint64_t size);
    // Queues the session's close_notify; 0 or -1.
    int close_notify();

    // Ciphertext waiting to be sent: a pointer and how many bytes; out_consume() after the
    // socket took n of them.
    const uint8_t *out_data(uint64_t &size);
    void out_consume(uint64_t n);
    bool out_pending();
    // Bytes of ciphertext the output can still take. A write is given only what fits with
    // its record overhead: one that stopped half-way would have to be repeated with the
    // same bytes, which the loop, sending from a log that moves on, does not promise.
    uint64_t out_room();

    // Why the handshake (or the session) failed, one line: the TLS library's reason ("peer
    // did not return a certificate"), or that the client left. Clears this thread's error
    // queue.
    static void why(char *text, uint64_t size);

  private:
    ssl_st *ssl = nullptr;
    bio_st *network = nullptr; // our end of the pair; the session holds the other
    uint8_t established = 0;
};

// Cipher bytes each direction of a session buffers: a whole TLS record (16 KiB of payload
// with its overhead) fits the input; the output holds a few records a pass.
constexpr uint64_t TLS_IN_BUFFER = uint64_t{18} * 1024;
constexpr uint64_t TLS_OUT_BUFFER = uint64_t{64} * 1024;
constexpr uint64_t TLS_RECORD_OVERHEAD = 256; // header, tag and padding of one record, at most
