// config/config.h - the configuration record, the command line and the usage text.
#pragma once

#include <cstdint>

#include "platform/socket.h"

constexpr uint32_t CONFIG_MAX_CONNECTIONS = 65536;    // clients at once, at most
constexpr uint32_t CONFIG_DEFAULT_CONNECTIONS = 1024; // -c 0 or none
constexpr uint32_t CONFIG_MAX_THREADS = 256;          // event loops, at most
constexpr uint64_t CONFIG_DEFAULT_MAX_MESSAGE = 1 << 20;
constexpr uint64_t CONFIG_MAX_MAX_MESSAGE = 64 << 20;
constexpr uint32_t CONFIG_MAX_ORIGINS = 16;    // --allow-origin given at most this often
constexpr uint32_t CONFIG_ORIGIN_SIZE = 256;   // bytes of one origin, NUL included
constexpr uint32_t CONFIG_PATH_SIZE = 4096;    // bytes of a file name, NUL included
constexpr uint64_t CONFIG_MIN_READ_SIZE = 256; // smaller read buffers cannot hold a request
constexpr uint32_t CONFIG_MAX_NETWORKS = 16;   // --metrics-allow given at most this often
constexpr uint32_t CONFIG_MAX_NAMES = 16;      // names --server-name gives at most
constexpr uint32_t CONFIG_NAME_SIZE = 254;     // bytes of a DNS name, NUL included

// An address block: the addresses whose first prefix_bits bits equal those of base.
struct config_network {
    sock_addr base;
    uint8_t prefix_bits = 0; // 0 to 32 for IPv4, 0 to 128 for IPv6
};

struct relay_config {
    bool verbose = false;       // print the configuration at start (-v)
    char bind_address[64] = {}; // local IPv4 or IPv6 address (--bind), empty: every IPv4 one
    uint16_t port = 81;
    uint32_t connections = 0;  // clients at once, 1 to 65536 after config(); 0: default
    uint64_t read_size = 4096; // bytes of one read and of one write buffer
    // A receiver whose output queue stays over half full this long is disconnected
    // (--send-timeout SECONDS, 1 or more).
    uint32_t send_timeout_ms = 30000;
    uint64_t queue_bytes = 0;              // the room's log (--queue BYTES); 0: the default
    uint32_t threads = 0;                  // event loops (--threads N); 0: one per processor
    uint32_t handshake_timeout_ms = 10000; // TLS, WebSocket and HTTP requests must finish in this
    uint64_t socket_buffer = 0;            // SO_RCVBUF/SO_SNDBUF pinned to this; 0: the kernel's
    // A WebSocket message is relayed whole up to this.
    uint64_t max_message = CONFIG_DEFAULT_MAX_MESSAGE;
    // Origins a browser page may connect from besides the relay's own page; "*" any.
    char allow_origin[CONFIG_MAX_ORIGINS][CONFIG_ORIGIN_SIZE] = {};
    uint32_t allow_origins = 0;            // entries used in allow_origin
    char client_ca[CONFIG_PATH_SIZE] = {}; // TLS clients must present a certificate from it
    bool tls_only = false;                 // refuse plain raw and plain WebSocket clients
    uint32_t max_per_ip = 0;               // connections from one address at once, 0: any
    // The NATS bridge; the texts point into argv. No --nats: no bridge.
    const char *nats = nullptr;       // seeds, "nats://host:port[,tls://host:port...]"
    const char *room = "lobby";       // the room shared with the other relays
    const char *nats_creds = nullptr; // credentials file
    const char *nats_ca = nullptr;    // CA file for tls:// seeds
    // Where localhost.pem and relay.localhost.pem are looked for; empty: the working directory.
    char cert_dir[CONFIG_PATH_SIZE] = {};
    bool timestamps = false; // every console line starts with its UTC time
    // Networks whose clients may read /metrics besides this host's 127.0.0.1 and ::1
    // (--metrics-allow CIDR, repeatable); metrics_allow_any: every client ("any").
    config_network metrics_allow[CONFIG_MAX_NETWORKS] = {};
    uint32_t metrics_allow_count = 0;
    bool metrics_allow_any = false;
    // Names an HTTP request's Host may carry besides IP literals and localhost
    // (--server-name), in lower case.
    char server_name[CONFIG_MAX_NAMES][CONFIG_NAME_SIZE] = {};
    uint32_t server_names = 0;
};

// What the entry point does after config().
enum config_result : int {
    CONFIG_RUN = 0,  // start the relay
    CONFIG_DONE = 1, // help or version printed: exit 0
    CONFIG_BAD = -1, // an error line (and for a wrong command line a hint) on stderr: exit 2
};

// Defaults, the command line (UTF-8 arguments, argv[0] the program), the TLS step, the
// connections clamp and the dump. Help and version are printed here, before anything else;
// so is the error line of a command line that is refused, with the hint to --help. with_tls false
// skips the TLS step (tests of the command line alone).
config_result config(relay_config &c, int argc, char **argv, bool with_tls = true);

// The command line alone, into c (which the caller has set to its defaults). Nothing is
// printed: CONFIG_RUN, CONFIG_DONE with *help or *version set, or CONFIG_BAD with the
// problem in error (one line, no line break).
struct config_request {
    bool help = false;
    bool version = false;
    char error[512] = {};
    const char *bridge_option = nullptr; // a bridge option given ("--room"): needs --nats
};
config_result config_parse(relay_config &c, int argc, char **argv, config_request &r);

// The steps that follow the command line and the TLS step: a connection count of 0 becomes
// the default; with verbose the configuration is printed.
void config_settle(relay_config &c);

// The usage text, with the program's name as invoked, on standard output or standard error.
void print_usage(const char *program, bool to_stderr = false);
