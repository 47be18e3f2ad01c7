// relay/server.cpp - listen mode: the listening socket, the accept loop of every slot with
// its protocol detection, and the stop on a signal.
#include "relay/socket.h"

#include "console/console.h"
#include "http/answer.h"
#include "http/metrics.h"
#include "http/request.h"
#include "platform/event.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "relay/relay.h"
#include "relay/task.h"
#include "tls/tls.h"

#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

namespace
{

constexpr int DETECT_TIMEOUT_MS = 1000;  // the first bytes must settle the kind within this
constexpr int REQUEST_TIMEOUT_MS = 1000; // an HTTP request must be complete within this
constexpr int FIRST_BLOCK_MS = 500;      // a TLS client's first block after its handshake
constexpr int ACCEPT_BACKOFF_MS = 100;   // wait after an accept() failure that may clear
constexpr int ACCEPT_QUIET_MS = 1000;    // no failure for this long ends a burst of them
constexpr uint64_t METRICS_TEXT = 8192;  // bytes of the metrics answer

bool same_address(const sock_addr &a, const sock_addr &b)
{
    return a.family == b.family && memcmp(a.bytes, b.bytes, a.family == 6 ? 16 : 4) == 0;
}

enum class first_bytes { undecided, tls, http, raw };

// The kind the first n bytes of a connection show. A beginning of a TLS record header
// (handshake record, version 3.x, ClientHello) or of an HTTP method and its space settles
// nothing yet: the rest may be on its way.
first_bytes classify(const uint8_t *b, uint64_t n)
{
    if (n == 0)
        return first_bytes::undecided;
    const bool tls_possible =
        b[0] == 22 && (n < 2 || b[1] == 3) && (n < 3 || b[2] <= 4) && (n < 6 || b[5] == 1);
    if (tls_possible && n >= 6)
        return first_bytes::tls;
    const int method = http_method_prefix(b, n);
    if (method == 1)
        return first_bytes::http;
    if (tls_possible || method == 0)
        return first_bytes::undecided;
    return first_bytes::raw;
}

using clock_type = std::chrono::steady_clock;

int ms_left(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return static_cast<int>(left.count());
}

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               clock_type::now().time_since_epoch())
        .count();
}

// Reads the rest of an HTTP request into buf[got, capacity): until the headers end (and a
// draft-76 request's 8-byte body), the buffer is full, the peer stops, or the deadline.
// Returns the bytes now in buf; *end the request's length, 0 when it never completed.
uint64_t read_request(g_tls_t &tls, uint8_t *buf, uint64_t got, uint64_t capacity, uint64_t &end)
{
    const clock_type::time_point deadline =
        clock_type::now() + std::chrono::milliseconds(REQUEST_TIMEOUT_MS);
    end = 0;
    for (;;) {
        const uint64_t headers = http_headers_end(buf, got);
        if (headers != 0) {
            http_request r;
            bool key1 = false;
            bool version = false;
            if (http_parse(buf, headers, r, nullptr) == 0) {
                http_header_value(r, "Sec-WebSocket-Key1", &key1);
                http_header_value(r, "Sec-WebSocket-Version", &version);
            }
            const uint64_t want = key1 && !version ? headers + WS_DRAFT76_BODY : headers;
            if (got >= want) {
                end = want;
                return got;
            }
        }
        const int left = ms_left(deadline);
        if (got >= capacity || left <= 0)
            return got;
        tls.set_option(sock_option::rcvtimeo_ms, left);
        const int64_t n = tls.recv(buf + got, capacity - got);
        if (n <= 0)
            return got;
        got += static_cast<uint64_t>(n);
    }
}

// Sends the reply and closes after a short drain of what the client still sends, so its
// unread request does not turn the close into a reset that could destroy the reply.
void send_reply(g_tls_t &tls, const char *head, uint64_t head_length, const uint8_t *body,
                uint64_t body_length, uint8_t *scratch, uint64_t scratch_size)
{
    if (head_length == 0 || tls.send(reinterpret_cast<const uint8_t *>(head), head_length) <= 0)
        return;
    if (body && body_length > 0 && tls.send(body, body_length) <= 0)
        return;
    tls.set_option(sock_option::rcvtimeo_ms, 100);
    for (int i = 0; i < 8 && tls.recv(scratch, scratch_size) > 0; ++i) {
    }
}

} // namespace

void G_SOCKET::set_socket_options(socket_t s) const
{
    const uint64_t packet_length = cfg.packet_length_r;
    const uint64_t write_length = 2 * packet_length;
    platform_set_option(s, sock_option::rcvbuf, static_cast<int>(packet_length & 0xFFFFFFFF));
    platform_set_option(s, sock_option::sndbuf, static_cast<int>(write_length & 0xFFFFFFFF));
    platform_set_option(s, sock_option::nodelay, 1);
    if (cfg.listen)
        platform_set_option(s, sock_option::fastopen, cfg.connections);
    platform_set_option(s, sock_option::reuseaddr, 1);
}

bool G_SOCKET::claim_peer(uint32_t index, const sock_addr &peer)
{
    std::lock_guard<std::mutex> hold(peers_lock);
    uint32_t held = 0;
    for (uint32_t i = 0; i < CONFIG_MAX_CONNECTIONS; ++i) {
        if (slot_peer_used[i] && same_address(slot_peer[i], peer))
            ++held;
    }
    if (cfg.max_per_ip != 0 && held >= cfg.max_per_ip)
        return false;
    slot_peer[index] = peer;
    slot_peer_used[index] = true;
    return true;
}

void G_SOCKET::release_peer(uint32_t index)
{
    std::lock_guard<std::mutex> hold(peers_lock);
    slot_peer_used[index] = false;
}

void G_SOCKET::close_listen()
{
    // Swapped out first, so that of several callers only one closes it.
    socket_t s = so_listen.exchange(INVALID_SOCK);
    if (s == INVALID_SOCK)
        return;
    platform_shutdown_both(s);
    platform_closesocket(s);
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
    accept_troubled = 0;
    accept_failed_at_ms = 0;
    for (uint32_t i = 0; i < cfg.allow_origins; ++i)
        origin_list[i] = cfg.allow_origin[i];
    for (bool &used : slot_peer_used)
        used = false;

    socket_t s = platform_socket_for(addr_listen, cfg.so_type, cfg.so_protocol);
    if (s == INVALID_SOCK) {
        print_error(platform_socket_error(), SOCK_CALL_SOCKET);
        return -1;
    }
    set_socket_options(s);
    const char *shown = cfg.addr_local[0] ? cfg.addr_local : "0.0.0.0";
    const bool v6 = addr_listen.family == 6;
    if (platform_bind_to(s, addr_listen) != 0) {
        const int code = platform_socket_error();
        print_w("!! cannot listen on %s%s%s:%u\n", v6 ? "[" : "", shown, v6 ? "]" : "",
                cfg.port_local);
        print_error(code, SOCK_CALL_BIND);
        platform_closesocket(s);
        return -1;
    }
    if (platform_listen(s, cfg.connections) != 0) {
        print_error(platform_socket_error(), SOCK_CALL_LISTEN);
        platform_closesocket(s);
        return -1;
    }
    const bool with_tls = tls_available != 0;
    print_w(":: bind(%s%s%s:%u)  RAW%s WS%s  max connections: %u\n:: waiting for client "
            "connection...\n\n",
            v6 ? "[" : "", shown, v6 ? "]" : "", cfg.port_local, with_tls ? " TLS" : "",
            with_tls ? " WSS" : "", cfg.connections);
    so_listen = s;

    for (uint32_t i = 0; i < cfg.connections; i++) {
        tasks[i].start_r.signal();
    }
    for (uint32_t i = 0; i < cfg.connections; i++) {
        if (tasks[i].thread_r.valid)
            platform_thread_wait(tasks[i].thread_r.handle);
    }
    return accept_failed ? -1 : 0;
}

// Prints the refusal of a connection on one line: who, the slot, the kind and why.
static void refusal_line(const G_TASK &t, const char *who, socket_t s, const char *kind,
                         const char *why)
{
    if (!t.quiet)
        print_w("!! SYN from %s  :: server_%02u.refused  so %i  %s: %s\n", who, t.index,
                static_cast<int>(s), kind, why);
}

// Serves the HTTP request whose first got bytes are in the read buffer, plain or over TLS.
// A WebSocket request that is accepted is answered with its 101 and the connection goes on
// to relaying (true, with pending the bytes that came after the request). Every other
// request gets its answer or its refusal and the connection ends (false): nothing of it is
// ever relayed.
static bool serve_http(G_TASK &t, bool is_tls, uint64_t got, const char *who, socket_t s,
                       uint64_t &pending)
{
    const G_SOCKET &engine = *t.engine;
    G_WS &ws = t.ws;
    g_tls_t &tls = t.tls;
    uint8_t *buf = t.pRAM;
    const uint64_t capacity = engine.read_capacity();
    uint64_t end = 0;
    got = read_request(tls, buf, got, capacity, end);

    http_request r;
    const char *why = "the request did not end in time";
    if (end == 0 && got >= capacity)
        why = "the request is longer than the packet length";
    if (end == 0 || http_parse(buf, end, r, &why) != 0) {
        http_reply reply;
        http_plain_reply(400, "bad request\n", reply);
        char text[160];
        sprint_s(text, sizeof text, "400 %s", why);
        refusal_line(t, who, s, is_tls ? "HTTPS" : "HTTP", text);
        g_metrics.count_refusal(refusal::bad_request);
        g_metrics.count_response(400);
        send_reply(tls, reply.head, reply.head_length, reply.body, reply.body_length, buf,
                   capacity);
        return false;
    }

    bool upgrade = false;
    bool key = false;
    bool key1 = false;
    http_header_value(r, "Upgrade", &upgrade);
    http_header_value(r, "Sec-WebSocket-Key", &key);
    http_header_value(r, "Sec-WebSocket-Key1", &key1);
    if (upgrade || key || key1) {
        const char *kind = is_tls ? "WSS" : "WS";
        char response[WS_HEADER_SIZE];
        if (engine.cfg.tls_only && !is_tls) {
            http_reply reply;
            http_plain_reply(403, "plain WebSocket is refused here: use wss://\n", reply);
            refusal_line(t, who, s, kind, "403 plain clients are refused (--tls-only)");
            g_metrics.count_refusal(refusal::tls_only);
            g_metrics.count_response(403);
            send_reply(tls, reply.head, reply.head_length, reply.body, reply.body_length, buf,
                       capacity);
            return false;
        }
        ws_policy policy;
        policy.origins = engine.origin_list;
        policy.origin_count = engine.cfg.allow_origins;
        policy.is_tls = is_tls;
        ws_answer answer;
        const int64_t m = ws.handshake(buf, static_cast<int64_t>(end), response, policy, answer);
        if (answer.status != 101) {
            char text[320];
            sprint_s(text, sizeof text, "%u %s", static_cast<unsigned>(answer.status),
                     answer.reason);
            refusal_line(t, who, s, kind, text);
            g_metrics.count_refusal(answer.origin_refused ? refusal::origin : refusal::bad_request);
            g_metrics.count_response(answer.status);
            if (m > 0)
                send_reply(tls, response, static_cast<uint64_t>(m), nullptr, 0, buf, capacity);
            return false;
        }
        if (tls.send(reinterpret_cast<const uint8_t *>(response), static_cast<uint64_t>(m)) <= 0)
            return false;
        pending = got - end;
        if (pending > 0)
            memmove(buf, buf + end, pending);
        ws.reset_framing();
        ws.enabled = 1;
        return true;
    }

    char metrics[METRICS_TEXT];
    http_reply reply;
    if (http_answer(r, platform_peer_address(s), engine.cfg, reply, metrics, sizeof metrics) != 0)
        http_plain_reply(503, "the metrics text does not fit\n", reply);
    if (!t.quiet) {
        const int target_length = static_cast<int>(r.target.size() > 100 ? 100 : r.target.size());
        print_w(":: SYN from %s  :: server_%02u.http  so %i  %s %.*s %.*s %u\n", who, t.index,
                static_cast<int>(s), is_tls ? "HTTPS" : "HTTP", static_cast<int>(r.method.size()),
                r.method.data(), target_length, r.target.data(),
                static_cast<unsigned>(reply.status));
    }
    g_metrics.count_response(reply.status);
    send_reply(tls, reply.head, reply.head_length, reply.body, reply.body_length, buf, capacity);
    return false;
}

// Peeks at the first bytes until they settle the kind or the detection time is up; a
// client that sends nothing, or only a beginning that could still be either, is raw then.
static first_bytes detect(g_tls_t &tls)
{
    const clock_type::time_point deadline =
        clock_type::now() + std::chrono::milliseconds(DETECT_TIMEOUT_MS);
    uint8_t head[8];
    int64_t last = 0;
    for (;;) {
        const int left = ms_left(deadline);
        if (left <= 0)
            return first_bytes::raw;
        tls.set_option(sock_option::rcvtimeo_ms, left);
        const int64_t n = tls.peek(head, sizeof head);
        if (n <= 0)
            return first_bytes::raw; // silent until the time-out, or gone: the relay loop sees
        const first_bytes k = classify(head, static_cast<uint64_t>(n));
        if (k != first_bytes::undecided)
            return k;
        // A peek returns at once while bytes wait; pause until more have come.
        if (n == last)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        last = n;
    }
}

// The first block of a TLS client after its handshake: an HTTP request (served by
// serve_http()) or the client's first data. True when the connection relays; pending the
// bytes at the start of the read buffer for the relay loop.
static bool open_tls_session(G_TASK &t, const char *who, socket_t s, uint64_t &pending)
{
    g_tls_t &tls = t.tls;
    const uint64_t capacity = t.engine->read_capacity();
    const clock_type::time_point deadline =
        clock_type::now() + std::chrono::milliseconds(FIRST_BLOCK_MS);
    uint64_t got = 0;
    for (;;) {
        const int left = ms_left(deadline);
        if (left <= 0)
            break;
        tls.set_option(sock_option::rcvtimeo_ms, left);
        const int64_t n = tls.recv(t.pRAM + got, capacity - got);
        if (n <= 0)
            break;
        got += static_cast<uint64_t>(n);
        const int method = http_method_prefix(t.pRAM, got);
        if (method == 1)
            return serve_http(t, true, got, who, s, pending);
        if (method < 0 || got >= capacity)
            break;
    }
    pending = got;
    return true;
}

namespace
{

enum class accept_outcome {
    connection, // s holds a new connection
    retry,      // nothing this time; call again
    failed,     // accept() failed for good (reported) or a stop came first
};

// One accept() on the listening socket. Transient failures (a connection reset before it
// was taken, no descriptors or memory for now) wait and retry; one that cannot clear
// stops the engine with one report.
accept_outcome accept_next(G_TASK &t, sock_addr &peer, socket_t &s)
{
    G_SOCKET &e = *t.engine;
    const uint32_t addr_listen_size = 28;
    s = platform_accept_from(e.so_listen, peer);
    if (s != INVALID_SOCK) {
        if (e.accept_troubled && now_ms() - e.accept_failed_at_ms >= ACCEPT_QUIET_MS &&
            e.accept_troubled.exchange(0) != 0)
            print_w(":: server %02u  accept() works again\n", t.index);
        return accept_outcome::connection;
    }
    int code = platform_socket_error();
    if (code == SOCK_ERR_CONNRESET || code == SOCK_ERR_CONNABORTED)
        return accept_outcome::retry; // a pending connection was reset before it was accepted
    if (!e.stop_all && code != SOCK_ERR_CLOSED && platform_accept_may_clear(code)) {
        // Out of descriptors or memory: what the connections in hand free will let the
        // next call through. One report per burst, not one per slot and call.
        e.accept_failed_at_ms = now_ms();
        if (e.accept_troubled.exchange(1) == 0) {
            print_w("!! server %02u  accept() failed; retrying every %u ms\n", t.index,
                    static_cast<unsigned>(ACCEPT_BACKOFF_MS));
            print_error(static_cast<uint32_t>(code), nullptr);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ACCEPT_BACKOFF_MS));
        return accept_outcome::retry;
    }
    if (code == SOCK_ERR_CLOSED)
        e.close_listen();
    if (e.stop_all)
        return accept_outcome::failed;
    e.stop_all = 1;
    e.accept_failed = 1;
    t.stop();
    socket_t listening = e.so_listen;
    if (listening != INVALID_SOCK) {
        print_w("!! server %02u  accept(e.so_listen:%i, (sockaddr *) &addr_listen:%08llx, "
                "&addr_listen_size:%u)\n",
                t.index, static_cast<int>(listening),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&peer)),
                addr_listen_size);
        print_error(static_cast<uint32_t>(code), nullptr);
    }
    return accept_outcome::failed;
}

// Tells the connection's kind from its first bytes and lets it in, or refuses it with
// one line. True when it is to be relayed (pending: bytes already at the start of pRAM).
bool admit(G_TASK &t, const char *peer_text, socket_t s, bool &is_tls, uint64_t &pending)
{
    G_SOCKET &e = *t.engine;
    switch (detect(t.tls)) {
    case first_bytes::tls:
        is_tls = true;
        if (!tls_available) {
            refusal_line(t, peer_text, s, "TLS", "no certificate is loaded");
            g_metrics.count_refusal(refusal::no_certificate);
            return false;
        }
        if (t.tls.tls_open() == 0 && t.tls.tls_accept() == 0)
            return open_tls_session(t, peer_text, s, pending);
        {
            char why[200];
            tls_handshake_failure(t.tls, why, sizeof why);
            refusal_line(t, peer_text, s, "TLS", why);
            g_metrics.count_refusal(strstr(why, "certificate") ? refusal::client_certificate
                                                               : refusal::tls_handshake);
        }
        return false;
    case first_bytes::http:
        return serve_http(t, false, 0, peer_text, s, pending);
    default:
        if (e.cfg.tls_only) {
            refusal_line(t, peer_text, s, "RAW", "plain clients are refused (--tls-only)");
            g_metrics.count_refusal(refusal::tls_only);
            return false;
        }
        return true;
    }
}

// Relays an admitted connection until it ends.
void serve(G_TASK &t, const char *peer_text, socket_t s, bool is_tls, int32_t n_active,
           uint64_t pending)
{
    G_SOCKET &e = *t.engine;
    const bool ws = t.ws.enabled != 0;
    if (!t.quiet)
        print_w(":: SYN from %s  :: server_%02u.working  active %02u/%02u  so %i  %s\n", peer_text,
                t.index, static_cast<uint32_t>(n_active), e.cfg.connections, static_cast<int>(s),
                is_tls ? (ws ? "WSS" : "TLS") : (ws ? "WS" : "RAW"));
    t.tls.set_option(sock_option::rcvtimeo_ms, 0);
    const client_kind kind = is_tls ? (ws ? client_kind::wss : client_kind::tls)
                                    : (ws ? client_kind::ws : client_kind::raw);
    g_metrics.client_joined(kind);
    t.open_queue();
    t.relay_begin();
    t.start_w.signal();
    relay_from(t, pending); // ends with the queue closed and no source inside
    g_metrics.client_left(kind);
}

} // namespace

// The accept loop of one slot. 0 when it ends because stop_all is set, -1 on an accept
// failure that cannot clear.
int G_TASK::work_server()
{
    G_SOCKET &e = *engine;
    for (;;) {
        if (e.stop_all)
            return 0;
        sock_addr peer;
        socket_t s = INVALID_SOCK;
        const accept_outcome accepted = accept_next(*this, peer, s);
        if (accepted == accept_outcome::retry)
            continue;
        if (accepted == accept_outcome::failed)
            return -1;

        const int32_t n_active = e.active_count.fetch_add(1) + 1;
        g_metrics.connections.fetch_add(1, std::memory_order_relaxed);
        connect_begin(); // refused once teardown has begun: the check below then ends it
        // Every line about the connection is printed whole once its fate is known, so lines
        // of clients that connect at the same time never run into each other.
        char peer_text[SOCK_ADDR_TEXT + 16];
        {
            char ip[SOCK_ADDR_TEXT];
            platform_address_text(peer, ip, sizeof ip);
            const bool v6 = peer.family == 6;
            sprint_s(peer_text, sizeof peer_text, "%s%s%s:%u", v6 ? "[" : "", ip, v6 ? "]" : "",
                     platform_ntohs(peer.port));
        }
        set_keepalive(s);
        // A peer that stops reading makes the writer's send fail after this long, so one
        // stalled client cannot hold up the sources that relay to it.
        platform_set_option(s, sock_option::sndtimeo_ms, static_cast<int>(e.cfg.send_timeout_ms));
        tls.so_copy = s;
        tls.so = s;

        uint64_t pending = 0; // bytes at the start of pRAM that the relay loop sends first
        bool is_tls = false;
        bool admitted = false;
        const bool peer_claimed = e.claim_peer(index, peer);
        if (!peer_claimed) {
            char text[96];
            sprint_s(text, sizeof text, "%u connections from this address already (--max-per-ip)",
                     static_cast<unsigned>(e.cfg.max_per_ip));
            refusal_line(*this, peer_text, s, "ANY", text);
            g_metrics.count_refusal(refusal::per_ip_limit);
        } else if (!e.stop_all && pRAM) {
            // a stop may have shut the connections down just before
            admitted = admit(*this, peer_text, s, is_tls, pending);
        }
        // Teardown may have ended the slot (and closed the transport) under the detection.
        if (admitted && has_connection())
            serve(*this, peer_text, s, is_tls, n_active, pending);

        tls.close();
        if (peer_claimed)
            e.release_peer(index);
        connect_end();
        ws.enabled = 0;
        const int32_t n_left = e.active_count.fetch_sub(1) - 1;
        if (!quiet) {
            print_w(":: server_%02u.fin  active %02u/%02u  so %i\n", index,
                    static_cast<uint32_t>(n_left), e.cfg.connections, static_cast<int>(s));
        }
    }
}

void G_SOCKET::stop(const char *signal_name)
{
    print_w(":: %s received: stopping\n", signal_name);
    stop_all = 1;
    close_listen(); // wakes every reader blocked in accept()
    // Each client first gets its goodbye (close frame, close_notify, FIN) after what is
    // queued for it.
    relay_goodbye_all(*this);
    // Shut each connection down rather than close it: that wakes a reader blocked in recv()
    // and a writer blocked in send(), while the socket number stays the slot's until its
    // own reader closes it, so no other connection can be handed the same number meanwhile.
    for (uint32_t i = 0; i < cfg.connections; i++)
        tasks[i].tls.shutdown_both();
}

void request_stop(const char *signal_name)
{
    G_SOCKET *e = engine_running();
    if (e)
        e->stop(signal_name);
}
