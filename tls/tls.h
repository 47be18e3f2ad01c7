// tls/tls.h - the process-wide TLS server context: its settings, the certificate it serves
// and the client certificates it may demand. tls/session.h drives one connection on it.
#pragma once

#include <atomic>
#include <cstdint>

struct ssl_ctx_st;

// PEM files (certificate chain, then its private key) looked for in the certificate
// directory (the current one by default), first then second.
extern const char TLS_PEM_FIRST[];  // "localhost.pem"
extern const char TLS_PEM_SECOND[]; // "relay.localhost.pem"

// The process-wide server context and whether a certificate and key are loaded into it.
extern std::atomic<ssl_ctx_st *> ssl_ctx;
extern std::atomic<uint8_t> tls_available;

// Loads a PEM certificate chain and its private key (UTF-8 file names) into ssl_ctx: 0 when
// both loaded and match (tls_available is then set), -1 otherwise. A failure leaves what an
// earlier load put into the context in place.
int tls_load_certificate(const char *chain_file, const char *key_file);

// The TLS step of start-up: version line, server context, both PEM names, looked for in
// cert_dir (UTF-8) or, when it is null or empty, in the current directory. With a cert_dir
// that gives no certificate, an error line names it.
void tls_start_up(const char *cert_dir = nullptr);
// From now on every TLS client must present a certificate that chains to the CA
// certificates in the PEM file ca_file. 0, or -1 when the file cannot be used (said on one
// line, on standard error).
int tls_require_client_ca(const char *ca_file);
// The TLS library's name and version, as it reports them ("OpenSSL 3.0.13 30 Jan 2024").
const char *tls_library_version();
// Clears tls_available and frees the server context.
void tls_teardown();
