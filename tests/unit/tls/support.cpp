// tests/unit/tls/support.cpp - helpers shared by the context and session tests.
#include "tls/support.h"

#include <cstring>
#include <random>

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

// Makes a new key pair on each call, so write_pem gets an unrelated second key just by calling it
// again. The caller frees the result; a failure comes back as null.
EVP_PKEY *new_key()
{
    return EVP_EC_gen("P-256");
}

} // namespace

temp_dir::temp_dir()
{
    std::random_device rd;
    // Two random values keep test processes that run side by side apart; create_directories would
    // accept an existing directory without complaint.
    path = std::filesystem::temp_directory_path() /
           ("polyrelay-tls-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path);
}

temp_dir::~temp_dir()
{
    // The error_code overload reports a failure instead of throwing, and an exception leaving a
    // destructor would end the program.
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
        // The version field counts from zero, so 2 means X.509 v3.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(from_s));
        X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(to_s));
        X509_NAME *name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
        // Subject and issuer are the same name and key signs its own public half. This holds for a
        // mismatched file too: there only the private key written after the certificate differs.
        X509_set_issuer_name(x, name);
        X509_set_pubkey(x, key);
        // The signature covers the fields set above, so it comes last. X509_sign returns the
        // signature's length, 0 on failure.
        ok = X509_sign(x, key, EVP_sha256()) > 0;
    }
    if (ok) {
        BIO *out = BIO_new_file(file.string().c_str(), "w");
        ok = out && PEM_write_bio_X509(out, x) == 1 &&
             PEM_write_bio_PrivateKey(out, matching_key ? key : other, nullptr, nullptr, 0, nullptr,
                                      nullptr) == 1;
        // Closes the file, so its content is flushed before a caller loads it. Null, after a
        // failed open, is accepted.
        BIO_free(out);
    }
    X509_free(x);
    EVP_PKEY_free(key);
    EVP_PKEY_free(other);
    return ok;
}

std::string config_in(const std::filesystem::path &dir)
{
    // The current directory belongs to the whole process, so it is put back before the next test
    // runs.
    std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    testing::internal::CaptureStdout();
    tls_start_up();
    std::string printed = testing::internal::GetCapturedStdout();
    std::filesystem::current_path(before);
    return printed;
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

served_context::served_context()
{
    write_pem(dir.path / "localhost.pem", -86400, 86400);
    tls_teardown();
    printed = config_in(dir.path);
}

served_context::~served_context()
{
    // Runs before the members are destroyed, so the teardown comes before dir deletes the
    // certificate's directory.
    tls_teardown();
}

tls_pair::tls_pair(int max_version, int min_version, const char *ciphers, const char *suites)
{
    ctx = client_ctx(min_version, max_version, ciphers, suites);
    client = SSL_new(ctx);
    client_in = BIO_new(BIO_s_mem());
    client_out = BIO_new(BIO_s_mem());
    // The session takes ownership of both BIOs and SSL_free releases them; the destructor must not
    // free them again.
    SSL_set_bio(client, client_in, client_out);
    SSL_set_connect_state(client);
}

tls_pair::~tls_pair()
{
    SSL_free(client);
    SSL_CTX_free(ctx);
}

std::vector<uint8_t> tls_pair::client_output()
{
    std::vector<uint8_t> bytes(BIO_ctrl_pending(client_out));
    if (!bytes.empty())
        BIO_read(client_out, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

std::vector<uint8_t> tls_pair::client_records(const void *data, uint64_t size)
{
    ERR_clear_error();
    // Data above 16384 bytes leaves as several records. An empty result means the write failed.
    if (SSL_write(client, data, static_cast<int>(size)) != static_cast<int>(size))
        return {};
    return client_output();
}

uint64_t tls_pair::to_server(const uint8_t *data, uint64_t size)
{
    uint64_t taken = 0;
    while (taken < size) {
        uint64_t space = 0;
        uint8_t *p = server.in_space(space);
        // No room ends the copy early, and the short count tells the caller where to resume.
        if (!p || space == 0)
            break;
        const uint64_t n = std::min(space, size - taken);
        memcpy(p, data + taken, n);
        server.in_commit(n);
        taken += n;
    }
    return taken;
}

uint64_t tls_pair::to_client()
{
    uint64_t moved = 0;
    for (;;) {
        uint64_t size = 0;
        const uint8_t *p = server.out_data(size);
        if (!p || size == 0)
            return moved;
        BIO_write(client_in, p, static_cast<int>(size));
        server.out_consume(size);
        moved += size;
    }
}

int tls_pair::handshake()
{
    // A session the test has already opened, and perhaps fed, is continued rather than reopened.
    if (!server.is_open() && server.open() != 0)
        return -2;
    int result = 0;
    for (int round = 0; round < 20; ++round) {
        if (!client_done) {
            ERR_clear_error();
            client_done = SSL_do_handshake(client) == 1;
        }
        const std::vector<uint8_t> hello = client_output();
        const bool client_moved = !hello.empty() && to_server(hello.data(), hello.size()) > 0;
        result = server.handshake();
        // Done even when the server has failed, so its alert still reaches the client.
        const bool server_moved = to_client() > 0;
        // Success needs one more round in which the server sends nothing, so bytes it sends after
        // finishing, such as TLS 1.3 session tickets, are delivered too.
        if (result < 0 || (result == 1 && client_done && !server_moved))
            break;
        if (!client_moved && !server_moved && round > 0)
            break;
    }
    return result;
}

std::string tls_pair::client_read(bool *closed)
{
    if (closed)
        *closed = false;
    std::string text;
    char buf[4096];
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier
        // call would distort its answer.
        ERR_clear_error();
        const int n = SSL_read(client, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (closed && SSL_get_error(client, n) == SSL_ERROR_ZERO_RETURN)
            *closed = true;
        return text;
    }
}

} // namespace tls_test
