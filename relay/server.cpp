// relay/server.cpp - listen mode: the listening socket, the accept loop of every slot with
// its protocol detection, and the stop on a signal.
#include "relay/socket.h"

#include "console/console.h"
#include "http/metrics.h"
#include "platform/event.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "relay/relay.h"
#include "relay/task.h"
#include "tls/tls.h"

#include <chrono>
#include <cstring>
#include <string_view>

namespace
{

constexpr int DETECT_TIMEOUT_MS = 500;  // peeks and the opening request give up after this
constexpr uint64_t WS_MIN_PACKET = 256; // smaller read buffers cannot hold a request
constexpr uint64_t DRAFT76_BODY = 8;    // draft-76 requests carry 8 bytes after the headers

// Copied from the configuration by run_server() before the readers are released.
uint32_t send_timeout_ms = 30000;
// Set by the reader whose accept() failure stopped the server; run_server() then
// returns -1. A stop by request_stop() leaves it clear.
std::atomic<uint8_t> accept_failed{0};

// Where the opening request in buf[0, got) ends: after "\r\n\r\n", plus the 8-byte body of
// a draft-76 request. 0 while the request is not complete.
uint64_t request_end(const uint8_t *buf, uint64_t got)
{
    std::string_view text(reinterpret_cast<const char *>(buf), got);
    size_t blank = text.find("\r\n\r\n");
    if (blank == std::string_view::npos)
        return 0;
    uint64_t headers = blank + 4;
    std::string_view head = text.substr(0, headers);
    if (head.find("Sec-WebSocket-Key:") != std::string_view::npos)
        return headers;
    if (head.find("Sec-WebSocket-Key1:") == std::string_view::npos)
        return headers;
    return got >= headers + DRAFT76_BODY ? headers + DRAFT76_BODY : 0;
}

// buf[0, got) is "GET " or a beginning of it.
bool starts_like_get(const uint8_t *buf, uint64_t got)
{
    uint64_t n = got < 4 ? got : 4;
    return memcmp(buf, "GET ", n) == 0;
}

} // namespace

void set_socket_options(socket_t s)
{
    platform_set_option(s, sock_option::rcvbuf, static_cast<int>(g_packet_length & 0xFFFFFFFF));
    platform_set_option(s, sock_option::sndbuf, static_cast<int>(g_write_length & 0xFFFFFFFF));
    platform_set_option(s, sock_option::nodelay, 1);
    if (g_listen)
        platform_set_option(s, sock_option::fastopen, g_connections);
    platform_set_option(s, sock_option::reuseaddr, 1);
}

void set_keepalive(socket_t s)
{
    platform_set_option(s, sock_option::keepalive, 1);
    platform_set_option(s, sock_option::keepidle, 75);
    platform_set_option(s, sock_option::keepintvl, 75);
    platform_set_option(s, sock_option::keepcnt, 4);
}

int G_SOCKET::run_server()
{
    if (stop_all)
        return 0; // a stop was requested during start-up
    accept_failed = 0;
    send_timeout_ms = cfg.send_timeout_ms;

    socket_t s = platform_socket_for(addr_listen, cfg.so_type, cfg.so_protocol);
    if (s == INVALID_SOCK) {
        print_error(platform_socket_error(), "socket(AF_INET, cso_type, cso_protocol)");
        return -1;
    }
    set_socket_options(s);
    const char *shown = cfg.addr_local[0] ? cfg.addr_local : "0.0.0.0";
    const bool v6 = addr_listen.family == 6;
    if (platform_bind_to(s, addr_listen) != 0) {
        const int code = platform_socket_error();
        print_w("!! cannot listen on %s%s%s:%u\n", v6 ? "[" : "", shown, v6 ? "]" : "",
                cfg.port_local);
        print_error(code, "bind(so, (sockaddr *) &addr_local, sizeof(addr_local))");
        platform_closesocket(s);
        return -1;
    }
    if (platform_listen(s, g_connections) != 0) {
        print_error(platform_socket_error(), "listen(so, cw_connections)");
        platform_closesocket(s);
        return -1;
    }
    const bool with_tls = tls_available != 0;
    print_w(":: bind(%s%s%s:%u)  RAW%s WS%s  max connections: %u\n:: waiting for client "
            "connection...\n\n",
            v6 ? "[" : "", shown, v6 ? "]" : "", cfg.port_local, with_tls ? " TLS" : "",
            with_tls ? " WSS" : "", g_connections);
    so_listen = s;

    for (uint32_t i = 0; i < g_connections; i++) {
        event_signal(tasks[i].start_r, tasks[i].start_r_valid);
    }
    for (uint32_t i = 0; i < g_connections; i++) {
        if (tasks[i].thread_r.valid)
            platform_thread_wait(tasks[i].thread_r.handle);
    }
    return accept_failed ? -1 : 0;
}

// Reads the opening request of a WebSocket candidate, answers it and switches the
// connection to framing. The request is read until its end has arrived (a request may
// come in several segments), the read buffer is full, or the detection time is up. A TLS
// client whose first block is not "GET " is not a WebSocket client: its block is data.
// Returns the count of bytes left at the start of pRAM for the relay loop (data that came
// with or instead of the request).
static uint64_t open_websocket(G_TASK &t, bool is_tls)
{
    G_WS &ws = t.ws;
    g_tls_t &tls = ws.tls;
    uint8_t *pRAM = t.pRAM;
    const uint64_t capacity = g_packet_length - 1;
    char c_header_server[WS_HEADER_SIZE];
    ws.partial = 0;
    ws.more_frames = 0;
    ws.fragmented = 0;
    memset(c_header_server, 0, sizeof c_header_server);

    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(DETECT_TIMEOUT_MS);
    uint64_t got = 0;
    uint64_t end = 0;
    for (;;) {
        int64_t n = tls.recv(pRAM + got, capacity - got);
        if (n <= 0)
            break;
        got += static_cast<uint64_t>(n);
        if (is_tls && !starts_like_get(pRAM, got))
            return got; // plain data over TLS: relay it as the first block
        end = request_end(pRAM, got);
        if (end != 0 || got >= capacity)
            break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0)
            break;
        tls.set_option(sock_option::rcvtimeo_ms, static_cast<int>(left.count()));
    }
    if (got == 0)
        return 0;
    if (end == 0)
        end = got;

    // The request is judged alone: a NUL after it, over the first byte of what follows.
    const uint8_t after = pRAM[end];
    pRAM[end] = 0;
    int64_t m = ws.handshake(pRAM, static_cast<int64_t>(end), c_header_server);
    pRAM[end] = after;
    const uint64_t rest = got - end;
    if (rest > 0)
        memmove(pRAM, pRAM + end, rest);

    if (m <= 0) {
        print_a("\n\tInvalid or unsupported WebSocket handshake from the client!\n");
        return rest;
    }
    if (tls.send(reinterpret_cast<const uint8_t *>(c_header_server), static_cast<uint64_t>(m)) <=
        0) {
        print_a("[%i] tls.send(c_header_server, c_header_server_size)\n", platform_socket_error());
        return rest;
    }
    ws.frame_type = 1;
    ws.utf8_pending = 3;
    ws.utf8_resync = 1;
    ws.enabled = 1;
    return rest;
}

// The accept loop of one slot. 0 when it ends because stop_all is set, -1 on an accept
// failure.
int G_TASK::work_server()
{
    g_tls_t &tls = ws.tls;
    const uint64_t L = g_packet_length;

    for (;;) {
        if (stop_all)
            return 0;

        sock_addr peer;
        uint32_t addr_listen_size = 28;
        socket_t s = platform_accept_from(so_listen, peer);
        if (s == INVALID_SOCK) {
            int code = platform_socket_error();
            if (code == SOCK_ERR_CONNRESET || code == SOCK_ERR_CONNABORTED)
                continue; // a pending connection was reset before it was accepted
            if (code == SOCK_ERR_CLOSED) {
                socket_t old = so_listen.exchange(INVALID_SOCK);
                if (old != INVALID_SOCK) {
                    platform_shutdown_both(old);
                    platform_closesocket(old);
                }
            }
            if (stop_all)
                return -1;
            stop_all = 1;
            accept_failed = 1;
            running = 0;
            socket_t listening = so_listen;
            if (listening != INVALID_SOCK) {
                print_w("!! server %02u  accept(so_listen:%i, (sockaddr *) &addr_listen:%08llx, "
                        "&addr_listen_size:%u)\n",
                        index, static_cast<int>(listening),
                        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&peer)),
                        addr_listen_size);
                print_error(static_cast<uint32_t>(code), nullptr);
            }
            return -1;
        }

        const int32_t n_active = active_count.fetch_add(1) + 1;
        g_metrics.connections.fetch_add(1, std::memory_order_relaxed);
        working = 1;
        // The connection line is printed whole once the kind is known, so lines of
        // clients that connect at the same time never run into each other.
        char peer_text[SOCK_ADDR_TEXT + 16];
        {
            char ip[SOCK_ADDR_TEXT];
            platform_address_text(peer, ip, sizeof ip);
            const bool v6 = peer.family == 6;
            sprint_s(peer_text, sizeof peer_text, "%s%s%s:%u", v6 ? "[" : "", ip, v6 ? "]" : "",
                     platform_ntohs(peer.port));
        }
        set_keepalive(s);
        platform_set_option(s, sock_option::rcvtimeo_ms, DETECT_TIMEOUT_MS);
        // A peer that stops reading makes the writer's send fail after this long, so one
        // stalled client cannot hold up the sources that relay to it.
        platform_set_option(s, sock_option::sndtimeo_ms, static_cast<int>(send_timeout_ms));
        tls.so_copy = s;
        tls.so = s;

        uint64_t pending = 0; // bytes at the start of pRAM that the relay loop sends first
        bool is_tls = false;
        bool serve = !stop_all; // request_stop() may have shut the connections down just before
        if (serve) {
            uint8_t peek6[6];
            int64_t peeked = tls.peek(peek6, sizeof peek6);
            if (peeked < 0)
                tls.so_error = platform_socket_error();
            if (peeked == 6 && peek6[0] == 22 && peek6[5] == 1) {
                is_tls = true;
                if (!tls_available) {
                    serve = false;
                    g_metrics.count_refusal(refusal::no_certificate);
                    if (!quiet)
                        print_w("!! SYN from %s  :: server_%02u.refused  so %i  TLS: no "
                                "certificate is loaded\n",
                                peer_text, index, static_cast<int>(s));
                } else {
                    serve = tls.tls_open() == 0 && tls.tls_accept() == 0;
                }
            }
        }
        if (serve && pRAM && L >= WS_MIN_PACKET) {
            bool try_ws = is_tls;
            if (!is_tls) {
                uint8_t peek4[4];
                try_ws = tls.peek(peek4, sizeof peek4) == 4 && memcmp(peek4, "GET ", 4) == 0;
            }
            if (try_ws)
                pending = open_websocket(*this, is_tls);
        }

        if (tls.so == INVALID_SOCK)
            serve = false; // closed under the detection by teardown
        if (serve) {
            if (!quiet)
                print_w(":: SYN from %s  :: server_%02u.working  active %02u/%02u  so %i  %s\n",
                        peer_text, index, static_cast<uint32_t>(n_active), g_connections,
                        static_cast<int>(s),
                        is_tls ? (ws.enabled ? "WSS" : "TLS") : (ws.enabled ? "WS" : "RAW"));
            tls.set_option(sock_option::rcvtimeo_ms, 0);
            // Under the claim: a source that saw the previous connection relaying may still
            // be inside a hand-over to this slot and read or set these.
            const bool claimed = event_wait(send_done, send_done_valid) == 0;
            send_result = 0;
            send_error = 0;
            size_send = 0;
            if (claimed)
                event_signal(send_done, send_done_valid);
            const client_kind kind = is_tls ? (ws.enabled ? client_kind::wss : client_kind::tls)
                                            : (ws.enabled ? client_kind::ws : client_kind::raw);
            g_metrics.client_joined(kind);
            relaying = 1;
            event_signal(start_w, start_w_valid);
            relay_from(*this, pending);
            g_metrics.client_left(kind);
        }

        tls.close();
        relaying = 0;
        // A source that claimed this slot's writer before relaying was cleared may still
        // have a payload in flight; let it finish on the closed transport before the next
        // connection takes the transport.
        if (event_wait(send_done, send_done_valid) == 0)
            event_signal(send_done, send_done_valid);
        working = 0;
        ws.enabled = 0;
        const int32_t n_left = active_count.fetch_sub(1) - 1;
        if (!quiet) {
            print_w(":: server_%02u.fin  active %02u/%02u  so %i\n", index,
                    static_cast<uint32_t>(n_left), g_connections, static_cast<int>(s));
        }
    }
}

void request_stop(const char *signal_name)
{
    if (line_open.exchange(0))
        print_w("\n");
    print_w(":: %s received: stopping\n", signal_name);
    stop_all = 1;
    socket_t old = so_listen.exchange(INVALID_SOCK);
    if (old != INVALID_SOCK) {
        platform_shutdown_both(old); // wakes every reader blocked in accept()
        platform_closesocket(old);
    }
    if (!g_tasks)
        return;
    // Shut each connection down rather than close it: that wakes a reader blocked in recv()
    // and a writer blocked in send(), while the socket number stays the slot's until its
    // own reader closes it, so no other connection can be handed the same number meanwhile.
    for (uint32_t i = 0; i < g_connections; i++) {
        socket_t so = g_tasks[i].ws.tls.so;
        if (so != INVALID_SOCK)
            platform_shutdown_both(so);
    }
}
