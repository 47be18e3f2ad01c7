// config/config.h - the configuration record, the command line and the usage text.
#pragma once

#include <cstdint>

struct G_CONFIG {
    bool quiet = false;      // no per-connection lines
    bool listen = true;      // listening server; false: connect mode
    bool print_once = false; // forces print on
    bool print = true;
    bool verbose = true;       // print the configuration dump
    bool write = true;         // every slot gets a writer thread
    char addr_local[64] = {};  // local IPv4 address, empty: any
    char addr_remote[64] = {}; // remote IPv4 address for connect mode
    uint16_t port_local = 81;
    uint16_t port_remote = 0;
    uint16_t connections = 32;       // slots used, 1 to 32 after config()
    uint64_t packet_length_r = 4096; // bytes of one read and of one write buffer
    int32_t so_type = 1;             // SOCK_STREAM
    int32_t so_protocol = 6;         // IPPROTO_TCP
    uint32_t send_timeout_ms =
        30000; // a writer that cannot hand one payload over this long ends its connection
    // The NATS bridge; the texts point into argv. No --nats: no bridge.
    const char *nats = nullptr;       // seeds, "nats://host:port[,tls://host:port...]"
    const char *room = "lobby";       // the room shared with the other relays
    const char *nats_creds = nullptr; // credentials file
    const char *nats_ca = nullptr;    // CA file for tls:// seeds
};

constexpr uint16_t CONFIG_MAX_CONNECTIONS = 32;

// Defaults, the command line (UTF-8 arguments, argv[0] the program), the TLS step, the
// connections clamp and the dump. 0 when the command line is usable, -1 otherwise.
// with_tls false skips the TLS step (tests of the command line alone).
int config(G_CONFIG &c, int argc, char **argv, bool with_tls = true);

// The steps that follow the command line and the TLS step: a connection count of 0 becomes
// 32 (listen) or 1, one above 32 becomes 32 with a message; print_once forces print; with
// verbose the configuration dump is printed.
void config_settle(G_CONFIG &c);

// The decimal value of an option: leading white space, an optional sign, digits up to the
// first other character; no digits give 0, values beyond int32_t give the nearest limit.
int32_t config_number(const char *text);

// The usage text, with the program's name as invoked.
void print_usage(const char *program);
