// tests/unit/tls/support.cpp - helpers shared by the transport and context tests.
#include "tls/support.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tls_test
{

namespace
{

const uint32_t LOOPBACK = 0x0100007F; // 127.0.0.1 in network order

EVP_PKEY *new_key()
{
    return EVP_EC_gen("P-256");
}

} // namespace

temp_dir::temp_dir()
{
    std::random_device rd;
    path = std::filesystem::temp_directory_path() /
           ("polyrelay-tls-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path);
}

temp_dir::~temp_dir()
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

bool write_pem(const std::filesystem::path &file, int64_t from_s, int64_t to_s, const char *cn,
               bool matching_key)
{
    EVP_PKEY *key = new_key();
    EVP_PKEY *other = matching_key ? nullptr : new_key();
    X509 *x = X509_new();
    bool ok = key && x && (matching_key || other);
    if (ok) {
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(from_s));
        X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(to_s));
        X509_NAME *name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
        X509_set_issuer_name(x, name);
        X509_set_pubkey(x, key);
        ok = X509_sign(x, key, EVP_sha256()) > 0;
    }
    if (ok) {
        BIO *out = BIO_new_file(file.c_str(), "w");
        ok = out && PEM_write_bio_X509(out, x) == 1 &&
             PEM_write_bio_PrivateKey(out, matching_key ? key : other, nullptr, nullptr, 0, nullptr,
                                      nullptr) == 1;
        BIO_free(out);
    }
    X509_free(x);
    EVP_PKEY_free(key);
    EVP_PKEY_free(other);
    return ok;
}

std::string config_in(const std::filesystem::path &dir)
{
    std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    testing::internal::CaptureStdout();
    tls_config();
    std::string printed = testing::internal::GetCapturedStdout();
    std::filesystem::current_path(before);
    return printed;
}

bool connect_pair(socket_t &server, socket_t &client)
{
    server = INVALID_SOCK;
    client = INVALID_SOCK;
    socket_t listener = platform_socket(SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
    if (listener == INVALID_SOCK)
        return false;
    sock_addr4 a;
    a.addr = LOOPBACK;
    bool ok = platform_bind(listener, a) == 0 && platform_listen(listener, 1) == 0;
    if (ok) {
        a.port = platform_htons(platform_local_port(listener));
        client = platform_socket(SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
        ok = client != INVALID_SOCK && platform_connect(client, a) == 0;
    }
    if (ok) {
        sock_addr4 peer;
        server = platform_accept(listener, peer);
        ok = server != INVALID_SOCK;
    }
    platform_closesocket(listener);
    if (ok) {
        // A test that goes wrong fails on a time-out instead of hanging.
        platform_set_option(client, sock_option::rcvtimeo_ms, 20000);
        platform_set_option(client, sock_option::nodelay, 1);
        return true;
    }
    if (client != INVALID_SOCK)
        platform_closesocket(client);
    return false;
}

bool send_raw(socket_t s, const void *data, uint64_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (size > 0) {
        int64_t n = platform_send(s, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<uint64_t>(n);
    }
    return true;
}

SSL_CTX *client_ctx(int min_version, int max_version, const char *ciphers, const char *suites)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return nullptr;
    if (min_version < TLS1_2_VERSION)
        SSL_CTX_set_security_level(ctx, 0); // lets the client offer old versions at all
    SSL_CTX_set_min_proto_version(ctx, min_version);
    SSL_CTX_set_max_proto_version(ctx, max_version);
    if (ciphers)
        SSL_CTX_set_cipher_list(ctx, ciphers);
    if (suites)
        SSL_CTX_set_ciphersuites(ctx, suites);
    return ctx;
}

client::client(SSL_CTX *ctx, socket_t s) : so(s)
{
    ssl = SSL_new(ctx);
    rbio = BIO_new(BIO_s_mem());
    wbio = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_connect_state(ssl);
}

client::~client()
{
    SSL_free(ssl);
    if (so != INVALID_SOCK)
        platform_closesocket(so);
}

bool client::flush_locked()
{
    uint8_t buf[16384];
    for (;;) {
        int n = BIO_read(wbio, buf, sizeof buf);
        if (n <= 0)
            return true;
        if (!send_raw(so, buf, static_cast<uint64_t>(n)))
            return false;
    }
}

bool client::handshake()
{
    std::lock_guard<std::mutex> g(m);
    uint8_t buf[16384];
    for (;;) {
        ERR_clear_error();
        int r = SSL_do_handshake(ssl);
        if (!flush_locked())
            return false;
        if (r == 1)
            return true;
        if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ)
            return false;
        int64_t n = platform_recv(so, buf, sizeof buf);
        if (n <= 0)
            return false;
        BIO_write(rbio, buf, static_cast<int>(n));
    }
}

bool client::send_hello()
{
    std::lock_guard<std::mutex> g(m);
    ERR_clear_error();
    SSL_do_handshake(ssl);
    if (BIO_ctrl_pending(wbio) == 0)
        return false;
    return flush_locked();
}

std::vector<uint8_t> client::encrypt(const void *data, uint64_t size)
{
    std::lock_guard<std::mutex> g(m);
    std::vector<uint8_t> records;
    ERR_clear_error();
    if (SSL_write(ssl, data, static_cast<int>(size)) != static_cast<int>(size))
        return records;
    records.resize(BIO_ctrl_pending(wbio));
    BIO_read(wbio, records.data(), static_cast<int>(records.size()));
    return records;
}

bool client::write(const void *data, uint64_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (size > 0) {
        uint64_t piece = std::min<uint64_t>(size, 65536);
        std::vector<uint8_t> records = encrypt(p, piece);
        if (records.empty() || !send_raw(so, records.data(), records.size()))
            return false;
        p += piece;
        size -= piece;
    }
    return true;
}

int64_t client::read(void *data, uint64_t size)
{
    uint8_t buf[16384];
    std::unique_lock<std::mutex> g(m);
    for (;;) {
        ERR_clear_error();
        int r = SSL_read(ssl, data, static_cast<int>(size));
        if (r > 0)
            return r;
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_ZERO_RETURN)
            return 0;
        if (e != SSL_ERROR_WANT_READ)
            return -1;
        g.unlock();
        int64_t n = platform_recv(so, buf, sizeof buf);
        if (n <= 0)
            return -1;
        g.lock();
        BIO_write(rbio, buf, static_cast<int>(n));
    }
}

bool client::read_all(void *data, uint64_t size)
{
    uint8_t *p = static_cast<uint8_t *>(data);
    while (size > 0) {
        int64_t n = read(p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<uint64_t>(n);
    }
    return true;
}

bool client::close_notify()
{
    std::lock_guard<std::mutex> g(m);
    ERR_clear_error();
    SSL_shutdown(ssl);
    return flush_locked();
}

server_end::server_end(uint64_t scratch_size) : scratch(scratch_size)
{
    tls.p_recv = scratch.data();
    tls.p_recv_size = scratch.size();
}

void server_end::take(socket_t s)
{
    tls.so = s;
    tls.so_copy = s;
    platform_set_option(s, sock_option::rcvtimeo_ms, 500);
}

served_context::served_context()
{
    write_pem(dir.path / "localhost.pem", -86400, 86400);
    tls_teardown();
    printed = config_in(dir.path);
}

served_context::~served_context()
{
    tls_teardown();
}

int handshake_both(server_end &srv, client &c, bool &client_ok)
{
    if (srv.tls.tls_open() != 0)
        return -1;
    int result = -1;
    std::thread server([&] { result = srv.tls.tls_accept(); });
    client_ok = c.handshake();
    server.join();
    return result;
}

tls_link::tls_link(int max_version, uint64_t scratch_size) : srv(scratch_size)
{
    socket_t s = INVALID_SOCK;
    socket_t c = INVALID_SOCK;
    if (!connect_pair(s, c))
        return;
    srv.take(s);
    ctx = client_ctx(TLS1_2_VERSION, max_version);
    cli = new client(ctx, c);
    bool client_ok = false;
    ready = handshake_both(srv, *cli, client_ok) == 0 && client_ok;
    // The relay reads without a time-out; a generous one keeps a broken test from hanging.
    platform_set_option(s, sock_option::rcvtimeo_ms, 20000);
}

tls_link::~tls_link()
{
    srv.tls.close();
    delete cli;
    SSL_CTX_free(ctx);
}

} // namespace tls_test
