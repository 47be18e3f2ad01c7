// relay/engine.h - relay_engine: the relay. It reads the configuration, owns the arena
// with the room's log, the listening socket, the event loops, the client slots and the
// per-address counts, and stops them all on a signal.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "memory/arena.h"
#include "platform/socket.h"
#include "relay/room.h"

class event_loop;

class relay_engine
{
  public:
    relay_config cfg;
    arena ram;
    room_log room;
    bool configured = false;
    config_result config_outcome = CONFIG_RUN;
    sock_addr addr_listen;
    socket_t listener = INVALID_SOCK;
    uint64_t read_size = 0;     // bytes one read may take (-L)
    uint64_t log_size = 0;      // the room's log
    uint64_t max_message = 0;   // WebSocket messages relayed whole up to this
    uint64_t in_flight_max = 0; // all messages being collected at once, at most
    std::atomic<uint64_t> in_flight{0};
    std::atomic<uint8_t> stopping{0};
    std::atomic<uint8_t> failed{0}; // the run ended on a failure (accept() that cannot clear)
    std::atomic<int32_t> active{0}; // clients holding a slot
    std::atomic<uint32_t> next_source{BRIDGE_SOURCE + 1};
    const char *origin_list[CONFIG_MAX_ORIGINS] = {};
    std::vector<std::unique_ptr<event_loop>> loops;

    // From the command line (argv[0] the program), or from a ready record (tests).
    relay_engine(int argc, char **argv);
    explicit relay_engine(const relay_config &record);
    ~relay_engine();
    relay_engine(const relay_engine &) = delete;
    relay_engine &operator=(const relay_engine &) = delete;

    // Binds and listens, printing the bind line; 0, or -1 (reported).
    int listen();
    // Runs the loops until a stop; 0 after a stop, -1 when the loops could not start.
    int run();
    // Any thread (a stop signal): every client gets its goodbye, the loops end.
    void stop(const char *signal_name);

    // A slot for a new client: its number, or UINT32_MAX when all are taken.
    uint32_t take_slot();
    void give_slot(uint32_t slot);
    // Counts a connection from address against --max-per-ip; false when it is over.
    bool claim_address(const sock_addr &a);
    void release_address(const sock_addr &a);
    // The TCP options every connection has: set on the listener, which passes them on where
    // the system copies them, and on each accepted socket where it does not.
    void set_connection_options(socket_t s) const;
    // Prints a refusal line, at most one a second per kind of line; the rest are counted
    // and said with the next one.
    void refusal_line(const char *text);
    void full_line(const char *who);
    // Says how many refusal lines were held back, once their second is over.
    void flush_lines();

  private:
    void start_up();
    std::mutex slots_lock;
    std::vector<uint32_t> free_slots; // under slots_lock
    std::mutex addresses_lock;
    std::unordered_map<std::string, uint32_t> addresses; // under addresses_lock
    std::mutex lines_lock;
    int64_t refusal_window_ms = 0; // under lines_lock
    uint64_t refusals_held = 0;
    int64_t full_window_ms = 0;
    uint64_t full_held = 0;
};

// The running engine, for callers that hold none (a stop signal, the room bridge); null
// before the run and once teardown has begun.
relay_engine *engine_running();
// Stops engine_running() from another thread (SIGINT/SIGTERM).
void request_stop(const char *signal_name);
