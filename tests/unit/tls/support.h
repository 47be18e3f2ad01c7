// tests/unit/tls/support.h - certificates and an in-memory TLS client for the context and
// session tests. The client drives its own OpenSSL session through memory BIOs and a
// tls_pair carries the bytes between it and a tls_session, so a test sees (and may split
// or damage) every byte that would go over the wire, without sockets or threads.
#pragma once

#include "tls/session.h"
#include "tls/tls.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace tls_test
{

// A fresh directory under the system's temporary directory, removed with its content.
struct temp_dir {
    std::filesystem::path path;
    temp_dir();
    ~temp_dir();
};

// Writes a self-signed EC P-256 certificate for cn, valid from now + from_s to now + to_s
// seconds, followed by its private key, or by an unrelated key when matching_key is false.
bool write_pem(const std::filesystem::path &file, int64_t from_s, int64_t to_s,
               const char *cn = "localhost", bool matching_key = true);

// Runs tls_start_up() with dir as the current directory; what it printed.
std::string config_in(const std::filesystem::path &dir);

// A client context limited to versions min..max; ciphers and suites null keep the
// library's defaults.
SSL_CTX *client_ctx(int min_version, int max_version, const char *ciphers = nullptr,
                    const char *suites = nullptr);

// A server context loaded from a fresh localhost.pem, torn down with the object.
struct served_context {
    temp_dir dir;
    std::string printed; // what tls_start_up() printed
    served_context();
    ~served_context();
};

// A client session (on its own context, versions min..max) and a server tls_session on
// ssl_ctx, joined in memory.
class tls_pair
{
  public:
    explicit tls_pair(int max_version = TLS1_3_VERSION, int min_version = TLS1_2_VERSION,
                      const char *ciphers = nullptr, const char *suites = nullptr);
    ~tls_pair();
    tls_pair(const tls_pair &) = delete;
    tls_pair &operator=(const tls_pair &) = delete;

    // Both handshakes, stepped in turn until neither side moves: the server's last
    // handshake() result (1, 0 or -1, -2 when open() failed); client_done tells whether
    // the client finished its side.
    int handshake();
    bool client_done = false;

    // Ciphertext the client has written, taken out of its session (to send, split or damage).
    std::vector<uint8_t> client_output();
    // Encrypts data on the client side; its records as client_output() gives them.
    std::vector<uint8_t> client_records(const void *data, uint64_t size);
    // Hands bytes to the server's input as the loop does after a socket read: as many as
    // the input has room for; the count taken.
    uint64_t to_server(const uint8_t *data, uint64_t size);
    // Moves all the server's output to the client session; the bytes moved.
    uint64_t to_client();
    // Plaintext the client can read now; closed is set when the server's close_notify came.
    std::string client_read(bool *closed = nullptr);

    tls_session server;
    SSL *client = nullptr;

  private:
    SSL_CTX *ctx = nullptr;
    BIO *client_in = nullptr;  // what the client session reads
    BIO *client_out = nullptr; // what it writes
};

// Byte i of a test stream: a pattern that shows reordering and loss.
inline uint8_t pattern(uint64_t i)
{
    return static_cast<uint8_t>((i * 131 + (i >> 8) * 7 + (i >> 16)) & 0xFF);
}

} // namespace tls_test
