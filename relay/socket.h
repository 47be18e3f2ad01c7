// relay/socket.h - G_SOCKET: the engine. Construction reads the configuration, sets up TLS,
// allocates the arena and starts every configured slot's threads; run_server() or
// run_client() serve; destruction tears it all down.
#pragma once

#include <cstdint>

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

  private:
    // socket.cpp: the arena record, the large-page size and the allocation granularity.
    void prepare();
    // socket.cpp: locale, packet length, arena, the published settings, the configured
    // slots' threads and bootstrap_p. Ends the process when the arena or a thread cannot
    // be had.
    void start();
    uint8_t torn_down = 0; // teardown() has run
};

// server.cpp: ends the run from another thread (SIGINT/SIGTERM): stop accepting, end every
// connection; run_server() then returns 0.
void request_stop(const char *signal_name);
