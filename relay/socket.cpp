// relay/socket.cpp - G_SOCKET's start-up and teardown: the configuration, the arena, the
// published settings, every configured slot's threads, and their end in reverse order.
#include "relay/socket.h"

#include "console/console.h"
#include "http/metrics.h"
#include "platform/event.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "tls/tls.h"

namespace
{

std::atomic<G_SOCKET *> running_engine{nullptr};

} // namespace

G_SOCKET *engine_running()
{
    return running_engine.load();
}

G_SOCKET::G_SOCKET(int argc, char **argv)
{
    prepare();
    configured = false;
    config_outcome = config(cfg, argc, argv);
    if (config_outcome != CONFIG_RUN)
        return; // help, version or a refusal was printed: no arena, no threads, nothing published
    configured = true;
    start();
}

G_SOCKET::G_SOCKET(const G_CONFIG &record)
{
    prepare();
    cfg = record;
    configured = false;
    tls_config();
    config_settle(cfg);
    configured = true;
    start();
}

G_SOCKET::~G_SOCKET()
{
    teardown();
}

void G_SOCKET::prepare()
{
    for (uint32_t i = 0; i < CONFIG_MAX_CONNECTIONS; ++i) {
        tasks[i].engine = this;
        tasks[i].index = i;
    }
    // The process-wide counters start clear for every engine; one process may build
    // several engines one after another (tests).
    g_metrics.reset();

    ram.reset();
    bool reported = false;
    ram.large_page_size = large_page_minimum(&reported);
    ram.huge = reported;
    ram.granularity = platform_allocation_granularity();
}

void G_SOCKET::start()
{
    platform_set_locale();

    uint64_t packet_length = cfg.packet_length_r;
    uint64_t slice = packet_rules(packet_length, ram.large_page_size, cfg.so_protocol);
    uint64_t queue = queue_rules(cfg.queue_bytes, packet_length);
    cfg.packet_length_r = packet_length;
    ram.report = true;
    ram.allocate(arena_large_pages(cfg.connections, slice, queue, ram.large_page_size));
    if (!ram.p_base)
        platform_exit(1); // the arena has reported why
    fprint_w(console_stream::err, ":: slots %u x (read %llu + queue %llu bytes)\n",
             static_cast<unsigned>(cfg.connections), static_cast<unsigned long long>(slice),
             static_cast<unsigned long long>(queue));

    queue_size = queue;

    for (uint32_t i = 0; i < cfg.connections; ++i) {
        arena_slot share = slot_buffers(ram.p_base, i, slice, queue);
        uint32_t code =
            tasks[i].wire(share.read, slice, packet_length, queue, cfg.quiet, cfg.write);
        if (code != 0)
            platform_exit(code);
    }
    running_engine = this;
}

void G_SOCKET::teardown()
{
    if (torn_down)
        return;
    torn_down = 1;
    G_SOCKET *self = this;
    running_engine.compare_exchange_strong(self, nullptr);
    // No reader may start serving a new client from here on: one that has just accepted
    // finds stop_all after it took the socket, and one whose connection ends below leaves
    // its accept loop instead of accepting again.
    stop_all = 1;
    // Every slot thread is gone before its buffers are: the slots end first, the arena
    // goes last.
    for (int i = CONFIG_MAX_CONNECTIONS - 1; i >= 0; --i)
        tasks[i].teardown();
    configured = false;
    tls_teardown();
    ram.reset();
}

void G_SOCKET::build_addresses()
{
    addr_listen = sock_addr{};
    if (cfg.addr_local[0] != '\0')
        platform_parse_address(cfg.addr_local, addr_listen); // checked by the command line
    addr_listen.port = platform_htons(cfg.port_local);
    addr_local = sock_addr4{};
    addr_local.addr = cfg.addr_local[0] != '\0' ? platform_inet_addr(cfg.addr_local) : 0;
    addr_local.port = platform_htons(cfg.port_local);
    addr_remote = sock_addr4{};
    addr_remote.addr = platform_inet_addr(cfg.addr_remote);
    addr_remote.port = platform_htons(cfg.port_remote);
}
