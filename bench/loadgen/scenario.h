// bench/loadgen/scenario.h - the load generator's options and its scenarios.
//
// Every scenario prints one result line of key=value pairs on standard output, for
// bench/report.py to read, and returns 0 when the run was complete and verified.
#pragma once

#include "bench/loadgen/client.h"

#include <cstdint>
#include <memory>
#include <vector>

struct options {
    const char *scenario = "fanout";
    const char *host = "127.0.0.1";
    uint16_t port = 8080;
    client_kind kind = client_kind::raw;
    int clients = 8;       // fanout, latency: connections, the sender or the pair included
    size_t size = 4096;    // fanout, latency: message bytes
    double secs = 2.0;     // fanout, limits: seconds of sending
    int trips = 2000;      // latency: measured round trips
    int cycles = 1000;     // connect: connect/handshake/close cycles
    int parallel = 4;      // connect: threads each running cycles / parallel
    size_t batch = 65536;  // fanout: bytes handed to one send() (whole messages)
    int settle_ms = -1;    // wait after the last connect before sending; -1 per kind
    int threads = 1;       // fanout: receiver threads
    int drain_ms = 3000;   // fanout: give up this long after the last received byte
    double stall_secs = 0; // fanout: the last receiver stops reading after this (0: never)
    uint8_t sink = 0;      // fanout against the trivial sink: receivers ask for its stream
    double rate = 0;       // fanout: bytes a second the sender offers (0: as fast as taken)
    int server_pid = 0;    // fanout: the server process whose resident memory is sampled
    double rss_every = 5;  // fanout: seconds between memory samples
    // -q: clients spread round-robin over these ports (relays that share a room); client 0
    // (the sender, the pinger) on the first, client 1 (the echoer) on the second.
    uint16_t ports[16] = {};
    int port_count = 0;
};

uint64_t now_ns();
double cpu_seconds(); // user + system time of this process so far
// Raises this process's descriptor limit to its hard limit: a room of thousands of
// clients needs a descriptor each. The new soft limit, or -1 when it could not be read.
long raise_fd_limit();
// Resident memory of process pid (VmRSS) in KiB, or -1 when it cannot be read.
long rss_kib(int pid);

// TLS client context without peer verification: the servers use throw-away certificates.
SSL_CTX *client_ctx();

// Opens n clients of the kind, in order. 0, or -1 after closing what was opened.
int open_clients(const options &o, std::vector<std::unique_ptr<bench_client>> &out, int n);
// Waits until a server that labels clients by waiting for their first bytes relays them.
void settle(const options &o);

int run_fanout(const options &o);
int run_latency(const options &o);
int run_connect(const options &o);
int run_limits(const options &o);
int run_selftest(const options &o);
