// app/main.cpp - the entry point: start-up, the run, teardown.
//
// Exit codes: 0 after a run that a stop signal ended and after the usage text; 1 when the
// arena cannot be had, the socket library does not start, or the server or connect mode
// fails; a thread's creation error code when a slot thread cannot start.
#include "config/config.h"
#include "console/console.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "relay/socket.h"

#include <memory>

namespace
{

constexpr uint16_t WSA_VERSION_REQUESTED = 0x0202;

void debugger_prompt()
{
    fprint_w(console_stream::err, "\r\n[finished] Press ENTER to exit . . .");
    platform_read_char();
}

// Starts the socket library; 0, or -1 after its report (the library is released again).
int socket_startup()
{
    uint16_t granted = 0;
    int code = platform_socket_startup(WSA_VERSION_REQUESTED, granted);
    if (code != 0) {
        print_error(static_cast<uint32_t>(code), "WSAStartup(wsa_version_requested, &wsa_data)");
        platform_socket_cleanup();
        return -1;
    }
    if (granted != WSA_VERSION_REQUESTED) {
        print_w("Version 2.2 of Winsock is required, but not available!\r\n");
        platform_socket_cleanup();
        return -1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Before any thread exists, so that every thread inherits the blocked stop signals.
    platform_watch_stop_signals(request_stop);
    platform_raise_priority();

    std::unique_ptr<G_SOCKET> engine = std::make_unique<G_SOCKET>(argc, argv);

    if (!engine->configured) {
        print_usage(argc > 0 ? argv[0] : nullptr);
        if (platform_debugger_present())
            debugger_prompt();
        engine.reset();
        return 0;
    }

    int exit_code = 1;
    if (socket_startup() == 0) {
        engine->build_addresses();
        int result = engine->cfg.listen ? engine->run_server() : engine->run_client();
        exit_code = result == 0 ? 0 : 1;
    }

    if (platform_debugger_present()) {
        debugger_prompt();
        platform_exit(static_cast<uint32_t>(exit_code));
    }
    engine.reset();
    return exit_code;
}
