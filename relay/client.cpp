// relay/client.cpp - connect mode: every slot opens one connection to the remote address
// and reads it until it ends. No TLS and no WebSocket handshake take place.
//
// The connected slots are not marked as relaying: they all talk to the same remote, so
// relaying among them would send each block back to where it came from. What a remote
// sends is read and dropped.
#include "relay/socket.h"

#include "console/console.h"
#include "platform/event.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "relay/relay.h"
#include "relay/task.h"

namespace
{

// new_client() results besides 0 (go on with the next slot) and an error code that ends
// run_client() at once.
constexpr int STOP_REST = -1; // this slot and every later one stop without serving

} // namespace

int G_SOCKET::run_client()
{
    print_w(":: connecting to server (%s:%u)\n", cfg.addr_remote, cfg.port_remote);
    stop_all = 1; // every connected slot serves exactly one connection

    for (uint32_t i = 0; i < cfg.connections; i++) {
        socket_t s = platform_socket(cfg.so_type, cfg.so_protocol);
        if (s == INVALID_SOCK) {
            print_error(platform_socket_error(), SOCK_CALL_SOCKET);
            return -1;
        }
        set_socket_options(s);
        set_keepalive(s);
        // Slot i binds to the configured port plus i, or every slot to a port of the
        // system's choosing when the configured port is 0.
        addr_local.port = platform_htons(cfg.port_local);
        if (cfg.port_local != 0)
            cfg.port_local++;
        if (platform_bind(s, addr_local) != 0) {
            print_error(platform_socket_error(), SOCK_CALL_BIND);
            platform_closesocket(s);
            return -1;
        }
        tasks[i].tls.so = s;
    }

    uint32_t stopped_from = cfg.connections;
    for (uint32_t j = 0; j < cfg.connections; j++) {
        int r = new_client(j);
        if (r == STOP_REST) {
            stopped_from = j;
            break;
        }
        if (r != 0)
            return r; // the connected slots go on serving until teardown
    }
    for (uint32_t k = stopped_from; k < cfg.connections; k++) {
        tasks[k].stop();
        tasks[k].start_r.signal();
    }
    for (uint32_t k = 0; k < cfg.connections; k++) {
        tasks[k].start_w.signal();
    }
    for (uint32_t k = 0; k < cfg.connections; k++) {
        if (tasks[k].thread_r.valid)
            platform_thread_wait(tasks[k].thread_r.handle);
    }
    return 0;
}

// Connects slot i and releases its reader. 0 to go on with the next slot (connected, or
// an aborted attempt skipped), STOP_REST when this and the later slots must stop, or the
// error code of any other failure, which ends the connecting.
int G_SOCKET::new_client(uint32_t i)
{
    G_TASK &t = tasks[i];
    g_tls_t &tls = t.tls;
    if (platform_connect(tls.so, addr_remote) == 0) {
        tls.so_copy = tls.so.load();
        t.connect_begin();
        t.start_r.signal();
        return 0;
    }
    int code = platform_socket_error();
    tls.close();
    if (code == 0) {
        print_w(":: new_client(%u)  failed  %i\n\n", t.index, static_cast<int>(tls.ssl_error));
        return STOP_REST;
    }
    if (t.quiet)
        print_w(":: connect(%u) ", t.index);
    print_error(static_cast<uint32_t>(code), SOCK_CALL_CONNECT);
    if (code == SOCK_ERR_CONNABORTED) {
        // Skip this slot; released without a connection its reader ends at once, so the
        // wait for every reader in run_client() cannot hang on it.
        t.stop();
        t.start_r.signal();
        return 0;
    }
    if (code == SOCK_ERR_CONNREFUSED)
        return STOP_REST;
    return code;
}

// One outbound connection on its slot's reader thread: read until the remote closes.
void G_TASK::work_client_body()
{
    const int32_t n = engine->active_count.fetch_add(1) + 1;
    if (!quiet)
        print_w(":: client_%02u.working  active %02u  so %i  %s\n", index, static_cast<uint32_t>(n),
                static_cast<int>(tls.so), tls.ssl.load() ? "TLS" : "RAW");
    relay();
    tls.close();
    const int32_t left = engine->active_count.fetch_sub(1) - 1;
    if (!quiet)
        print_w(":: client_%02u.fin  active %02u  so %i\n", index, static_cast<uint32_t>(left),
                static_cast<int>(tls.so_copy));
}
