// app/main.cpp - the entry point: start-up, the run, teardown.
//
// Exit codes: 0 after a run that a stop signal ended and after the help or version text; 2
// when the command line is refused; 1 when the arena cannot be had, the socket library does
// not start, the port cannot be taken, the room cannot be joined, or the loops fail.
#include "config/config.h"
#include "console/console.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "relay/engine.h"
#include "relay/relay.h"
#if POLYRELAY_BRIDGE
#include "bridge/nats_bridge.h"
#endif

#include <atomic>
#include <memory>

namespace
{

// A stop signal is served on a thread of its own, and request_stop() walks the engine's
// slots. So it may run only while the engine exists and is settled, and teardown waits for
// a stop that is under way:
//   idle     no engine yet; a signal is only noted (pending) and served after start-up
//   ready    the engine runs; a signal is served at once (stopping, then stopped)
//   closed   teardown has begun; a signal does nothing here
enum : int { STOP_IDLE, STOP_PENDING, STOP_READY, STOP_STOPPING, STOP_STOPPED, STOP_CLOSED };
std::atomic<int> stop_state{STOP_IDLE};
std::atomic<const char *> pending_signal{nullptr};

void on_stop_signal(const char *name)
{
    pending_signal = name;
    int s = STOP_IDLE;
    if (stop_state.compare_exchange_strong(s, STOP_PENDING))
        return; // served by open_stop_window()
    if (s != STOP_READY || !stop_state.compare_exchange_strong(s, STOP_STOPPING))
        return;
    request_stop(name);
    stop_state = STOP_STOPPED;
    stop_state.notify_all();
}

// After start-up: from here on a signal stops the run; one that came during start-up stops
// it now, before the server starts.
void open_stop_window()
{
    int s = STOP_IDLE;
    if (stop_state.compare_exchange_strong(s, STOP_READY))
        return;
    request_stop(pending_signal.load());
    stop_state = STOP_STOPPED;
}

// Before teardown: no stop starts from here on, and one under way is waited for.
void close_stop_window()
{
    for (;;) {
        int s = stop_state.load();
        if (s == STOP_STOPPING) {
            stop_state.wait(STOP_STOPPING);
            continue;
        }
        if (stop_state.compare_exchange_weak(s, STOP_CLOSED))
            return;
    }
}

// Readies the process for sockets; 0, or -1 after its report.
int net_start()
{
    int code = platform_net_start();
    if (code == 0)
        return 0;
    print_error(static_cast<uint32_t>(code), SOCK_CALL_NET_START);
    return -1;
}

#if POLYRELAY_BRIDGE
nats_bridge bridge;

void publish_to_room(const uint8_t *data, uint64_t size)
{
    bridge.publish(data, size);
}
#endif

// Joins the room of --nats once the relay listens (a relay that cannot take its port never
// joins), before any client is served. 0, or -1 after a report when the bridge cannot be
// set up as asked.
int bridge_start(const relay_config &c)
{
    if (!c.nats)
        return 0;
#if POLYRELAY_BRIDGE
    bridge_settings s;
    s.urls = c.nats;
    s.room = c.room;
    s.creds = c.nats_creds;
    s.ca = c.nats_ca;
    if (bridge.start(s, relay_deliver) != 0)
        return -1;
    relay_set_observer(publish_to_room);
    return 0;
#else
    print_text("!! --nats: this build has no NATS bridge\n");
    return -1;
#endif
}

// After the local relaying has ended: nothing publishes any more, and nothing may be
// delivered into slots that are about to be torn down.
void bridge_stop()
{
#if POLYRELAY_BRIDGE
    relay_set_observer(nullptr);
    bridge.stop();
#endif
}

} // namespace

int main(int argc, char **argv)
{
    // Before any thread exists, so that every thread inherits the blocked stop signals.
    platform_watch_stop_signals(on_stop_signal);
    platform_raise_priority();

    std::unique_ptr<relay_engine> engine = std::make_unique<relay_engine>(argc, argv);

    if (!engine->configured) {
        // config() has printed the help, the version, or the refusal and the usage.
        const int code = engine->config_outcome == CONFIG_BAD ? 2 : 0;
        close_stop_window();
        engine.reset();
        return code;
    }
    open_stop_window();

    int exit_code = 1;
    if (net_start() == 0 && engine->listen() == 0 && bridge_start(engine->cfg) == 0)
        exit_code = engine->run() == 0 ? 0 : 1;
    bridge_stop();

    close_stop_window();
    engine.reset();
#if POLYRELAY_BRIDGE
    if (bridge.tls_loaded)
        platform_exit(static_cast<uint32_t>(exit_code));
#endif
    return exit_code;
}
