// http/metrics.h - relay_metrics: the process-wide counters behind GET /metrics.
//
// Every counter is a relaxed atomic: writers on any thread add to it, the metrics answer
// reads a snapshot that may be a few increments apart between counters, which is what a
// scraper expects of counters read one by one.
#pragma once

#include <atomic>
#include <cstdint>

// The kinds of relaying client, also the label values of polyrelay_clients.
enum class client_kind : uint8_t { raw, tls, ws, wss };
constexpr uint32_t CLIENT_KINDS = 4;

// Why a connection was not let into relaying; the label values of polyrelay_refused_total.
enum class refusal : uint8_t {
    no_certificate,     // a TLS client while no certificate is loaded
    tls_handshake,      // the TLS handshake failed or took too long
    client_certificate, // no client certificate, or one the CA did not issue
    tls_only,           // a plain raw or plain WebSocket client under --tls-only
    origin,             // a web page of an origin that is not allowed
    bad_request,        // a WebSocket request that is malformed or of another version
    per_ip_limit,       // the address already holds its --max-per-ip connections
    full,               // every client slot was taken
};
constexpr uint32_t REFUSALS = 8;

// HTTP status codes the relay answers with; the label values of polyrelay_http_responses_total.
constexpr uint16_t HTTP_STATUSES[] = {200, 400, 403, 404, 405, 421, 426, 503};
constexpr uint32_t HTTP_STATUS_COUNT = sizeof(HTTP_STATUSES) / sizeof(HTTP_STATUSES[0]);

// What the process uses, for the standard process_* series; a field below 0 is not known
// and its series is left out.
struct metrics_process_sample {
    int64_t resident_bytes = -1; // resident memory
    int64_t open_fds = -1;       // open file descriptors
    double cpu_seconds = -1;     // user and system CPU time of every thread
    double start_time_unix = -1; // when the process started, seconds since 1970 UTC
};
// Fills in what it can measure.
using metrics_process_sampler = void (*)(metrics_process_sample &s);

class relay_metrics
{
  public:
    std::atomic<int64_t> clients[CLIENT_KINDS] = {}; // relaying now, by kind (a gauge)
    std::atomic<uint64_t> received_bytes{0};         // payload bytes read from clients
    std::atomic<uint64_t> delivered_bytes{0};        // payload bytes handed to receivers
    std::atomic<uint64_t> connections{0};            // connections accepted, of any kind
    std::atomic<uint64_t> slow_receivers_dropped{0}; // receivers cut off for not reading
    std::atomic<uint64_t> refused[REFUSALS] = {};
    std::atomic<uint64_t> http_responses[HTTP_STATUS_COUNT] = {};
    // The NATS bridge; all 0 without --nats.
    std::atomic<int64_t> bridge_connected{0};   // 1 while connected to a NATS server
    std::atomic<uint64_t> bridge_published{0};  // messages published to the room
    std::atomic<uint64_t> bridge_received{0};   // messages received from the room
    std::atomic<uint64_t> bridge_dropped{0};    // messages known lost, either way
    std::atomic<uint64_t> bridge_reconnects{0}; // connections made again after a loss
    std::atomic<int64_t> clients_max{0};        // clients allowed at once; 0: not set yet
    // Called for every metrics text. The engine sets one built on the platform's process
    // calls; until it does, the default reads Linux's /proc with the standard library (and
    // gives only the start time elsewhere).
    std::atomic<metrics_process_sampler> process_sampler{nullptr};

    void client_joined(client_kind k);
    void client_left(client_kind k);
    void count_refusal(refusal r);
    void count_response(uint16_t status);
    void set_clients_max(uint32_t n);
    void set_process_sampler(metrics_process_sampler f);
    // Every counter back to 0 (a new engine in the same process: tests).
    void reset();
    // The Prometheus text exposition of every counter into out (size bytes): its length,
    // or -1 when it does not fit. The polyrelay_bridge_* series only with_bridge (--nats).
    int64_t render(char *out, uint64_t size, bool with_bridge = false) const;
};

extern relay_metrics g_metrics;

// The label value of a kind or refusal ("raw", "per_ip_limit", ...).
const char *client_kind_name(client_kind k);
const char *refusal_name(refusal r);

// The sampler used when none is set: see relay_metrics::process_sampler.
void metrics_default_process_sample(metrics_process_sample &s);
