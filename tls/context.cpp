// tls/context.cpp - the process-wide TLS server context and the certificate it serves.
#include "tls/tls.h"

#include "console/console.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

// The deployment's two PEM names, each a certificate chain followed by its private key.
constexpr char TLS_PEM_FIRST[] = "localhost.pem";
constexpr char TLS_PEM_SECOND[] = "relay.localhost.pem";

std::atomic<ssl_ctx_st *> ssl_ctx{nullptr};
std::atomic<uint8_t> tls_available{0};

namespace
{

// Forward secrecy and AEAD only: TLS 1.2 takes ECDHE with AES-GCM or ChaCha20-Poly1305 (no
// CBC, no SHA-1 or SHA-384 MAC suites). AES-GCM comes first, as most CPUs do it in hardware;
// SSL_OP_PRIORITIZE_CHACHA lets a client that puts ChaCha20 first (one without AES
// instructions) have it anyway.
const char *const TLS12_CIPHERS = "ECDHE+AESGCM:ECDHE+CHACHA20";
const char *const TLS13_SUITES =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Names the sessions this server issues. OpenSSL refuses to resume a session on a context
// that verifies client certificates unless one is set, and without it every resumption
// would fail the handshake once --client-ca is given.
const unsigned char SESSION_ID_CONTEXT[] = "polyrelay";

// Warns when the certificate the context serves now is past its end of validity. The
// certificate is served all the same.
void warn_if_expired(SSL_CTX *ctx)
{
    X509 *x = SSL_CTX_get0_certificate(ctx);
    if (!x)
        return;
    const ASN1_TIME *t = X509_get0_notAfter(x);
    if (!t)
        return;
    int days = 0;
    int seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, t) != 1)
        return;
    if (days <= 0 && seconds <= 0)
        print_text("certificate expired %i days ago\n\n", -days);
}

// Loads a certificate chain and its key (UTF-8 file names) into ctx: 0, or -1 when a file
// cannot be read or the two do not match. A failure leaves whatever an earlier load put
// into the context in place.
int load_pem(SSL_CTX *ctx, const char *chain_file, const char *key_file)
{
    if (SSL_CTX_use_certificate_chain_file(ctx, chain_file) <= 0)
        return -1;
    if (SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) <= 0)
        return -1;
    if (SSL_CTX_check_private_key(ctx) != 1)
        return -1;
    tls_available = 1;
    warn_if_expired(ctx);
    return 0;
}

// Loads the built-in name from dir: 0 or -1 as tls_load_certificate().
int load_from_dir(const char *dir, const char *name)
{
    char path[4096 + 64];
    const int n = snprintf(path, sizeof path, "%s/%s", dir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return -1;
    return tls_load_certificate(path, path);
}

} // namespace

int tls_load_certificate(const char *chain_file, const char *key_file)
{
    SSL_CTX *ctx = ssl_ctx.load();
    if (!ctx || !chain_file || !key_file)
        return -1;
    return load_pem(ctx, chain_file, key_file);
}

void tls_start_up(const char *cert_dir)
{
    if (!tls_available) {
        print_text("%s\n", OpenSSL_version(OPENSSL_VERSION));
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx) {
            print_text("cannot create server SSL context\n\n");
        } else {
            // TLS 1.2 and 1.3 only; the server's order decides the cipher; client
            // certificates only with --client-ca. The results are not checked: a library
            // that refuses a setting keeps its own default for it.
            SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
            SSL_CTX_set_cipher_list(ctx, TLS12_CIPHERS);
            SSL_CTX_set_ciphersuites(ctx, TLS13_SUITES);
            SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
            SSL_CTX_set_security_level(ctx, 2);
            SSL_CTX_set_session_id_context(ctx, SESSION_ID_CONTEXT, sizeof SESSION_ID_CONTEXT - 1);
            SSL_CTX *old = ssl_ctx.exchange(ctx);
            if (old)
                SSL_CTX_free(old); // sessions still open hold their own reference
        }
    }
    if (!cert_dir || cert_dir[0] == '\0') {
        tls_load_certificate(TLS_PEM_FIRST, TLS_PEM_FIRST);
        tls_load_certificate(TLS_PEM_SECOND, TLS_PEM_SECOND);
        return;
    }
    // A directory named on purpose that gives nothing is worth a line: TLS is off.
    int first = load_from_dir(cert_dir, TLS_PEM_FIRST);
    int second = load_from_dir(cert_dir, TLS_PEM_SECOND);
    if (first != 0 && second != 0) {
        // A folder this account may not read says so: "no certificate" would send the
        // reader looking for files that are there.
        std::error_code unreadable;
        std::filesystem::directory_iterator probe(cert_dir, unreadable);
        if (unreadable == std::errc::permission_denied)
            print_text("!! --cert-dir %s: %s: TLS clients are refused\n", cert_dir,
                       unreadable.message().c_str());
        else
            print_text("!! no certificate in %s (localhost.pem, relay.localhost.pem readable and "
                       "matching their key): TLS clients are refused\n",
                       cert_dir);
    }
}

int tls_require_client_ca(const char *ca_file)
{
    SSL_CTX *ctx = ssl_ctx.load();
    if (!ctx || !ca_file)
        return -1;
    ERR_clear_error();
    STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(ca_file);
    if (!names || SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) != 1) {
        if (names)
            sk_X509_NAME_pop_free(names, X509_NAME_free);
        const char *why = ERR_reason_error_string(ERR_peek_last_error());
        print_text_to(console_stream::err,
                      "!! --client-ca %s: no CA certificate can be read (%s)\n", ca_file,
                      why ? why : "no such file or not PEM");
        ERR_clear_error();
        return -1;
    }
    // The names tell a client which issuers are accepted; the context owns them from here.
    SSL_CTX_set_client_CA_list(ctx, names);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return 0;
}

const char *tls_library_version()
{
    return OpenSSL_version(OPENSSL_VERSION);
}

void tls_teardown()
{
    tls_available = 0;
    SSL_CTX *ctx = ssl_ctx.exchange(nullptr);
    if (ctx)
        SSL_CTX_free(ctx);
}
