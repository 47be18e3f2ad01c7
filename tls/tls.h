// tls/tls.h - g_tls_t: the transport of one connection, plain or TLS.
//
// A TLS session never sees the socket: the transport moves ciphertext between the socket
// and two memory BIOs itself. One transport is shared by its slot's reader (handshake,
// recv), its writer (send) and whoever ends the connection (close).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/socket.h"

struct ssl_st;
struct bio_st;
struct ssl_ctx_st;
struct buf_mem_st;

// PEM files (certificate chain, then its private key) looked for in the certificate
// directory (the current one by default), first then second.
extern const char16_t TLS_PEM_FIRST[];  // u"localhost.pem"
extern const char16_t TLS_PEM_SECOND[]; // u"relay.localhost.pem"

// The process-wide server context and whether a certificate and key are loaded into it.
extern std::atomic<ssl_ctx_st *> ssl_ctx;
extern std::atomic<uint8_t> tls_available;

// The longest a client may take over its whole TLS handshake: two of the half-second
// detection time-outs that bound each read.
constexpr std::chrono::milliseconds TLS_HANDSHAKE_LIMIT{1000};

// How long a blocking send() may take as a whole: handshake replies and HTTP answers are
// small, so a peer that has not taken them by then is not reading.
constexpr uint32_t SEND_LIMIT_MS = 10000;

class g_tls_t
{
  public:
    std::atomic<ssl_st *> ssl{nullptr}; // null for a plain connection
    std::atomic<int32_t> ssl_refs{0};   // users of the session; the last one frees it
    std::mutex ssl_lock;                // around every session call; lives as long as the transport
    std::atomic<bio_st *> rbio{nullptr}; // ciphertext received from the socket, read by the session
    std::atomic<bio_st *> wbio{nullptr}; // ciphertext written by the session, to be sent
    std::atomic<socket_t> so_copy{INVALID_SOCK}; // the last socket, for messages only
    std::atomic<socket_t> so{INVALID_SOCK};
    std::atomic<uint8_t> close_abort{0}; // the next close() resets the connection
    std::atomic<int32_t> so_error{0};    // last socket error code
    std::atomic<int32_t> ssl_error{0};   // last TLS result (SSL_get_error code, 0 or -1)
    uint8_t *p_recv = nullptr;           // handshake scratch buffer (the slot's read buffer)
    uint64_t p_recv_size = 0;
    // Socket calls in progress: close() shuts the socket down, which ends them, and closes
    // the descriptor only once they have left, so none can reach a reused descriptor.
    std::atomic<int32_t> so_users{0};
    // Ciphertext taken out of the write BIO and not yet sent, and how much of it went out.
    // Only the one thread that sends for the connection at a time touches them (the slot's
    // queue hands that role over), so they need no lock; the session appends its output to
    // the BIO's other buffer meanwhile.
    buf_mem_st *cipher_out = nullptr;
    uint64_t cipher_sent = 0;

    g_tls_t();
    ~g_tls_t();
    g_tls_t(const g_tls_t &) = delete;
    g_tls_t &operator=(const g_tls_t &) = delete;

    // A TLS session on ssl_ctx with two memory BIOs; 0, or -1 (the caller then close()s).
    int tls_open();
    // The server handshake over p_recv; 0 when it completed, -1 otherwise.
    int tls_accept();
    // Bytes placed in buffer (1..size); 0 or less ends the connection (so_error and
    // ssl_error tell why).
    int64_t recv(uint8_t *buffer, uint64_t size);
    // Blocking: size when every byte went out; -1 on failure, or when the peer did not
    // take every byte within limit_ms (a client that never reads must not hold its slot).
    // For replies sent before anything else may send on the connection: like send_some(),
    // one thread at a time.
    int64_t send(const uint8_t *data, uint64_t size, uint32_t limit_ms = SEND_LIMIT_MS);
    // Sends from data, waiting at most wait_ms for room in the socket: bytes of data taken
    // (0..size), or -1 with error set to the failing call's own code. A TLS session first
    // sends the ciphertext of earlier calls and takes new bytes only when none is left;
    // it then encrypts one pass and keeps what the socket did not take for the next call.
    int64_t send_some(const uint8_t *data, uint64_t size, uint32_t wait_ms, int32_t &error);
    // Ciphertext made earlier (or by the session itself) still waits to be sent.
    bool output_pending();
    // Puts a close_notify into the session's output, sent by the next send_some(); 0, or -1
    // when the connection has no TLS session.
    int close_notify();
    // Shuts the socket down (the sending direction, or both) while registered as a user
    // of the descriptor, so a number reused by a new connection is never shut down.
    int shutdown_send();
    int shutdown_both();
    // Bytes at the front of the socket's receive queue, left there (the first bytes of a
    // connection tell its kind); 0 or less as recv(). Like recv() and send(), safe against
    // a close() of another thread: the descriptor is not closed under the call.
    int64_t peek(uint8_t *buffer, uint64_t size);
    // platform_set_option() on the connection's socket, under the same guard: 0 or -1.
    int set_option(sock_option option, int value);
    // Releases the session and closes the socket; safe twice and from any thread.
    void close();

    // Loads a PEM certificate chain and key into ssl_ctx; null keeps the current name.
    // 0 when both loaded and match (tls_available is then set), -1 otherwise.
    static int load_cer(const char16_t *cer, const char16_t *key);

  private:
    ssl_st *enter();
    void leave(ssl_st *s);
    int64_t socket_recv(void *buffer, uint64_t size);
    int send_all(const void *data, uint64_t size);
    int64_t socket_send(const void *data, uint64_t size, uint32_t wait_ms, int32_t &error);
    int flush_cipher(ssl_st *s, uint32_t wait_ms, int32_t &error);
    int drain_handshake(ssl_st *s);
    int64_t recv_tls(uint8_t *buffer, uint64_t size);
};

// The TLS step of start-up: version line, server context, both PEM names, looked for in
// cert_dir (UTF-8) or, when it is null or empty, in the current directory. With a cert_dir
// that gives no certificate, an error line names it.
void tls_config(const char *cert_dir = nullptr);
// From now on every TLS client must present a certificate that chains to the CA
// certificates in the PEM file ca_file. 0, or -1 when the file cannot be used (said on one
// line, on standard error).
int tls_require_client_ca(const char *ca_file);
// Why tls_accept() on this thread just failed, one line into text (size bytes): the TLS
// library's reason ("peer did not return a certificate"), a time-out, or the client closing.
void tls_handshake_failure(const g_tls_t &t, char *text, uint64_t size);
// The TLS library's name and version, as it reports them ("OpenSSL 3.0.13 30 Jan 2024").
const char *tls_library_version();
// Clears tls_available and frees the server context.
void tls_teardown();

// UTF-16 to UTF-8 into exactly 65536 bytes; bytes written before the terminating 0, or 0
// on failure (including text that would not fit).
uint64_t utf16_to_utf8(char *dst, const char16_t *src);
