// tests/unit/tls/support.h - certificates, loopback connections and a TLS client for the
// transport tests. The client drives its own OpenSSL session through memory BIOs so a
// test can see and split the bytes it puts on the wire.
#pragma once

#include "platform/socket.h"
#include "tls/tls.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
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

// Runs tls_config() with dir as the current directory; what it printed.
std::string config_in(const std::filesystem::path &dir);

// A connected loopback pair: server is the accepted end.
bool connect_pair(socket_t &server, socket_t &client);

// Sends every byte; false on a failed send.
bool send_raw(socket_t s, const void *data, uint64_t size);

// A client context limited to versions min..max; ciphers and suites null keep the
// library's defaults.
SSL_CTX *client_ctx(int min_version, int max_version, const char *ciphers = nullptr,
                    const char *suites = nullptr);

// One client connection over socket so (owned and closed by the client).
class client
{
  public:
    client(SSL_CTX *ctx, socket_t so);
    ~client();
    client(const client &) = delete;
    client &operator=(const client &) = delete;

    // The whole client handshake; true when it completed.
    bool handshake();
    // Writes the ClientHello to the socket and nothing more; false when none was made.
    bool send_hello();
    // Encrypts data into records without sending them.
    std::vector<uint8_t> encrypt(const void *data, uint64_t size);
    // Encrypts and sends; false on failure. Safe beside read() on another thread.
    bool write(const void *data, uint64_t size);
    // Up to size decrypted bytes; 0 after a close_notify, -1 on failure or a plain EOF.
    int64_t read(void *data, uint64_t size);
    // Reads exactly size bytes; false when the connection ended first.
    bool read_all(void *data, uint64_t size);
    // Sends a close_notify.
    bool close_notify();

    SSL *ssl = nullptr;
    socket_t so = INVALID_SOCK;

  private:
    bool flush_locked(); // sends what the session wrote; call with m held
    std::mutex m;
    BIO *rbio = nullptr;
    BIO *wbio = nullptr;
};

// The server end of a test: a transport on the accepted socket with a handshake buffer.
struct server_end {
    g_tls_t tls;
    std::vector<uint8_t> scratch;
    explicit server_end(uint64_t scratch_size = 4096);
    // Stores the socket in the transport as the accept loop does, with the 500 ms
    // receive time-out of the handshake.
    void take(socket_t s);
};

// A server context loaded from a fresh localhost.pem, torn down with the object.
struct served_context {
    temp_dir dir;
    std::string printed; // what tls_config() printed
    served_context();
    ~served_context();
};

// tls_open() and tls_accept() on the server end while the client runs its handshake;
// the result of tls_accept() (or -1 when tls_open() failed). client_ok tells whether
// the client finished its side.
int handshake_both(server_end &srv, client &c, bool &client_ok);

// A served TLS connection over loopback, handshake done.
struct tls_link {
    server_end srv;
    SSL_CTX *ctx = nullptr;
    client *cli = nullptr;
    explicit tls_link(int max_version = TLS1_3_VERSION, uint64_t scratch_size = 4096);
    ~tls_link();
    bool ready = false; // both handshakes completed
};

// Byte i of a test stream: a pattern that shows reordering and loss.
inline uint8_t pattern(uint64_t i)
{
    return static_cast<uint8_t>((i * 131 + (i >> 8) * 7 + (i >> 16)) & 0xFF);
}

} // namespace tls_test
