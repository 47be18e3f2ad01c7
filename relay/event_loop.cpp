// relay/event_loop.cpp - one event loop: accepting, telling a connection's kind from its
// first bytes, handshakes, HTTP answers, reading messages into the room's log and sending
// each receiver what the log holds for it.
//
// A connection belongs to the loop that accepted it; nothing else touches its socket, so
// one writer per socket is the structure, not a rule. Other loops reach it only through
// the room: the log grows (the loop is woken and sends), or the room drops the receiver
// (its overrun flag is set and the loop is woken to end it).
#include "relay/event_loop.h"

#include "console/console.h"
#include "http/answer.h"
#include "http/metrics.h"
#include "http/request.h"
#include "platform/process.h"
#include "relay/engine.h"
#include "relay/relay.h"
#include "tls/tls.h"

#include <algorithm>
#include <cstring>

namespace
{

constexpr int WAIT_MS = 50; // the poller's longest sleep: timers run this often
// A client that has said nothing this long after connecting (or after its TLS handshake)
// starts receiving as raw. Clients that speak first (HTTP, WebSocket, TLS) do so at once,
// so relayed bytes never land in front of their answer; their first bytes decide their
// kind whenever they come.
constexpr int64_t SILENT_JOIN_MS = 500;
constexpr int64_t CARRY_MS = 5;            // a cut character's first bytes wait this long alone
constexpr int64_t GOODBYE_MS = 400;        // the stop's goodbyes get this long
constexpr int64_t LINGER_MS = 1000;        // after an answer or a close, for the client's end
constexpr int64_t OVER_CAPACITY_MS = 2000; // a client accepted while full may send a request
constexpr int64_t ACCEPT_BACKOFF_MS = 100; // after an accept() that failed for want of resources
constexpr int64_t ACCEPT_QUIET_MS = 1000;  // no failure this long ends a burst of them
constexpr uint64_t BATCH_BYTES = uint64_t{256} * 1024; // one gathered send at most
constexpr uint64_t TLS_STAGING = uint64_t{16} * 1024;  // plaintext per TLS write: one record
constexpr uint64_t TLS_ROUND = 3 * TLS_STAGING;        // plaintext one TLS round encrypts
static_assert(TLS_OUT_BUFFER >= TLS_ROUND + 3 * TLS_RECORD_OVERHEAD,
              "a TLS round's records fit the session's output");
constexpr uint64_t GATHER_BYTES = uint64_t{64} * 1024; // small pieces copied per gathered send
constexpr uint64_t SMALL_PIECE = 512;                  // pieces up to this size are copied
constexpr uint32_t ROUND_RECORDS = 1024;               // records one gathered send covers
// A relaying client's bytes are read this much at a time into the loop's wide buffer, so a
// busy source costs one read per 64 KiB whatever the read size (-L), which stays what each
// client holds between reads.
constexpr uint64_t WIDE_READ = uint64_t{64} * 1024;
constexpr uint64_t CONTROL_LIMIT = uint64_t{64} * 1024; // pongs owed to a client that does not read
constexpr uint64_t METRICS_TEXT = 16384;
constexpr int EVENTS = 256;

// Tags for the two sockets that are not clients.
char waker_tag;
char listener_tag;

std::atomic<uint8_t> accept_troubled{0};
std::atomic<int64_t> accept_failed_at_ms{0};

enum class first_bytes { undecided, tls, http, raw };

// The kind the first n bytes show. A beginning of a TLS record header (handshake, version
// 3.x, ClientHello) or of an HTTP method settles nothing yet: the rest may be on its way.
first_bytes classify(const uint8_t *b, uint64_t n, bool tls_possible_here)
{
    if (n == 0)
        return first_bytes::undecided;
    const bool tls_possible = tls_possible_here && b[0] == 22 && (n < 2 || b[1] == 3) &&
                              (n < 3 || b[2] <= 4) && (n < 6 || b[5] == 1);
    if (tls_possible && n >= 6)
        return first_bytes::tls;
    const int method = http_method_prefix(b, n);
    if (method == 1)
        return first_bytes::http;
    if (tls_possible || method == 0)
        return first_bytes::undecided;
    return first_bytes::raw;
}

const char *kind_label(const client_connection &c)
{
    const bool ws = c.framing != client_framing::raw;
    return c.tls ? (ws ? "WSS" : "TLS") : (ws ? "WS" : "RAW");
}

client_kind metrics_kind(const client_connection &c)
{
    const bool ws = c.framing != client_framing::raw;
    return c.tls ? (ws ? client_kind::wss : client_kind::tls)
                 : (ws ? client_kind::ws : client_kind::raw);
}

void peer_text(const sock_addr &peer, char *out, uint64_t size)
{
    char ip[SOCK_ADDR_TEXT];
    platform_address_text(peer, ip, sizeof ip);
    const bool v6 = peer.family == 6;
    format_text(out, size, "%s%s%s:%u", v6 ? "[" : "", ip, v6 ? "]" : "",
                platform_ntohs(peer.port));
}

// The frame pieces one record becomes for a receiver: header, payload, trailer.
struct framed_record {
    uint8_t head[WS_FRAME_ROOM];
    uint64_t head_size = 0;
    const uint8_t *body = nullptr;
    uint64_t body_size = 0;
    const uint8_t *tail = nullptr;
    uint64_t tail_size = 0;
    uint64_t size() const
    {
        return head_size + body_size + tail_size;
    }
};

const uint8_t DRAFT76_END[1] = {0xFF};
const uint8_t DRAFT76_CLOSE[2] = {0xFF, 0x00};

// False when the record is not for this receiver: its own message, nothing for a raw
// receiver in an empty message, and no binary for draft-76.
bool frame_record(const room_log &room, const room_record *r, const client_connection &c,
                  framed_record &f)
{
    if (r->source == c.member.source)
        return false;
    f.body = room.payload(r);
    f.body_size = r->size;
    switch (c.framing) {
    case client_framing::raw:
        return r->size > 0;
    case client_framing::ws13:
        f.head_size = ws_frame_header(f.head, r->opcode, r->size);
        return true;
    case client_framing::ws76:
        if (r->opcode != 1)
            return false;
        f.head[0] = 0x00;
        f.head_size = 1;
        f.tail = DRAFT76_END;
        f.tail_size = 1;
        return true;
    }
    return false;
}

} // namespace

event_loop::event_loop(relay_engine &owner, uint32_t number) : engine(owner), id(number)
{
}

event_loop::~event_loop()
{
    join();
    end_all();
}

void event_loop::end_all()
{
    for (client_connection *c : clients) {
        if (!c->closed)
            end(*c);
    }
    reap();
}

int event_loop::open()
{
    if (poll.open() != 0 || waker.open() != 0) {
        print_error(platform_socket_error(),
                    "!! an event loop's poller or wake-up could not be made");
        return -1;
    }
    if (poll.add(waker.handle(), POLL_IN, &waker_tag) != 0 ||
        poll.add(engine.listener, POLL_IN, &listener_tag) != 0) {
        print_error(platform_socket_error(), "!! an event loop could not watch its sockets");
        return -1;
    }
    listening = true;
    staging.resize(TLS_STAGING);
    gather.resize(GATHER_BYTES);
    // At least the read size, so that whatever a client's own buffer holds fits with room
    // to read more; the decoder writes a NUL after a payload.
    wide.resize(std::max(WIDE_READ, engine.read_size) + 16);
    return 0;
}

int event_loop::start()
{
    thread = std::thread([this] { run(); });
    thread_started = true;
    return 0;
}

void event_loop::join()
{
    if (thread_started && thread.joinable())
        thread.join();
    thread_started = false;
}

void event_loop::wake()
{
    if (woken.exchange(1, std::memory_order_acq_rel) == 0)
        waker.wake();
}

void event_loop::run()
{
    poll_event events[EVENTS];
    for (;;) {
        if (engine.stopping && !stopping)
            begin_stop();
        if (stopping && (clients.empty() || platform_now_ms() >= stop_deadline_ms))
            break;
        const int n = poll.wait(events, EVENTS, busy ? 0 : WAIT_MS);
        bool serve = busy;
        busy = false;
        for (int i = 0; i < n; ++i) {
            void *tag = events[i].data;
            if (tag == &waker_tag) {
                // Drained before the flag is cleared: a wake that comes in between finds
                // the flag still set, and its change is seen by the serve_all() below.
                waker.drain();
                woken.store(0, std::memory_order_release);
                serve = true;
            } else if (tag == &listener_tag) {
                accept_all();
            } else {
                handle(*static_cast<client_connection *>(tag), events[i].events);
            }
        }
        const int64_t now = platform_now_ms();
        if (now >= next_timers_ms) {
            next_timers_ms = now + WAIT_MS;
            timers(now);
        }
        // Whatever this round wrote to the log (reads, timers) wakes the other loops once.
        if (serve || log_grew) {
            if (log_grew)
                engine.room.wake_readers(this);
            log_grew = false;
            serve_all();
            if (log_grew)
                busy = true; // a paced source went on: its messages are announced next round
        }
        reap();
    }
    end_all();
}

// -- accepting ---------------------------------------------------------------------------

void event_loop::accept_all()
{
    // A few at a time: the other loops, woken by the same listener, take their share.
    for (int i = 0; i < 8 && !stopping; ++i) {
        sock_addr peer;
        socket_t s = platform_accept_from(engine.listener, peer);
        if (s == INVALID_SOCK) {
            const int code = platform_socket_error();
            if (platform_would_block(code) || code == SOCK_ERR_CONNRESET ||
                code == SOCK_ERR_CONNABORTED)
                return;
            if (platform_accept_may_clear(code)) {
                // Out of descriptors or memory: what the connections in hand free lets the
                // next call through. The listener leaves this loop's poller for a moment
                // instead of reporting ready again at once; one report per burst.
                accept_failed_at_ms = platform_now_ms();
                if (accept_troubled.exchange(1) == 0) {
                    print_text("!! accept() failed; retrying every %u ms\n",
                               static_cast<unsigned>(ACCEPT_BACKOFF_MS));
                    print_error(static_cast<uint32_t>(code), nullptr);
                }
                poll.remove(engine.listener);
                listening = false;
                listen_resume_ms = platform_now_ms() + ACCEPT_BACKOFF_MS;
                return;
            }
            char call[96];
            format_text(call, sizeof call, "!! accept(fd %lld) on the listening socket",
                        static_cast<long long>(engine.listener));
            print_error(static_cast<uint32_t>(code), call);
            engine.failed = 1;
            engine.stop("an accept() failure");
            return;
        }
        if (accept_troubled && platform_now_ms() - accept_failed_at_ms >= ACCEPT_QUIET_MS &&
            accept_troubled.exchange(0) != 0)
            print_text(":: accept() works again\n");

        auto *c = new client_connection;
        c->fd = s;
        c->peer = peer;
        peer_text(peer, c->peer_text, sizeof c->peer_text);
        c->accepted_ms = platform_now_ms();
        c->member.loop = this;
        c->member.source = engine.next_source.fetch_add(1);
        if (c->member.source <= BRIDGE_SOURCE)
            c->member.source = engine.next_source.fetch_add(2);
        if (!SOCK_ACCEPT_INHERITS_OPTIONS)
            engine.set_connection_options(s);
        g_metrics.connections.fetch_add(1, std::memory_order_relaxed);
        clients.push_back(c);
        c->home = new uint8_t[engine.read_size + 16];
        c->rbuf = c->home;
        if (poll.add(s, POLL_IN, c) != 0) {
            end(*c);
            continue;
        }
        c->interest = POLL_IN;
        c->slot = engine.take_slot();
        if (c->slot == UINT32_MAX) {
            // Full: only an HTTP request is answered (the page, /healthz, /metrics; a
            // WebSocket upgrade gets 503); anything else is closed.
            c->over_capacity = true;
            c->deadline_ms = c->accepted_ms + OVER_CAPACITY_MS;
            continue;
        }
        if (!engine.claim_address(peer)) {
            char text[96];
            format_text(text, sizeof text,
                        "%u connections from this address already (--max-per-ip)",
                        static_cast<unsigned>(engine.cfg.max_per_ip));
            g_metrics.count_refusal(refusal::per_ip_limit);
            refuse(*c, "ANY", text);
            continue;
        }
        c->address_claimed = true;
    }
}

// -- the round ---------------------------------------------------------------------------

void event_loop::handle(client_connection &c, uint32_t events)
{
    if (c.closed)
        return;
    if (events & POLL_OUT) {
        c.want_out = false;
        flush(c);
        if (c.closed)
            return;
        set_interest(c);
    }
    if (events & (POLL_IN | POLL_ERR))
        on_readable(c);
}

void event_loop::serve_all()
{
    for (size_t i = 0; i < clients.size(); ++i) {
        client_connection &c = *clients[i];
        if (c.closed)
            continue;
        check_overrun(c);
        if (c.closed)
            continue;
        if (c.pending)
            retry_pending(c);
        if (c.closed || c.want_out)
            continue;
        if (c.member.member || c.control_sent < c.control.size())
            flush(c);
    }
}

void event_loop::timers(int64_t now)
{
    if (id == 0)
        engine.flush_lines();
    if (!listening && !stopping && now >= listen_resume_ms) {
        if (poll.add(engine.listener, POLL_IN, &listener_tag) == 0)
            listening = true;
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        client_connection &c = *clients[i];
        if (c.closed)
            continue;
        check_overrun(c);
        if (c.closed)
            continue;
        if (c.pending)
            retry_pending(c);
        // Until its first bytes say otherwise a silent client receives as raw; under
        // --tls-only nothing is relayed in the clear.
        if (c.phase == client_phase::detecting && !c.member.member && !c.over_capacity &&
            (c.tls || !engine.cfg.tls_only) && c.rlen == 0 &&
            now - c.accepted_ms >= SILENT_JOIN_MS) {
            join_room(c);
            announce(c);
        }
        if (c.carry > 0 && c.carry_deadline_ms != 0 && now >= c.carry_deadline_ms && !c.pending) {
            c.carry_deadline_ms = 0;
            relay_raw(c, true);
        }
        if (c.deadline_ms == 0 || now < c.deadline_ms || c.closed)
            continue;
        c.deadline_ms = 0;
        switch (c.phase) {
        case client_phase::detecting:
            if (c.over_capacity) {
                engine.full_line(c.peer_text);
                end(c);
            } else if (c.rlen > 0) {
                become_raw(c); // a beginning that never went on: it was data
            }
            break;
        case client_phase::tls_handshake:
            g_metrics.count_refusal(refusal::tls_handshake);
            refuse(c, "TLS", "handshake not finished in time");
            break;
        case client_phase::http_request: {
            http_reply reply;
            http_plain_reply(400, "bad request\n", reply);
            char text[160];
            format_text(text, sizeof text, "%s: 400 the request did not end in time",
                        c.tls ? "HTTPS" : "HTTP");
            g_metrics.count_refusal(refusal::bad_request);
            g_metrics.count_response(400);
            answer_http(c, reply.head, reply.head_length, reply.body, reply.body_length);
            char line[320];
            format_text(line, sizeof line, "!! SYN from %s  :: server_%02u.refused  so %i  %s",
                        c.peer_text, c.slot, static_cast<int>(c.fd), text);
            c.said = true;
            engine.refusal_line(line);
            break;
        }
        default:
            end(c);
            break;
        }
    }
}

void event_loop::begin_stop()
{
    stopping = true;
    stop_deadline_ms = platform_now_ms() + GOODBYE_MS + 100;
    if (listening)
        poll.remove(engine.listener);
    listening = false;
    for (client_connection *cp : clients) {
        client_connection &c = *cp;
        if (c.closed)
            continue;
        if (c.member.member &&
            (c.phase == client_phase::relaying || c.phase == client_phase::detecting)) {
            c.goodbye = true;
            c.goodbye_at = engine.room.end();
            c.deadline_ms = platform_now_ms() + GOODBYE_MS;
            c.phase = client_phase::relaying;
            c.read_paused = true;
            flush(c);
        } else if (c.phase != client_phase::answering && c.phase != client_phase::closing) {
            end(c);
        }
    }
}

void event_loop::reap()
{
    size_t kept = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
        client_connection *c = clients[i];
        if (!c->closed) {
            clients[kept++] = c;
            continue;
        }
        delete[] c->home;
        delete c;
    }
    clients.resize(kept);
}

// -- input ---------------------------------------------------------------------------

int event_loop::read_plain(client_connection &c)
{
    // A spill may hold more than the read size while a message waits for room; nothing is
    // read into it then, and the room below must not wrap.
    if (c.rlen >= engine.read_size)
        return 0;
    const uint64_t room = engine.read_size - c.rlen;
    const int64_t n = platform_recv(c.fd, c.rbuf + c.rlen, room);
    if (n > 0) {
        c.rlen += static_cast<uint64_t>(n);
        g_metrics.received_bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        return 1;
    }
    if (n == 0)
        return -1;
    const int code = platform_socket_error();
    if (platform_would_block(code))
        return 0;
    return -1;
}

int event_loop::read_wide(client_connection &c)
{
    uint8_t *at = wide.data();
    const uint64_t capacity = wide.size() - 16;
    if (c.rlen >= capacity)
        return 0; // a spill is handled before more is read: cannot happen
    if (c.rlen > 0)
        memcpy(at, c.rbuf, c.rlen);
    const int64_t n = platform_recv(c.fd, at + c.rlen, capacity - c.rlen);
    if (n > 0) {
        c.rbuf = at;
        c.rlen += static_cast<uint64_t>(n);
        g_metrics.received_bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        return 1;
    }
    if (n == 0)
        return -1;
    return platform_would_block(platform_socket_error()) ? 0 : -1;
}

// After a block read into the wide buffer was handled: what it left over (a cut character,
// an incomplete frame, or a message waiting for room in the log with everything after it)
// moves to the client's own buffer, or to its spill when that is too small.
void event_loop::settle_leftover(client_connection &c)
{
    if (c.rbuf != wide.data())
        return;
    const bool pending_here = c.pending && !c.pending_from_message;
    const uint64_t from = pending_here ? 0 : c.rpos;
    const uint64_t size = c.rlen > from ? c.rlen - from : 0;
    uint8_t *to = c.home;
    if (size > engine.read_size) {
        c.spill.resize(size + 16);
        to = c.spill.data();
    } else if (!c.spill.empty()) {
        c.spill.clear();
        c.spill.shrink_to_fit();
    }
    if (size > 0)
        memcpy(to, c.rbuf + from, size);
    if (pending_here)
        c.pending_data = to + (c.pending_data - c.rbuf);
    c.rbuf = to;
    c.rlen = size;
    c.rpos = c.rpos > from ? c.rpos - from : 0;
}

int event_loop::read_tls(client_connection &c)
{
    tls_session &s = *c.session;
    // Ciphertext first, as much as the session's input holds.
    for (int i = 0; i < 4 && !c.peer_closed; ++i) {
        uint64_t space = 0;
        uint8_t *p = s.in_space(space);
        if (!p || space == 0)
            break;
        const int64_t n = platform_recv(c.fd, p, space);
        if (n > 0) {
            s.in_commit(static_cast<uint64_t>(n));
            continue;
        }
        if (n == 0) {
            c.peer_closed = true;
            break;
        }
        if (!platform_would_block(platform_socket_error()))
            return -1;
        break;
    }
    if (c.phase == client_phase::tls_handshake) {
        const int h = s.handshake();
        send_cipher(c);
        if (h < 0) {
            char why[200];
            tls_session::why(why, sizeof why);
            g_metrics.count_refusal(strstr(why, "certificate") ? refusal::client_certificate
                                                               : refusal::tls_handshake);
            refuse(c, "TLS", why);
            return -1;
        }
        if (h == 0)
            return c.peer_closed ? -1 : 0;
        // Established: the first bytes inside decide again (HTTP or data); meanwhile
        // the client receives as raw over TLS.
        c.phase = client_phase::detecting;
        c.deadline_ms = 0;
        c.accepted_ms = platform_now_ms();
    }
    // A spill may hold more than the read size while a message waits for room; nothing is
    // read into it then, and the room below must not wrap.
    if (c.rlen >= engine.read_size)
        return 0;
    const uint64_t room = engine.read_size - c.rlen;
    const int64_t n = s.read(c.rbuf + c.rlen, room);
    if (n > 0) {
        c.rlen += static_cast<uint64_t>(n);
        g_metrics.received_bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        return 1;
    }
    if (n == -2) {
        // Records that do not decrypt: the client's fault, said once (rate-limited).
        char why[200];
        tls_session::why(why, sizeof why);
        char line[400];
        format_text(line, sizeof line, "!! server_%02u  TLS error from %s: %s; disconnected",
                    c.slot, c.peer_text, why);
        c.said = true;
        engine.refusal_line(line);
    }
    if (n < 0 || c.peer_closed)
        return -1;
    return 0;
}

void event_loop::on_readable(client_connection &c)
{
    // A plain socket that still holds bytes is reported again, so a few rounds are enough.
    // A TLS session may hold decrypted bytes when the socket holds none: it is read until
    // it has nothing more, or nothing would ever announce the rest.
    for (int round = 0; c.tls || round < 16; ++round) {
        if (c.closed || c.read_paused)
            return;
        if (c.phase == client_phase::answering || c.phase == client_phase::closing) {
            // The rest of what the client sends is read and dropped, so that an unread
            // request cannot turn our close into a reset that destroys the answer.
            uint8_t sink[4096];
            const int64_t n = platform_recv(c.fd, sink, sizeof sink);
            if (n > 0)
                continue;
            if (n < 0 && platform_would_block(platform_socket_error()))
                return;
            c.peer_closed = true;
            if (c.phase == client_phase::closing ||
                c.answer_sent >= c.answer.size() + c.answer_body_size)
                end(c);
            else
                set_interest(c);
            return;
        }
        if (c.control.size() - c.control_sent > CONTROL_LIMIT)
            return; // it reads nothing of what it asks for: it waits until it does
        const bool wide_read = !c.tls && c.phase == client_phase::relaying && c.rpos == 0;
        const int r = c.tls ? read_tls(c) : wide_read ? read_wide(c) : read_plain(c);
        if (r < 0) {
            if (c.closed)
                return;
            // The client ended: what it sent last still goes out.
            if (c.phase == client_phase::relaying && c.framing == client_framing::raw && c.rlen > 0)
                relay_raw(c, true);
            if (!c.pending)
                end(c);
            else
                c.peer_closed = true;
            return;
        }
        if (r == 0)
            return;
        dispatch(c);
        settle_leftover(c);
        // A pong or a close reply goes out now, not with the next relayed message.
        if (!c.closed && !c.want_out && c.control_sent < c.control.size())
            flush(c);
    }
}

void event_loop::dispatch(client_connection &c)
{
    switch (c.phase) {
    case client_phase::detecting:
        detect(c);
        return;
    case client_phase::http_request:
        take_request(c);
        return;
    case client_phase::relaying:
        if (c.framing == client_framing::raw)
            relay_raw(c, false);
        else
            relay_frames(c);
        return;
    default:
        c.rlen = 0;
        return;
    }
}

void event_loop::detect(client_connection &c)
{
    switch (classify(c.rbuf, c.rlen, !c.tls)) {
    case first_bytes::undecided:
        if (c.deadline_ms == 0)
            c.deadline_ms = platform_now_ms() + engine.cfg.handshake_timeout_ms;
        return;
    case first_bytes::tls:
        if (c.over_capacity) {
            engine.full_line(c.peer_text);
            end(c);
            return;
        }
        if (!tls_available) {
            g_metrics.count_refusal(refusal::no_certificate);
            refuse(c, "TLS", "no certificate is loaded");
            return;
        }
        start_tls(c);
        return;
    case first_bytes::http:
        // Never relayed, whenever it comes: answered, or an upgrade.
        leave_room(c);
        c.phase = client_phase::http_request;
        c.deadline_ms = platform_now_ms() + engine.cfg.handshake_timeout_ms;
        take_request(c);
        return;
    case first_bytes::raw:
        if (c.over_capacity) {
            engine.full_line(c.peer_text);
            end(c);
            return;
        }
        become_raw(c);
        return;
    }
}

void event_loop::become_raw(client_connection &c)
{
    if (!c.tls && engine.cfg.tls_only) {
        g_metrics.count_refusal(refusal::tls_only);
        refuse(c, "RAW", "plain clients are refused (--tls-only)");
        return;
    }
    c.phase = client_phase::relaying;
    c.framing = client_framing::raw;
    c.deadline_ms = 0;
    join_room(c);
    announce(c);
    relay_raw(c, false);
}

void event_loop::start_tls(client_connection &c)
{
    leave_room(c);
    c.session = std::make_unique<tls_session>();
    if (c.session->open() != 0) {
        g_metrics.count_refusal(refusal::tls_handshake);
        refuse(c, "TLS", "no TLS session could be made");
        return;
    }
    uint64_t space = 0;
    uint8_t *p = c.session->in_space(space);
    if (!p || space < c.rlen) {
        refuse(c, "TLS", "no TLS session could be made");
        return;
    }
    memcpy(p, c.rbuf, c.rlen);
    c.session->in_commit(c.rlen);
    c.rlen = 0;
    c.tls = true;
    c.phase = client_phase::tls_handshake;
    c.deadline_ms = platform_now_ms() + engine.cfg.handshake_timeout_ms;
    if (read_tls(c) < 0 && !c.closed)
        end(c);
}

void event_loop::take_request(client_connection &c)
{
    const uint64_t headers = http_headers_end(c.rbuf, c.rlen);
    if (headers != 0) {
        http_request r;
        bool key1 = false;
        bool version = false;
        if (http_parse(c.rbuf, headers, r, nullptr) == 0) {
            http_header_value(r, "Sec-WebSocket-Key1", &key1);
            http_header_value(r, "Sec-WebSocket-Version", &version);
        }
        const uint64_t want = key1 && !version ? headers + WS_DRAFT76_BODY : headers;
        if (c.rlen >= want) {
            serve_request(c, want);
            return;
        }
    }
    if (c.rlen < engine.read_size)
        return;
    http_reply reply;
    http_plain_reply(400, "bad request\n", reply);
    g_metrics.count_refusal(refusal::bad_request);
    g_metrics.count_response(400);
    answer_http(c, reply.head, reply.head_length, reply.body, reply.body_length);
    char line[320];
    format_text(line, sizeof line,
                "!! SYN from %s  :: server_%02u.refused  so %i  %s: 400 the request is longer "
                "than the packet length",
                c.peer_text, c.slot, static_cast<int>(c.fd), c.tls ? "HTTPS" : "HTTP");
    c.said = true;
    engine.refusal_line(line);
}

void event_loop::serve_request(client_connection &c, uint64_t end_of_request)
{
    const char *kind_http = c.tls ? "HTTPS" : "HTTP";
    http_request r;
    const char *why = "malformed";
    if (http_parse(c.rbuf, end_of_request, r, &why) != 0) {
        http_reply reply;
        http_plain_reply(400, "bad request\n", reply);
        char text[200];
        format_text(text, sizeof text, "400 %s", why);
        g_metrics.count_refusal(refusal::bad_request);
        g_metrics.count_response(400);
        answer_http(c, reply.head, reply.head_length, reply.body, reply.body_length);
        char line[320];
        format_text(line, sizeof line, "!! SYN from %s  :: server_%02u.refused  so %i  %s: %s",
                    c.peer_text, c.slot, static_cast<int>(c.fd), kind_http, text);
        c.said = true;
        engine.refusal_line(line);
        return;
    }
    bool upgrade = false;
    bool key = false;
    bool key1 = false;
    http_header_value(r, "Upgrade", &upgrade);
    http_header_value(r, "Sec-WebSocket-Key", &key);
    http_header_value(r, "Sec-WebSocket-Key1", &key1);
    if (upgrade || key || key1) {
        const char *kind = c.tls ? "WSS" : "WS";
        auto refuse_with = [&](uint16_t status, const char *body, const char *text,
                               refusal reason) {
            http_reply reply;
            http_plain_reply(status, body, reply);
            g_metrics.count_refusal(reason);
            g_metrics.count_response(status);
            answer_http(c, reply.head, reply.head_length, reply.body, reply.body_length);
            if (reason != refusal::full) {
                char line[400];
                format_text(line, sizeof line,
                            "!! SYN from %s  :: server_%02u.refused  so %i  %s: %s", c.peer_text,
                            c.slot, static_cast<int>(c.fd), kind, text);
                c.said = true;
                engine.refusal_line(line);
            }
        };
        if (c.over_capacity) {
            refuse_with(503, "the relay is full: try again in a moment\n", "503 full",
                        refusal::full);
            engine.full_line(c.peer_text);
            return;
        }
        if (engine.cfg.tls_only && !c.tls) {
            refuse_with(403, "plain WebSocket is refused here: use wss://\n",
                        "403 plain clients are refused (--tls-only)", refusal::tls_only);
            return;
        }
        c.ws = std::make_unique<ws_session>();
        ws_policy policy;
        policy.origins = engine.origin_list;
        policy.origin_count = engine.cfg.allow_origins;
        policy.is_tls = c.tls;
        ws_answer answer;
        char response[WS_HEADER_SIZE];
        const int64_t m =
            c.ws->handshake(c.rbuf, static_cast<int64_t>(end_of_request), response, policy, answer);
        if (answer.status != 101) {
            g_metrics.count_refusal(answer.origin_refused ? refusal::origin : refusal::bad_request);
            g_metrics.count_response(answer.status);
            if (m > 0)
                answer_http(c, response, static_cast<uint64_t>(m), nullptr, 0);
            else
                end(c);
            char line[600];
            format_text(line, sizeof line,
                        "!! SYN from %s  :: server_%02u.refused  so %i  %s: %u %s", c.peer_text,
                        c.slot, static_cast<int>(c.fd), kind, static_cast<unsigned>(answer.status),
                        answer.reason);
            c.said = true;
            engine.refusal_line(line);
            return;
        }
        c.ws->reset_framing();
        c.ws->enabled = 1;
        c.ws->read_capacity = engine.read_size;
        c.framing = c.ws->version < 13 ? client_framing::ws76 : client_framing::ws13;
        queue_control(c, reinterpret_cast<const uint8_t *>(response), static_cast<uint64_t>(m));
        c.phase = client_phase::relaying;
        c.deadline_ms = 0;
        join_room(c);
        announce(c);
        c.rpos = end_of_request;
        relay_frames(c);
        if (!c.closed)
            flush(c);
        return;
    }

    std::string body(METRICS_TEXT, '\0');
    http_reply reply;
    if (http_answer(r, c.peer, engine.cfg, reply, body.data(), body.size()) != 0)
        http_plain_reply(503, "the metrics text does not fit\n", reply);
    const int target_length = static_cast<int>(r.target.size() > 100 ? 100 : r.target.size());
    char slot[16];
    if (c.slot == UINT32_MAX)
        format_text(slot, sizeof slot, "--");
    else
        format_text(slot, sizeof slot, "%02u", c.slot);
    c.said = true;
    print_text(":: SYN from %s  :: server_%s.http  so %i  %s %.*s %.*s %u\n", c.peer_text, slot,
               static_cast<int>(c.fd), kind_http, static_cast<int>(r.method.size()),
               r.method.data(), target_length, r.target.data(),
               static_cast<unsigned>(reply.status));
    g_metrics.count_response(reply.status);
    // A body made here (the metrics) is owned by the connection; the page is static.
    const bool made_here =
        reply.body && reply.body >= reinterpret_cast<const uint8_t *>(body.data()) &&
        reply.body < reinterpret_cast<const uint8_t *>(body.data()) + body.size();
    if (made_here) {
        std::string head(reply.head, reply.head_length);
        head.append(reinterpret_cast<const char *>(reply.body), reply.body_length);
        answer_http(c, head.data(), head.size(), nullptr, 0);
    } else {
        answer_http(c, reply.head, reply.head_length, reply.body, reply.body_length);
    }
}

void event_loop::relay_raw(client_connection &c, bool flush_carry)
{
    if (c.pending || c.rlen == 0 || c.closed)
        return;
    uint64_t n = c.rlen;
    // A block that ends inside a character keeps that character's first bytes for the
    // next block, so a UTF-8 stream reaches WebSocket receivers as text however the reads
    // fall; they go alone when no block follows soon.
    // One pass decides both: bytes that are not UTF-8 before the open tail are not UTF-8
    // with it either, and then nothing is kept back.
    const uint32_t open = flush_carry ? 0 : utf8_open_tail(c.rbuf, n);
    const bool text = utf8_valid(c.rbuf, n - open);
    if (text)
        n -= open;
    c.carry = c.rlen - n;
    c.rpos = n;
    if (n > 0) {
        if (!deliver(c, c.rbuf, n, text ? 1 : 2, false))
            return;
    }
    memmove(c.rbuf, c.rbuf + n, c.carry);
    c.rlen = c.carry;
    c.rpos = 0;
    c.carry_deadline_ms = c.carry > 0 ? platform_now_ms() + CARRY_MS : 0;
}

void event_loop::relay_frames(client_connection &c)
{
    ws_session &ws = *c.ws;
    // The messages of one read go into the log under one hold of its lock; what may call
    // into the room otherwise (the flush of a last reply, leaving) waits until it is let go.
    room_log::batch held(engine.room);
    writing = &held;
    enum class then_do { nothing, flush, end } then = then_do::nothing;
    while (!c.pending && !c.closed && c.rpos < c.rlen && c.phase == client_phase::relaying) {
        uint8_t *frame = c.rbuf + c.rpos;
        const uint64_t len = c.rlen - c.rpos;
        uint8_t *payload = nullptr;
        const int64_t n = ws.decode(frame, len, &payload);
        if (ws.reply_size > 0) {
            queue_control(c, ws.reply, ws.reply_size);
            ws.reply_size = 0;
        }
        if (n < 0) {
            // The session is over (a close) or broke the protocol: nothing more is relayed
            // from it or to it; the frame under way and the reply go out, then the
            // connection ends. It leaves the room once that frame is out.
            c.close_when_sent = true;
            c.read_paused = true;
            c.rlen = 0;
            c.rpos = 0;
            c.deadline_ms = platform_now_ms() + LINGER_MS; // the reply may never be taken
            then = then_do::flush;
            break;
        }
        if (ws.partial) {
            memmove(c.rbuf, frame, len);
            c.rlen = len;
            c.rpos = 0;
            // Only a control frame can stay incomplete this long, and one always fits.
            if (len >= engine.read_size)
                then = then_do::end;
            break;
        }
        c.rpos = ws.more_frames ? static_cast<uint64_t>(ws.next_frame - c.rbuf) : c.rlen;
        if (ws.piece_data) {
            const bool first = ws.piece_first != 0;
            const bool final = ws.piece_final != 0;
            c.message_open = !final;
            if (!collect(c, payload, static_cast<uint64_t>(n), ws.msg_text ? 1 : 2, first, final))
                break;
        }
    }
    writing = nullptr;
    held.release();
    if (then == then_do::flush) {
        flush(c);
        return;
    }
    if (then == then_do::end) {
        leave_room(c);
        end(c);
        return;
    }
    if (!c.pending && c.rpos >= c.rlen) {
        c.rlen = 0;
        c.rpos = 0;
    }
}

bool event_loop::deliver(client_connection &c, const uint8_t *data, uint64_t size, uint8_t opcode,
                         bool from_message)
{
    const int r = writing ? writing->append(&c.member, opcode, data, size)
                          : engine.room.append(&c.member, opcode, data, size);
    if (r != 0) {
        if (r == 1) {
            log_grew = true;
            // The observer (the bridge's publish) may wait: never under the log's lock.
            if (writing && relay_observed())
                writing->release();
            relay_observe(data, size);
        }
        return true;
    }
    c.pending = true;
    c.pending_data = data;
    c.pending_size = size;
    c.pending_opcode = opcode;
    c.pending_from_message = from_message;
    c.read_paused = true;
    set_interest(c);
    return false;
}

bool event_loop::collect(client_connection &c, const uint8_t *data, uint64_t size, uint8_t opcode,
                         bool first, bool final)
{
    const uint64_t limit = std::min(engine.max_message, engine.room.max_record());
    if (first && final && c.message.empty() && size <= limit)
        return deliver(c, data, size, opcode, false);
    if (first)
        c.message_opcode = opcode;
    c.message.insert(c.message.end(), data, data + size);
    engine.in_flight.fetch_add(size, std::memory_order_relaxed);
    return flush_message(c, final);
}

// Sends what the message holds once it is whole; a message longer than the limit goes as
// consecutive whole messages of at most the limit, text cut between characters; when all
// messages being collected hold too much at once, what this one holds goes out now.
bool event_loop::flush_message(client_connection &c, bool final)
{
    const uint64_t limit = std::min(engine.max_message, engine.room.max_record());
    for (;;) {
        const uint64_t held = c.message.size();
        const bool crowded =
            engine.in_flight.load(std::memory_order_relaxed) > engine.in_flight_max;
        if (held == 0 || (held < limit && !final && !crowded))
            return true;
        uint64_t take = held < limit ? held : limit;
        if ((take < held || !final) && c.message_opcode == 1) {
            const uint32_t open = utf8_open_tail(c.message.data(), take);
            if (open < take)
                take -= open;
        }
        if (!deliver(c, c.message.data(), take, c.message_opcode, true))
            return false;
        c.message.erase(c.message.begin(), c.message.begin() + static_cast<int64_t>(take));
        engine.in_flight.fetch_sub(take, std::memory_order_relaxed);
        if (c.message.empty())
            c.message.shrink_to_fit();
    }
}

void event_loop::retry_pending(client_connection &c)
{
    const int r = engine.room.append(&c.member, c.pending_opcode, c.pending_data, c.pending_size);
    if (r == 0)
        return;
    log_grew = true;
    if (r == 1)
        relay_observe(c.pending_data, c.pending_size);
    c.pending = false;
    c.read_paused = false;
    if (c.pending_from_message) {
        const uint64_t take = c.pending_size;
        c.message.erase(c.message.begin(), c.message.begin() + static_cast<int64_t>(take));
        engine.in_flight.fetch_sub(take, std::memory_order_relaxed);
        if (!flush_message(c, !c.message_open))
            return;
    }
    if (c.framing == client_framing::raw) {
        memmove(c.rbuf, c.rbuf + c.rpos, c.rlen - c.rpos);
        c.rlen -= c.rpos;
        c.rpos = 0;
        c.carry_deadline_ms = c.carry > 0 ? platform_now_ms() + CARRY_MS : 0;
    } else {
        relay_frames(c);
        if (c.pending || c.closed)
            return;
    }
    if (c.peer_closed) {
        end(c);
        return;
    }
    set_interest(c);
    // TLS may hold decrypted input that no socket event will announce.
    if (c.tls)
        on_readable(c);
}

// -- output ----------------------------------------------------------------------------

void event_loop::queue_control(client_connection &c, const uint8_t *data, uint64_t size)
{
    if (c.control_sent == c.control.size()) {
        c.control.clear();
        c.control_sent = 0;
    }
    c.control.append(reinterpret_cast<const char *>(data), size);
}

void event_loop::flush(client_connection &c)
{
    if (c.closed)
        return;
    const int r = c.phase == client_phase::answering ? send_answer(c) : send_records(c);
    if (r < 0 && !c.closed)
        end(c);
    if (!c.closed)
        set_interest(c);
}

int64_t event_loop::send_plain(client_connection &c, const sock_buf *bufs, uint32_t count)
{
    const int64_t n = platform_sendv(c.fd, bufs, count);
    if (n >= 0)
        return n;
    const int code = platform_socket_error();
    if (platform_would_block(code))
        return 0;
    return -1;
}

int event_loop::send_cipher(client_connection &c)
{
    if (!c.session)
        return 1;
    for (;;) {
        uint64_t n = 0;
        const uint8_t *p = c.session->out_data(n);
        if (!p || n == 0)
            return 1;
        sock_buf b{p, n};
        const int64_t sent = send_plain(c, &b, 1);
        if (sent < 0)
            return -1;
        c.session->out_consume(static_cast<uint64_t>(sent));
        if (static_cast<uint64_t>(sent) < n) {
            c.member.socket_full.store(1, std::memory_order_relaxed);
            c.want_out = true;
            set_interest(c);
            return 0;
        }
    }
}

int event_loop::send_answer(client_connection &c)
{
    for (;;) {
        const uint64_t head = c.answer.size();
        const uint64_t total = head + c.answer_body_size;
        if (c.answer_sent >= total)
            break;
        sock_buf bufs[2];
        uint32_t count = 0;
        if (c.answer_sent < head)
            bufs[count++] = {reinterpret_cast<const uint8_t *>(c.answer.data()) + c.answer_sent,
                             head - c.answer_sent};
        const uint64_t body_from = c.answer_sent > head ? c.answer_sent - head : 0;
        if (c.answer_body_size > body_from)
            bufs[count++] = {c.answer_body + body_from, c.answer_body_size - body_from};
        int64_t sent = 0;
        if (c.session) {
            if (send_cipher(c) <= 0)
                return c.closed ? -1 : 0;
            const uint64_t n = std::min<uint64_t>(bufs[0].size, TLS_STAGING);
            if (c.session->out_room() >= n + TLS_RECORD_OVERHEAD) {
                sent = c.session->write(bufs[0].data, n);
                if (sent < 0)
                    return -1;
            }
            if (send_cipher(c) < 0)
                return -1;
        } else {
            sent = send_plain(c, bufs, count);
            if (sent < 0)
                return -1;
        }
        c.answer_sent += static_cast<uint64_t>(sent);
        if (sent == 0) {
            c.want_out = true;
            set_interest(c);
            return 0;
        }
    }
    if (c.session && send_cipher(c) <= 0)
        return 0;
    // Answered: the FIN tells the client so; the connection ends when the client ends it
    // (or after a moment).
    if (c.phase == client_phase::answering) {
        platform_shutdown_send(c.fd);
        c.phase = client_phase::closing;
        c.deadline_ms = platform_now_ms() + LINGER_MS;
        if (c.peer_closed)
            end(c);
        else
            set_interest(c);
    }
    return 1;
}

int event_loop::send_records(client_connection &c)
{
    if (c.tls && c.session) {
        const int r = send_cipher(c);
        if (r <= 0)
            return r;
    }
    room_log &room = engine.room;
    // A receiver's share of one pass over the loop's receivers: alone it may take the whole
    // log at once; among many, a pass gives each a round or a few and comes back, so every
    // cursor moves on within a pass and none waits behind the others' megabytes.
    const uint32_t sharing = members.load(std::memory_order_relaxed);
    const int rounds = sharing <= 1 ? 64 : std::max(1, 64 / static_cast<int>(sharing));
    for (int round = 0; round < rounds; ++round) {
        sock_buf bufs[SOCK_BUFS_MAX];
        struct entry {
            uint64_t next;   // the offset after the record
            uint64_t framed; // bytes it takes on the wire here (0: skipped)
        } entries[ROUND_RECORDS];
        uint32_t count = 0;
        uint32_t records = 0;
        uint64_t bytes = 0;
        uint64_t control_bytes = 0;
        // Frame headers and small payloads are copied into the gather block, so that a
        // round of small messages goes out as a few large pieces rather than two pieces a
        // message: the kernel's cost is per piece, not per byte.
        uint64_t gathered = 0;
        bool last_in_gather = false;
        auto add = [&](const uint8_t *data, uint64_t size) {
            if (size == 0)
                return;
            bytes += size;
            if (size <= SMALL_PIECE) {
                uint8_t *at = gather.data() + gathered;
                memcpy(at, data, size);
                gathered += size;
                if (last_in_gather) {
                    bufs[count - 1].size += size;
                    return;
                }
                bufs[count++] = {at, size};
                last_in_gather = true;
                return;
            }
            bufs[count++] = {data, size};
            last_in_gather = false;
        };
        uint64_t cursor = c.member.cursor.load(std::memory_order_relaxed);
        if (c.record_sent == 0 && c.control_sent < c.control.size()) {
            control_bytes = c.control.size() - c.control_sent;
            bufs[count++] = {reinterpret_cast<const uint8_t *>(c.control.data()) + c.control_sent,
                             control_bytes};
            bytes += control_bytes;
        }
        uint64_t end = c.member.member ? room.end() : cursor;
        if (c.goodbye && end > c.goodbye_at)
            end = c.goodbye_at;
        if (c.close_when_sent || c.goodbye_sent)
            end = c.record_sent > 0 ? cursor + 1 : cursor; // finish the frame under way only
        uint64_t off = cursor;
        // Each record adds at most three pieces and SMALL_PIECE + WS_FRAME_ROOM + 1 gathered
        // bytes; the round stops while both still fit.
        // A TLS round encrypts no more than the session's output holds.
        const uint64_t round_bytes = c.session ? TLS_ROUND : BATCH_BYTES;
        while (off < end && records < ROUND_RECORDS && count + 3 <= SOCK_BUFS_MAX &&
               bytes < round_bytes && gathered + SMALL_PIECE + WS_FRAME_ROOM + 1 <= GATHER_BYTES) {
            const room_record *r = room.record(off);
            if (records == 0 && off != cursor) {
                cursor = off; // a wrap marker at the cursor: the record is at the start
                c.member.cursor.store(cursor, std::memory_order_release);
            }
            framed_record f;
            const uint64_t next = off + room_log::footprint(r->size);
            if (!frame_record(room, r, c, f)) {
                entries[records++] = {next, 0};
                off = next;
                continue;
            }
            uint64_t skip = records == 0 ? c.record_sent : 0;
            const uint64_t framed = f.size();
            entries[records++] = {next, framed};
            const sock_buf parts[3] = {
                {f.head, f.head_size}, {f.body, f.body_size}, {f.tail, f.tail_size}};
            for (const sock_buf &p : parts) {
                if (p.size <= skip) {
                    skip -= p.size;
                    continue;
                }
                add(p.data + skip, p.size - skip);
                skip = 0;
            }
            off = next;
        }

        int64_t sent = 0;
        if (bytes > 0) {
            if (c.session) {
                // Encrypted a full record at a time (the pieces gathered into one plaintext
                // block), as many records as the session's output holds, then sent with one
                // call.
                uint64_t taken = 0;
                uint32_t piece = 0;
                uint64_t in_piece = 0;
                if (c.session->out_room() < TLS_STAGING + TLS_RECORD_OVERHEAD && send_cipher(c) < 0)
                    return -1;
                while (taken < bytes &&
                       c.session->out_room() >= TLS_STAGING + TLS_RECORD_OVERHEAD) {
                    uint64_t n = 0;
                    while (piece < count && n < TLS_STAGING) {
                        const uint64_t take =
                            std::min(bufs[piece].size - in_piece, TLS_STAGING - n);
                        memcpy(staging.data() + n, bufs[piece].data + in_piece, take);
                        n += take;
                        in_piece += take;
                        if (in_piece == bufs[piece].size) {
                            ++piece;
                            in_piece = 0;
                        }
                    }
                    const int64_t w = c.session->write(staging.data(), n);
                    if (w < 0)
                        return -1;
                    taken += static_cast<uint64_t>(w);
                    if (static_cast<uint64_t>(w) < n)
                        break;
                }
                sent = static_cast<int64_t>(taken);
                if (send_cipher(c) < 0)
                    return -1;
            } else {
                sent = send_plain(c, bufs, count);
                if (sent < 0)
                    return -1;
            }
            g_metrics.delivered_bytes.fetch_add(static_cast<uint64_t>(sent),
                                                std::memory_order_relaxed);
        }

        // What went out: the control bytes first, then record by record.
        uint64_t left = static_cast<uint64_t>(sent);
        const uint64_t control_done = std::min(left, control_bytes);
        c.control_sent += control_done;
        left -= control_done;
        uint64_t moved_to = cursor;
        for (uint32_t i = 0; i < records; ++i) {
            const uint64_t rest = entries[i].framed - (i == 0 ? c.record_sent : 0);
            if (entries[i].framed == 0 || left >= rest) {
                if (entries[i].framed != 0)
                    left -= rest;
                moved_to = entries[i].next;
                c.record_sent = 0;
                continue;
            }
            if (i == 0)
                c.record_sent += left;
            else
                c.record_sent = left;
            left = 0;
            break;
        }
        if (moved_to != cursor) {
            c.member.cursor.store(moved_to, std::memory_order_release);
            room.progressed();
        }
        if (c.control_sent == c.control.size() && !c.control.empty()) {
            c.control.clear();
            c.control_sent = 0;
        }
        // A TLS round stops at what the session's output holds; only ciphertext the socket
        // did not take means the socket is full.
        const bool blocked =
            c.session ? c.session->out_pending() : static_cast<uint64_t>(sent) < bytes;
        if (blocked) {
            c.want_out = true;
            c.member.socket_full.store(1, std::memory_order_relaxed);
            set_interest(c);
            return 0;
        }
        c.member.socket_full.store(0, std::memory_order_relaxed);
        if (bytes > 0 || moved_to != cursor) {
            if (round == rounds - 1)
                busy = true; // more waits: the next round of the loop comes without sleeping
            continue;
        }
        break;
    }

    // Nothing left to send: the ends that wait for that.
    const bool drained = c.control.empty() && c.record_sent == 0;
    if (!drained)
        return 1;
    if (c.close_when_sent && c.phase != client_phase::closing) {
        leave_room(c);
        if (c.session) {
            c.session->close_notify();
            if (send_cipher(c) <= 0)
                return c.closed ? -1 : 0;
        }
        platform_shutdown_send(c.fd);
        c.phase = client_phase::closing;
        c.deadline_ms = platform_now_ms() + LINGER_MS;
        c.read_paused = false;
        set_interest(c);
        return 1;
    }
    if (c.goodbye && !c.goodbye_sent &&
        c.member.cursor.load(std::memory_order_relaxed) >= c.goodbye_at) {
        c.goodbye_sent = true;
        if (c.framing == client_framing::ws13) {
            uint8_t frame[4];
            queue_control(c, frame, ws_close_frame(frame, WS_CLOSE_GOING_AWAY));
        } else if (c.framing == client_framing::ws76) {
            queue_control(c, DRAFT76_CLOSE, sizeof DRAFT76_CLOSE);
        }
        c.close_when_sent = true;
        return send_records(c);
    }
    return 1;
}

void event_loop::set_interest(client_connection &c)
{
    if (c.closed)
        return;
    uint32_t want = 0;
    const bool reading =
        !c.read_paused && !c.peer_closed && c.control.size() - c.control_sent <= CONTROL_LIMIT;
    if (reading || c.phase == client_phase::closing || c.phase == client_phase::answering)
        want |= POLL_IN;
    if (c.want_out)
        want |= POLL_OUT;
    if (c.peer_closed)
        want &= ~POLL_IN; // its end would be reported on every wait

    if (want == c.interest)
        return;
    c.interest = want;
    poll.modify(c.fd, want, &c);
}

// -- life ------------------------------------------------------------------------------

void event_loop::join_room(client_connection &c)
{
    if (c.member.member || c.over_capacity)
        return;
    c.record_sent = 0;
    engine.room.join(c.member);
}

void event_loop::leave_room(client_connection &c)
{
    if (!c.member.member)
        return;
    engine.room.leave(c.member);
    c.record_sent = 0;
    if (c.counted) {
        g_metrics.client_left(metrics_kind(c));
        c.counted = false;
    }
}

void event_loop::announce(client_connection &c)
{
    if (!c.counted && c.member.member) {
        g_metrics.client_joined(metrics_kind(c));
        c.counted = true;
    }
    // One line per connection: a silent client shown as raw that turns out to be a
    // WebSocket keeps it (its end line names what it became).
    if (c.announced)
        return;
    c.announced = true;
    c.said = true;
    print_text(":: SYN from %s  :: server_%02u.working  active %02u/%02u  so %i  %s\n", c.peer_text,
               c.slot, static_cast<unsigned>(engine.active.load()), engine.cfg.connections,
               static_cast<int>(c.fd), kind_label(c));
}

void event_loop::refuse(client_connection &c, const char *kind, const char *why)
{
    c.said = true;
    char line[400];
    format_text(line, sizeof line, "!! SYN from %s  :: server_%02u.refused  so %i  %s: %s",
                c.peer_text, c.slot, static_cast<int>(c.fd), kind, why);
    c.said = true;
    engine.refusal_line(line);
    end(c);
}

void event_loop::answer_http(client_connection &c, const char *head, uint64_t head_size,
                             const uint8_t *body, uint64_t body_size)
{
    leave_room(c);
    c.phase = client_phase::answering;
    c.answer.assign(head, head_size);
    c.answer_body = body;
    c.answer_body_size = body ? body_size : 0;
    c.answer_sent = 0;
    c.read_paused = false;
    c.deadline_ms = platform_now_ms() + engine.cfg.handshake_timeout_ms;
    c.rlen = 0;
    // A handshake reply still owed (none here) would go first; answers stand alone.
    flush(c);
}

void event_loop::check_overrun(client_connection &c)
{
    const uint8_t why = c.member.overrun.load(std::memory_order_acquire);
    if (why == 0 || !c.member.member)
        return;
    g_metrics.slow_receivers_dropped.fetch_add(1, std::memory_order_relaxed);
    if (why == 1)
        print_text("!! server_%02u  receiver too slow: more than %llu bytes behind the fastest "
                   "receiver; disconnected  %s  %s\n",
                   c.slot, static_cast<unsigned long long>(engine.room.drop_distance()),
                   c.peer_text, kind_label(c));
    else
        print_text("!! server_%02u  receiver too slow: held the others back for %u s while over "
                   "%llu bytes behind; disconnected  %s  %s\n",
                   c.slot, engine.cfg.send_timeout_ms / 1000,
                   static_cast<unsigned long long>(engine.room.capacity() / 2), c.peer_text,
                   kind_label(c));
    end(c);
}

void event_loop::end(client_connection &c)
{
    if (c.closed)
        return;
    leave_room(c);
    if (c.counted) {
        g_metrics.client_left(metrics_kind(c));
        c.counted = false;
    }
    if (!c.message.empty()) {
        engine.in_flight.fetch_sub(c.message.size(), std::memory_order_relaxed);
        c.message.clear();
    }
    if (c.address_claimed)
        engine.release_address(c.peer);
    const bool had_slot = c.slot != UINT32_MAX;
    // A connection that ended before anything was said about it (a reset right after the
    // connect) ends without a line, so every end line follows a line that began it. The
    // line comes before the slot and the socket are given back, so the numbers it shows
    // are still this connection's.
    if (had_slot && c.said)
        print_text(":: server_%02u.fin  active %02u/%02u  so %i  %s  %s\n", c.slot,
                   static_cast<unsigned>(engine.active.load() - 1), engine.cfg.connections,
                   static_cast<int>(c.fd), c.peer_text, c.announced ? kind_label(c) : "-");
    if (had_slot)
        engine.give_slot(c.slot);
    poll.remove_and_close(c.fd);
    c.session.reset();
    c.ws.reset();
    c.closed = true;
}
