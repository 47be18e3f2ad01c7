// bridge/nats_bridge.h - nats_bridge: joins this relay to a room that several relays share through
// a NATS cluster, so that their clients behave as the clients of one relay.
//
// Every payload read from a local client is published once on the room's subject; every
// message from the room is handed to the local clients as a local source's payload would
// be. The connection asks the server not to send its own messages back (no echo), and one
// connection publishes in the order it is called, so the payloads of one client keep their
// order at every receiver of every relay. Delivery across relays is at most once: what the
// bridge knows it lost (a publish refused while the buffer is full, messages the library
// dropped because the local side fell behind) is counted and printed, never hidden.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

// The NATS library's own handle types, declared as its header does so that only nats_bridge.cpp
// includes that header; the reserved tag names are the library's.
// NOLINTBEGIN(bugprone-reserved-identifier)
typedef struct __natsConnection natsConnection;
typedef struct __natsSubscription natsSubscription;
typedef struct __natsOptions natsOptions;
// NOLINTEND(bugprone-reserved-identifier)

// What the command line gives the bridge; the texts stay valid while the bridge runs.
struct bridge_settings {
    const char *urls = nullptr;  // "nats://host:port[,tls://host:port...]": seeds of one cluster
    const char *room = "lobby";  // letters, digits, '-' and '_'
    const char *creds = nullptr; // NATS credentials file (user JWT and seed), or null
    const char *ca = nullptr;    // CA certificates for tls:// servers, or null
};

// Hands one message from the room to every local relaying client, as a source of its own.
using bridge_deliver_fn = void (*)(const uint8_t *data, uint64_t size);

constexpr size_t BRIDGE_ROOM_MAX = 64; // characters of a room name
constexpr size_t BRIDGE_URLS_MAX = 16; // seeds in --nats
constexpr size_t BRIDGE_URL_MAX = 256; // characters of one seed
// Published while no server is reachable is kept up to this many bytes and sent on
// (re)connection; a publish that does not fit is dropped and counted.
constexpr int BRIDGE_BUFFER_BYTES = 8 * 1024 * 1024;
// Messages from the room waiting for the local clients, per relay; past either bound the
// library drops what arrives (a slow consumer) and the bridge counts it.
constexpr int BRIDGE_PENDING_MESSAGES = 65536;
constexpr int BRIDGE_PENDING_BYTES = 64 * 1024 * 1024;
constexpr int64_t BRIDGE_RECONNECT_WAIT_MS = 1000;  // between rounds over the seeds
constexpr int64_t BRIDGE_CONNECT_TIMEOUT_MS = 2000; // one attempt at one seed
constexpr int64_t BRIDGE_CLOSE_WAIT_MS = 5000;      // for the library's threads at stop()
// Loss lines while losses go on come at most this often; the rest is summed into the next.
constexpr int64_t BRIDGE_REPORT_INTERVAL_MS = 1000;

// True for a room name of 1 to BRIDGE_ROOM_MAX letters, digits, '-' and '_'.
bool bridge_room_valid(const char *room);

// Checks a --nats list: 1 to BRIDGE_URLS_MAX comma-separated seeds, each "nats://" or
// "tls://" followed by a host and a port. 0 when usable, -1 otherwise.
int bridge_urls_valid(const char *urls);

// Bytes of the next message when size bytes are left to publish and one message takes at
// most limit bytes: all of them when they fit, otherwise limit, moved back by up to three
// bytes so that a cut never falls inside a UTF-8 character (a text payload then arrives as
// pieces that are each whole text). Above 0 for size and limit above 0.
uint64_t bridge_cut(const uint8_t *data, uint64_t size, uint64_t limit);

class nats_bridge
{
  public:
    // The counts behind the loss lines, by direction; their sum is what /metrics shows as
    // dropped, beside the other counters of the bridge in g_metrics.
    std::atomic<uint64_t> dropped_out{0}; // publishes refused (buffer full, connection closed)
    std::atomic<uint64_t> dropped_in{0};  // messages the library dropped as a slow consumer
    std::atomic<uint64_t> reconnects{0};
    // The client library has set up its TLS (a tls:// seed or --nats-ca). Its exit handler
    // then frees a table of OpenSSL's that OpenSSL 3's own exit handler frees again, so
    // such a process must end without running exit handlers (after its own teardown).
    uint8_t tls_loaded = 0;

    nats_bridge() = default;
    ~nats_bridge();
    nats_bridge(const nats_bridge &) = delete;
    nats_bridge &operator=(const nats_bridge &) = delete;

    // Connects to the cluster and subscribes to the room. A server that cannot be reached
    // is not an error: the bridge keeps trying in the background and says so. 0, or -1
    // after a report when the settings cannot be used (a bad URL, an unreadable CA or
    // credentials file).
    int start(const bridge_settings &s, bridge_deliver_fn deliver_to);
    // Publishes one payload read from a local client, split when it exceeds the server's
    // largest message. Any thread; never blocks for the network.
    void publish(const uint8_t *data, uint64_t size);
    // Closes the connection and waits until no callback of the library runs any more.
    // Call after the local relaying has ended; a second call does nothing.
    void stop();

    // Library callbacks (nats_bridge.cpp), public only so that plain functions can reach them.
    void on_connected(bool again);
    void on_lost();
    void on_closed(natsConnection *which);
    void on_message(const uint8_t *data, uint64_t size);
    void on_slow_consumer();
    void report_drops(bool force);

  private:
    void line_state(const char *prefix, const char *what);
    void remember_url();
    void check_slow();
    void retry_first_connection();
    void report_closed(int code, const char *detail); // the "gave up" line, once
    natsConnection *current() const;

    natsOptions *opts = nullptr;
    uint8_t opts_valid = 0;
    natsConnection *nc = nullptr;
    uint8_t nc_valid = 0;
    natsSubscription *sub = nullptr;
    uint8_t sub_valid = 0;
    uint8_t library_open = 0; // start() has called into the library
    bridge_deliver_fn deliver = nullptr;
    std::atomic<uint8_t> closing{0};        // stop() has begun: no more lines of lost links
    std::atomic<uint8_t> slow{0};           // a slow-consumer episode is being counted
    std::atomic<uint8_t> given_up{0};       // the library closed the connection for good
    std::atomic<uint8_t> ever_connected{0}; // on_connected() has run
    // The library (3.4) closes a connection whose first handshake failed as if no server
    // were left. Then this thread connects afresh until a server takes it or refuses it
    // for good; the new connection and its subscription replace the first ones, which
    // stay (closed) until stop().
    std::thread retrier;
    std::mutex retry_lock;
    std::condition_variable retry_wake; // stop() ends the retrier's wait
    std::atomic<natsConnection *> fresh{nullptr};
    std::atomic<natsSubscription *> fresh_sub{nullptr};
    std::atomic<uint64_t> max_payload{0}; // the server's largest message, 0 before a connection
    std::atomic<uint64_t> reported_out{0};
    std::atomic<uint64_t> reported_in{0};
    std::atomic<int64_t> last_report_ms{0};
    int64_t seen_dropped = 0; // the subscription's drop count already added to dropped_in
    char subject[BRIDGE_ROOM_MAX + 32] = {};
    char room[BRIDGE_ROOM_MAX + 1] = {};
    char url[BRIDGE_URL_MAX] = {};       // the server of the current (or last) connection
    char seeds[BRIDGE_URL_MAX * 2] = {}; // the --nats list as given, for the start lines
};
