// tls/session.cpp - a TLS session over a BIO pair, for an event loop.
#include "tls/session.h"

#include "tls/tls.h"

#include <cstdio>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace
{

int clamp_int(uint64_t n)
{
    // OpenSSL takes int lengths, so a larger size is cut to 1 GiB rather than cast to a negative
    // number: 3 GiB becomes 0x40000000.
    return n > 0x40000000u ? 0x40000000 : static_cast<int>(n);
}

} // namespace

tls_session::~tls_session()
{
    close();
}

int tls_session::open()
{
    close();
    SSL_CTX *ctx = ssl_ctx.load();
    if (!ctx)
        return -1;
    SSL *s = SSL_new(ctx);
    if (!s)
        return -1;
    BIO *inner = nullptr;
    BIO *outer = nullptr;
    // The pair's two buffers: what the session writes (our output) and what it reads.
    if (BIO_new_bio_pair(&inner, TLS_OUT_BUFFER, &outer, TLS_IN_BUFFER) != 1) {
        SSL_free(s);
        return -1;
    }
    // One BIO serves both directions and is passed twice, which hands over a single reference;
    // SSL_free() then releases it once.
    SSL_set_bio(s, inner, inner); // the session owns its end
    // A write may take part of what it is given when the output is full, and be called
    // again with the rest from another place: the loop sends from the log, not a copy.
    SSL_set_mode(s, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_accept_state(s);
    ssl = s;
    network = outer;
    established = 0;
    return 0;
}

void tls_session::close()
{
    if (ssl) {
        // This also frees the inner BIO, but not its partner, which is released separately below.
        SSL_free(ssl);
        ssl = nullptr;
    }
    if (network) {
        BIO_free(network);
        network = nullptr;
    }
    established = 0;
}

uint8_t *tls_session::in_space(uint64_t &size)
{
    size = 0;
    if (!network)
        return nullptr;
    char *p = nullptr;
    // The buffer is a ring and this returns only the contiguous part of its free room. With 12000
    // bytes written and 10000 of them consumed, it offers the 6432 up to the end of the 18432, and
    // the 10000 at the front only after those are committed.
    const int n = BIO_nwrite0(network, &p);
    if (n <= 0)
        return nullptr;
    size = static_cast<uint64_t>(n);
    return reinterpret_cast<uint8_t *>(p);
}

void tls_session::in_commit(uint64_t n)
{
    char *p = nullptr;
    if (network && n > 0)
        BIO_nwrite(network, &p, clamp_int(n));
}

int tls_session::handshake()
{
    if (!ssl)
        return -1;
    if (established)
        return 1;
    // SSL_get_error() also looks at this thread's error queue, so an error left by another session
    // would turn a plain wait into a failure.
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl);
    if (r == 1) {
        established = 1;
        return 1;
    }
    const int e = SSL_get_error(ssl, r);
    // WANT_WRITE means the output is full: it must be drained before the next call can advance.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
        return 0;
    return -1;
}

int64_t tls_session::read(uint8_t *buffer, uint64_t size)
{
    if (!ssl)
        return -1;
    ERR_clear_error();
    // One call returns data of at most one record, so more may be ready without new ciphertext:
    // repeat until 0.
    const int r = SSL_read(ssl, buffer, clamp_int(size));
    if (r > 0)
        return r;
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
        return 0;
    return e == SSL_ERROR_ZERO_RETURN ? -1 : -2;
}

int64_t tls_session::write(const uint8_t *data, uint64_t size)
{
    if (!ssl)
        return -1;
    if (size == 0)
        return 0;
    ERR_clear_error();
    const int r = SSL_write(ssl, data, clamp_int(size));
    if (r > 0)
        return r;
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ)
        return 0;
    return -1;
}

int tls_session::close_notify()
{
    if (!ssl)
        return -1;
    ERR_clear_error();
    // 0 means ours is queued and the client's has not arrived, 1 that both are done.
    return SSL_shutdown(ssl) >= 0 ? 0 : -1;
}

const uint8_t *tls_session::out_data(uint64_t &size)
{
    size = 0;
    if (!network)
        return nullptr;
    char *p = nullptr;
    const int n = BIO_nread0(network, &p);
    if (n <= 0)
        return nullptr;
    size = static_cast<uint64_t>(n);
    return reinterpret_cast<const uint8_t *>(p);
}

void tls_session::out_consume(uint64_t n)
{
    char *p = nullptr;
    if (network && n > 0)
        BIO_nread(network, &p, clamp_int(n));
}

bool tls_session::out_pending()
{
    return network && BIO_ctrl_pending(network) > 0;
}

uint64_t tls_session::out_room()
{
    if (!ssl)
        return 0;
    BIO *inner = SSL_get_wbio(ssl);
    // Free bytes in the output ring, wrapped part included: with 60000 of 65536 waiting, 5536.
    const size_t room = inner ? BIO_ctrl_get_write_guarantee(inner) : 0;
    return static_cast<uint64_t>(room);
}

void tls_session::why(char *text, uint64_t size)
{
    if (!text || size == 0)
        return;
    // Call this before any other session call on the thread, since those empty the queue first.
    const unsigned long code = ERR_peek_last_error();
    const char *reason = code ? ERR_reason_error_string(code) : nullptr;
    if (reason)
        snprintf(text, size, "handshake failed: %s", reason);
    else
        snprintf(text, size, "handshake failed: the client closed or reset");
    ERR_clear_error();
}
