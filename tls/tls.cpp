// tls/tls.cpp - g_tls_t: plain or TLS transport of one connection.
//
// A TLS session reads ciphertext from one memory BIO and writes it to another; this file
// moves the bytes between those BIOs and the blocking socket. Session calls run under
// ssl_lock, socket calls outside it, so a reader waiting for data never holds up the
// writer and a writer blocked in send() never holds up the reader.
#include "tls/tls.h"

#include "console/console.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace
{

// Plaintext handed to the session per SSL_write: bounds the ciphertext that waits for the
// socket outside the arena (a few 16 KiB records).
constexpr uint64_t WRITE_PASS = 65536;
// Least free capacity of the read BIO's buffer before a socket receive into it: room for
// a whole 16 KiB record with its header and expansion.
constexpr uint64_t READ_ROOM = 17408;
// A blocking send() waits this long for room at a time, then tries again.
constexpr uint32_t SEND_WAIT_MS = 1000;
// How long tls_open() and close() wait for calls of another thread that are already
// ending (their socket was shut down or their session released).
constexpr auto USERS_WAIT = std::chrono::seconds(2);

int clamp_int(uint64_t n)
{
    return static_cast<int>(std::min<uint64_t>(n, INT_MAX));
}

// Waits until count drops to 0; false when it did not within USERS_WAIT.
bool wait_for_zero(const std::atomic<int32_t> &count)
{
    auto until = std::chrono::steady_clock::now() + USERS_WAIT;
    while (count.load() > 0) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Points the memory BIO at bm again after its length or data changed behind the BIO's
// back; the BIO's read view is a copy of bm that is refreshed only here. The BIO keeps
// owning bm.
void reattach(BIO *b, BUF_MEM *bm)
{
    BIO_set_shutdown(b, BIO_NOCLOSE); // so that the BIO does not free bm on the swap
    BIO_set_mem_buf(b, bm, BIO_CLOSE);
}

// The write BIO: a memory BIO in all the session and this file use of it (the buffer
// controls, so flush_cipher() swaps its buffer as before; reads for the handshake), minus
// one pass: a memory BIO zero-fills the room behind its data before copying each record
// into it, which cost as much as the copy itself on every byte sent. This one copies
// only. Its buffer is a BUF_MEM (grown with OPENSSL_realloc, so BUF_MEM_free() frees it).
int cipher_bio_write(BIO *b, const char *in, int n)
{
    BIO_clear_retry_flags(b);
    BUF_MEM *bm = static_cast<BUF_MEM *>(BIO_get_data(b));
    if (!bm || n < 0)
        return -1;
    const size_t need = bm->length + static_cast<size_t>(n);
    if (need > bm->max) {
        const size_t max = std::max(need, bm->max * 2);
        char *data = static_cast<char *>(OPENSSL_realloc(bm->data, max));
        if (!data)
            return -1;
        bm->data = data;
        bm->max = max;
    }
    if (n > 0)
        memcpy(bm->data + bm->length, in, static_cast<size_t>(n));
    bm->length = need;
    return n;
}

// Takes bytes from the front (the handshake's flights); empty: a retry, as a memory BIO.
int cipher_bio_read(BIO *b, char *out, int n)
{
    BIO_clear_retry_flags(b);
    BUF_MEM *bm = static_cast<BUF_MEM *>(BIO_get_data(b));
    if (!bm || n <= 0)
        return 0;
    const size_t m = std::min(static_cast<size_t>(n), bm->length);
    if (m == 0) {
        BIO_set_retry_read(b);
        return -1;
    }
    memcpy(out, bm->data, m);
    memmove(bm->data, bm->data + m, bm->length - m);
    bm->length -= m;
    return static_cast<int>(m);
}

long cipher_bio_ctrl(BIO *b, int cmd, long num, void *ptr)
{
    BUF_MEM *bm = static_cast<BUF_MEM *>(BIO_get_data(b));
    switch (cmd) {
    case BIO_C_GET_BUF_MEM_PTR:
        if (ptr)
            *static_cast<BUF_MEM **>(ptr) = bm;
        return 1;
    case BIO_C_SET_BUF_MEM:
        if (bm && BIO_get_shutdown(b))
            BUF_MEM_free(bm);
        BIO_set_data(b, ptr);
        BIO_set_shutdown(b, static_cast<int>(num));
        return 1;
    case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(b, static_cast<int>(num));
        return 1;
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING:
        return bm ? static_cast<long>(bm->length) : 0;
    case BIO_CTRL_RESET:
        if (bm)
            bm->length = 0;
        return 1;
    case BIO_CTRL_EOF:
        return !bm || bm->length == 0;
    case BIO_CTRL_FLUSH:
        return 1; // the bytes are sent by flush_cipher(), not by the session
    default:
        return 0;
    }
}

int cipher_bio_create(BIO *b)
{
    BUF_MEM *bm = BUF_MEM_new();
    if (!bm)
        return 0;
    BIO_set_data(b, bm);
    BIO_set_shutdown(b, 1);
    BIO_set_init(b, 1);
    return 1;
}

int cipher_bio_destroy(BIO *b)
{
    BUF_MEM *bm = static_cast<BUF_MEM *>(BIO_get_data(b));
    if (bm && BIO_get_shutdown(b))
        BUF_MEM_free(bm);
    BIO_set_data(b, nullptr);
    return 1;
}

// Made once, on the first session, and kept for the process.
const BIO_METHOD *cipher_bio_method()
{
    static BIO_METHOD *const method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ciphertext out");
        if (m && (BIO_meth_set_write(m, cipher_bio_write) != 1 ||
                  BIO_meth_set_read(m, cipher_bio_read) != 1 ||
                  BIO_meth_set_ctrl(m, cipher_bio_ctrl) != 1 ||
                  BIO_meth_set_create(m, cipher_bio_create) != 1 ||
                  BIO_meth_set_destroy(m, cipher_bio_destroy) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

// The read BIO's buffer with at least max(want, READ_ROOM) bytes free behind its data,
// or null when it cannot be fetched or grown.
BUF_MEM *read_room(BIO *rb, uint64_t want)
{
    BUF_MEM *bm = nullptr;
    if (BIO_get_mem_ptr(rb, &bm) <= 0 || !bm)
        return nullptr;
    uint64_t need = std::max(want, READ_ROOM);
    if (bm->max - bm->length >= need)
        return bm;
    size_t length = bm->length;
    if (BUF_MEM_grow(bm, length + need) == 0)
        return nullptr;
    bm->length = length; // grow() also sets the length; only the capacity is wanted
    // The data may have moved: re-attach now, not after the socket receive, so the BIO
    // never reads through a stale pointer, also when the receive fails.
    reattach(rb, bm);
    return bm;
}

} // namespace

g_tls_t::g_tls_t() = default;

g_tls_t::~g_tls_t()
{
    close_abort = 1;
    close();
    if (cipher_out) {
        BUF_MEM_free(cipher_out);
        cipher_out = nullptr;
    }
}

// A reference on the current session, taken under ssl_lock so that close() cannot
// release the session between reading the pointer and counting the reference. Null
// when there is no session or it is already released.
ssl_st *g_tls_t::enter()
{
    ssl_lock.lock();
    SSL *s = ssl.load();
    if (s && ssl_refs.fetch_add(1) <= 0) {
        ssl_refs.fetch_sub(1);
        s = nullptr;
    }
    ssl_lock.unlock();
    return s;
}

// Gives a reference back; the last user frees the session. A close_notify that
// SSL_shutdown writes here stays in the write BIO: a clean close sends one earlier, through
// close_notify() and the connection's queue.
void g_tls_t::leave(ssl_st *s)
{
    if (ssl_refs.fetch_sub(1) != 1)
        return;
    if (SSL_is_init_finished(s))
        SSL_shutdown(s); // keeps the session resumable
    ERR_clear_error();
    SSL_free(s);
}

int64_t g_tls_t::socket_recv(void *buffer, uint64_t size)
{
    so_users.fetch_add(1);
    int64_t n = platform_recv(so.load(), buffer, static_cast<uint64_t>(clamp_int(size)));
    so_users.fetch_sub(1);
    return n;
}

int64_t g_tls_t::peek(uint8_t *buffer, uint64_t size)
{
    so_users.fetch_add(1);
    int64_t n = platform_peek(so.load(), buffer, static_cast<uint64_t>(clamp_int(size)));
    so_users.fetch_sub(1);
    return n;
}

int g_tls_t::set_option(sock_option option, int value)
{
    so_users.fetch_add(1);
    int rc = platform_set_option(so.load(), option, value);
    so_users.fetch_sub(1);
    return rc;
}

int64_t g_tls_t::socket_send(const void *data, uint64_t size, uint32_t wait_ms, int32_t &error)
{
    so_users.fetch_add(1);
    socket_t s = so.load();
    int64_t n = -1;
    if (s == INVALID_SOCK)
        error = SOCK_ERR_CONNABORTED; // closed under the call: no system call was made
    else
        n = platform_send_wait(s, data, size, wait_ms);
    if (n < 0 && s != INVALID_SOCK)
        error = platform_socket_error();
    so_users.fetch_sub(1);
    return n;
}

int g_tls_t::shutdown_send()
{
    so_users.fetch_add(1);
    socket_t s = so.load();
    int rc = s == INVALID_SOCK ? -1 : platform_shutdown_send(s);
    so_users.fetch_sub(1);
    return rc;
}

int g_tls_t::shutdown_both()
{
    so_users.fetch_add(1);
    socket_t s = so.load();
    int rc = s == INVALID_SOCK ? -1 : platform_shutdown_both(s);
    so_users.fetch_sub(1);
    return rc;
}

// 0 when all size bytes went out, -1 on the first failed send.
int g_tls_t::send_all(const void *data, uint64_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    int rc = 0;
    so_users.fetch_add(1);
    socket_t s = so.load();
    while (size > 0) {
        int64_t n = platform_send(s, p, size);
        if (n <= 0) {
            rc = -1;
            break;
        }
        p += n;
        size -= static_cast<uint64_t>(n);
    }
    so_users.fetch_sub(1);
    return rc;
}

int g_tls_t::tls_open()
{
    if (ssl.load())
        return -1; // the previous connection was not closed
    // A call of the previous session that is still ending holds a count of ssl_refs;
    // the new session's count must not start until it is back.
    if (!wait_for_zero(ssl_refs))
        return -1;
    SSL_CTX *ctx = ssl_ctx.load();
    if (!ctx)
        return -1;
    SSL *s = SSL_new(ctx);
    if (!s)
        return -1;
    const BIO_METHOD *out = cipher_bio_method();
    BIO *r = BIO_new(BIO_s_mem());
    BIO *w = out ? BIO_new(out) : nullptr;
    if (!r || !w) {
        BIO_free(r);
        BIO_free(w);
        SSL_free(s);
        return -1;
    }
    SSL_set_bio(s, r, w); // the session owns both BIOs from here on
    if (cipher_out)
        cipher_out->length = 0; // nothing of an earlier session is sent on this one
    cipher_sent = 0;
    ssl_lock.lock();
    rbio = r;
    wbio = w;
    ssl_refs.exchange(1); // the connection's own reference, given back by close()
    ssl = s;
    ssl_lock.unlock();
    so_error = 0;
    ssl_error = 0;
    return 0;
}

// Sends everything the session has written so far, p_recv_size bytes at a time; a
// server flight can be larger than the buffer. 0, or -1 when a send failed.
int g_tls_t::drain_handshake(ssl_st *s)
{
    BIO *w = SSL_get_wbio(s);
    int chunk = clamp_int(p_recv_size);
    for (;;) {
        int m = BIO_read(w, p_recv, chunk);
        if (m <= 0)
            return 0;
        if (send_all(p_recv, static_cast<uint64_t>(m)) != 0)
            return -1;
    }
}

int g_tls_t::tls_accept()
{
    ssl_error = -1;
    SSL *s = enter();
    if (!s)
        return -1;
    if (!p_recv || p_recv_size == 0) {
        print_w("p_recv or p_recv_size not set\n");
        leave(s);
        return -1;
    }
    int accepted = 0; // the last SSL_accept() result
    // Each read gives up after the socket's receive time-out, but a client that dribbles
    // its handshake a byte at a time would get a fresh one for every byte and hold the
    // slot for as long as it likes: the handshake as a whole gets a limit too.
    const auto deadline = std::chrono::steady_clock::now() + TLS_HANDSHAKE_LIMIT;
    while (SSL_is_init_finished(s) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            so_error = SOCK_ERR_TIMEDOUT;
            ssl_error = 0;
            break;
        }
        int64_t n = socket_recv(p_recv, p_recv_size);
        if (n <= 0) {
            so_error = n == 0 ? 0 : platform_socket_error();
            ssl_error = 0;
            break;
        }
        if (!ssl.load()) {
            ssl_error = -1; // closed meanwhile
            break;
        }
        ERR_clear_error();
        int w = BIO_write(SSL_get_rbio(s), p_recv, static_cast<int>(n));
        if (w <= 0) {
            ssl_error = SSL_get_error(s, w);
            break;
        }
        ERR_clear_error();
        accepted = SSL_accept(s);
        int e = accepted > 0 ? SSL_ERROR_NONE : SSL_get_error(s, accepted);
        ssl_error = e;
        // A failed handshake ends here: the alert the session wrote is not sent, the
        // client sees only the connection shutdown.
        if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ)
            break;
        if (!ssl.load()) {
            ssl_error = -1;
            break;
        }
        if (drain_handshake(s) != 0) {
            ssl_error = -1;
            break;
        }
        if (e != SSL_ERROR_WANT_READ)
            break;
    }
    leave(s);
    return accepted == 1 ? 0 : -1;
}

int64_t g_tls_t::recv(uint8_t *buffer, uint64_t size)
{
    if (ssl.load())
        return recv_tls(buffer, size);
    int64_t n = socket_recv(buffer, size);
    if (n <= 0)
        so_error = n == 0 ? 0 : platform_socket_error();
    return n;
}

// Decrypts what the session already holds; reads the socket only when it holds no whole
// record, and then straight into the read BIO's own memory.
int64_t g_tls_t::recv_tls(uint8_t *buffer, uint64_t size)
{
    SSL *s = enter();
    if (!s) {
        ssl_error = -1;
        so_error = 0; // released under the call: no socket error of this call
        return -1;
    }
    ssl_lock.lock();
    BIO *rb = SSL_get_rbio(s);
    uint64_t done = 0;
    int r = -1; // the last SSL_read() result
    for (;;) {
        if (!ssl.load()) {
            if (done == 0)
                ssl_error = -1;
            r = -1;
            break;
        }
        ERR_clear_error();
        r = SSL_read(s, buffer + done, clamp_int(size - done));
        if (r > 0) {
            done += static_cast<uint64_t>(r);
            if (done == size)
                break;
            continue;
        }
        if (done > 0)
            break;
        ssl_error = SSL_get_error(s, r);
        if (ssl_error != SSL_ERROR_WANT_READ)
            break;

        BUF_MEM *bm = read_room(rb, size);
        uint8_t *target = buffer;
        uint64_t room = size;
        if (bm) {
            target = reinterpret_cast<uint8_t *>(bm->data) + bm->length;
            room = bm->max - bm->length;
        }
        // Only this thread touches the read BIO, so the capacity behind its data stays
        // put while the lock is released.
        ssl_lock.unlock();
        int64_t n = socket_recv(target, room);
        if (n <= 0) {
            // 0: the peer closed TCP without a close_notify; an orderly end all the same.
            so_error = n == 0 ? 0 : platform_socket_error();
            ssl_error = 0;
            leave(s);
            return n == 0 ? 0 : -1;
        }
        ssl_lock.lock();
        if (bm) {
            bm->length += static_cast<size_t>(n);
            reattach(rb, bm);
            continue;
        }
        if (!ssl.load()) {
            ssl_error = -1;
            r = -1;
            break;
        }
        ERR_clear_error();
        int w = BIO_write(rb, target, static_cast<int>(n));
        if (w <= 0) {
            ssl_error = SSL_get_error(s, w);
            r = w;
            break;
        }
    }
    ssl_lock.unlock();
    leave(s);
    return done > 0 ? static_cast<int64_t>(done) : r;
}

int64_t g_tls_t::send(const uint8_t *data, uint64_t size, uint32_t limit_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    uint64_t done = 0;
    int32_t error = 0;
    while (done < size || output_pending()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            so_error = SOCK_ERR_TIMEDOUT;
            return -1;
        }
        uint32_t wait = static_cast<uint32_t>(std::min<int64_t>(left.count(), SEND_WAIT_MS));
        int64_t n = send_some(data + done, size - done, wait, error);
        if (n < 0) {
            so_error = error;
            return -1;
        }
        done += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(size);
}

int64_t g_tls_t::send_some(const uint8_t *data, uint64_t size, uint32_t wait_ms, int32_t &error)
{
    if (!ssl.load())
        return socket_send(data, size, wait_ms, error);
    SSL *s = enter();
    if (!s) {
        error = SOCK_ERR_CONNABORTED; // the session was released under the call
        return -1;
    }
    int rc = flush_cipher(s, wait_ms, error);
    if (rc <= 0 || size == 0) {
        leave(s);
        return rc < 0 ? -1 : 0;
    }
    ssl_lock.lock();
    int n = -1;
    if (ssl.load()) {
        ERR_clear_error();
        n = SSL_write(s, data, clamp_int(std::min(size, WRITE_PASS)));
        if (n <= 0)
            ssl_error = SSL_get_error(s, n);
    }
    ssl_lock.unlock();
    if (n <= 0) {
        error = SOCK_ERR_CONNABORTED; // a session that cannot encrypt is at its end
        leave(s);
        return -1;
    }
    // What the socket does not take now is sent by the next call.
    rc = flush_cipher(s, 0, error);
    leave(s);
    return rc < 0 ? -1 : n;
}

// Sends the ciphertext in hand, then whatever the session has written meanwhile: the
// write BIO's buffer is swapped for the empty one in hand, so the session (also on the
// reader's thread, which may answer a key update) appends to another buffer than the one
// under the running socket send. 1 when nothing is left, 0 when the socket took no more
// within wait_ms, -1 on failure. Waits only before the first byte goes out.
int g_tls_t::flush_cipher(ssl_st *s, uint32_t wait_ms, int32_t &error)
{
    if (!cipher_out)
        cipher_out = BUF_MEM_new();
    if (!cipher_out) {
        error = SOCK_ERR_CONNABORTED;
        return -1;
    }
    for (;;) {
        if (cipher_sent < cipher_out->length) {
            int64_t n = socket_send(cipher_out->data + cipher_sent,
                                    cipher_out->length - cipher_sent, wait_ms, error);
            if (n < 0)
                return -1;
            if (n == 0)
                return 0;
            cipher_sent += static_cast<uint64_t>(n);
            wait_ms = 0;
            continue;
        }
        ssl_lock.lock();
        BIO *wb = ssl.load() ? SSL_get_wbio(s) : nullptr;
        BUF_MEM *full = nullptr;
        if (wb && (BIO_get_mem_ptr(wb, &full) <= 0 || !full)) {
            ssl_lock.unlock();
            print_w("tls.send::tls_bio_get_mem_ptr  %i  so %i %i\n", ssl_error.load(),
                    static_cast<int>(so_copy.load()), static_cast<int>(so.load()));
            error = SOCK_ERR_CONNABORTED;
            return -1;
        }
        if (!full || full->length == 0) {
            ssl_lock.unlock();
            return 1;
        }
        cipher_out->length = 0;
        BIO_set_shutdown(wb, BIO_NOCLOSE); // the BIO lets go of full without freeing it
        BIO_set_mem_buf(wb, cipher_out, BIO_CLOSE);
        ssl_lock.unlock();
        cipher_out = full;
        cipher_sent = 0;
    }
}

bool g_tls_t::output_pending()
{
    if (!ssl.load())
        return false; // a plain connection, or ciphertext of a session that is over
    if (cipher_out && cipher_sent < cipher_out->length)
        return true;
    SSL *s = enter();
    if (!s)
        return false;
    ssl_lock.lock();
    BUF_MEM *bm = nullptr;
    bool waiting = ssl.load() && BIO_get_mem_ptr(SSL_get_wbio(s), &bm) > 0 && bm && bm->length > 0;
    ssl_lock.unlock();
    leave(s);
    return waiting;
}

int g_tls_t::close_notify()
{
    SSL *s = enter();
    if (!s)
        return -1;
    ssl_lock.lock();
    int rc = -1;
    if (ssl.load() && SSL_is_init_finished(s)) {
        ERR_clear_error();
        SSL_shutdown(s); // 0: sent ours, the peer's is not awaited
        ERR_clear_error();
        rc = 0;
    }
    ssl_lock.unlock();
    leave(s);
    return rc;
}

void g_tls_t::close()
{
    ssl_lock.lock();
    SSL *s = ssl.exchange(nullptr);
    rbio = nullptr;
    wbio = nullptr;
    ssl_lock.unlock();
    if (s)
        leave(s); // the connection's own reference

    bool abort = close_abort.exchange(0) != 0;
    socket_t sock = so.exchange(INVALID_SOCK);
    if (sock == INVALID_SOCK)
        return;
    if (abort)
        platform_set_option(sock, sock_option::linger_abort, 1); // the close resets
    // The shutdown ends a recv() or send() of another thread on this socket; the
    // descriptor is closed only after such calls have left, so none of them can reach
    // a connection that reuses its number.
    platform_shutdown_both(sock);
    wait_for_zero(so_users);
    platform_closesocket(sock);
}
