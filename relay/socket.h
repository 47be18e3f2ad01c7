// relay/socket.h - G_SOCKET: the engine. Construction reads the configuration, sets up TLS,
// allocates the arena and starts every configured slot's threads; run_server() or
// run_client() serve; destruction tears it all down. The engine owns the slots, the
// listening socket and the state they share; each slot reaches it through its engine
// pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "config/config.h"
#include "memory/ram.h"
#include "platform/socket.h"
#include "relay/task.h"

class G_SOCKET
{
  public:
    G_CONFIG cfg;
    G_RAM ram;
    G_TASK tasks[CONFIG_MAX_CONNECTIONS];
    bool configured = false;                   // config() accepted the command line
    config_result config_outcome = CONFIG_RUN; // why not: help or version shown, or refused
    sock_addr4 addr_local;                     // connect mode's first local address
    sock_addr addr_listen;                     // the listening address, IPv4 or IPv6
    sock_addr4 addr_remote;                    // connect mode's remote

    // The run's shared state. cfg.packet_length_r holds the settled packet length (each
    // slot's read buffer) once start-up has run.
    std::atomic<uint8_t> stop_all{0};              // no slot takes a new connection
    std::atomic<socket_t> so_listen{INVALID_SOCK}; // listen mode's socket, shared by the readers
    std::atomic<int32_t> active_count{0};          // connections being served
    uint64_t queue_size = 0;                       // bytes of each slot's output queue

    // Bytes one read may place in a slot's read buffer: the byte behind them is kept for
    // the NUL the decoder writes after a payload.
    uint64_t read_capacity() const
    {
        return cfg.packet_length_r - 1;
    }

    // socket.cpp: start-up from the command line (argv[0] the program).
    G_SOCKET(int argc, char **argv);
    // The same start-up from a ready configuration record (tests, connect mode); the
    // record is used as config() would have left it.
    explicit G_SOCKET(const G_CONFIG &record);
    // Ends every slot (31 down to 0) and waits for its threads, then frees the TLS context
    // and gives the arena back. Runs once; the destructor calls it.
    void teardown();
    ~G_SOCKET();
    G_SOCKET(const G_SOCKET &) = delete;
    G_SOCKET &operator=(const G_SOCKET &) = delete;

    // Builds addr_listen, addr_local and addr_remote from the record.
    void build_addresses();

    // server.cpp: listen, release the readers, wait for them. 0 after a stop requested by a
    // signal, -1 when the socket could not be set up or accept() failed.
    int run_server();
    // client.cpp: connect every slot to the remote. 0, -1, or a connect error code.
    int run_client();
    int new_client(uint32_t i);

    // server.cpp: ends the run from another thread (a stop signal): stop accepting, send
    // every client its goodbye, shut every connection down.
    void stop(const char *signal_name);
    // Closes the listening socket, once whoever calls first; the shutdown is what makes a
    // blocked accept() return.
    void close_listen();
    // Socket options of every socket the engine creates.
    void set_socket_options(socket_t s) const;
    // Registers slot index's peer unless its address already holds --max-per-ip
    // connections; true when registered (always without a limit). release_peer() ends it.
    bool claim_peer(uint32_t index, const sock_addr &peer);
    void release_peer(uint32_t index);

    // Listen mode: why the accept loops ended, and the address each slot serves.
    std::atomic<uint8_t> accept_failed{0};   // an accept() failure that cannot clear ended it
    std::atomic<uint8_t> accept_troubled{0}; // accept() keeps failing for want of resources
    std::atomic<int64_t> accept_failed_at_ms{0}; // steady clock, the last such failure
    const char *origin_list[CONFIG_MAX_ORIGINS] = {}; // cfg.allow_origin for the handshake

  private:
    // socket.cpp: the arena record, the large-page size and the allocation granularity.
    void prepare();
    // socket.cpp: locale, packet length, arena, the configured slots' threads. Ends the
    // process when the arena or a thread cannot be had.
    void start();
    uint8_t torn_down = 0; // teardown() has run

    std::mutex peers_lock; // around slot_peer, held for a scan of 32 entries
    sock_addr slot_peer[CONFIG_MAX_CONNECTIONS];
    bool slot_peer_used[CONFIG_MAX_CONNECTIONS] = {};
};

// The engine whose slots are wired and serving, null before and once its teardown has
// begun: the way in for callers that hold no engine (a stop signal, the room bridge).
G_SOCKET *engine_running();

// Ends the run of engine_running() from another thread (SIGINT/SIGTERM); run_server()
// then returns 0. Does nothing without a running engine.
void request_stop(const char *signal_name);
