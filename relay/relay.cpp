// relay/relay.cpp - the data path: the relay loop of a connection, the output queue of
// every receiving slot, and the one thread at a time that sends from it.
//
// A source frames each payload for each receiver and appends it to that receiver's queue
// (a ring in the arena), then goes on with the next receiver: it waits only when a queue
// is full. Sending is a role, held by one thread at a time per slot: a source that finds
// the role free takes it and sends what the socket takes at once on its own thread; what
// would wait is handed to the slot's writer thread, which sends it with waits that the
// slow-receiver deadline bounds. Pongs, close replies and the goodbye on stop go through
// the same queue, so frames never interleave.
//
// Slow receivers: a queue that stays over half full for longer than the send time-out
// ends its connection, however little or much it drains meanwhile (only draining to half
// or below restarts the clock). So one stalled receiver holds a source up for at most the
// send time-out, and then the others go on at their own pace.
#include "relay/task.h"

#include "relay/relay.h"
#include "relay/socket.h"

#include "config/config.h"
#include "console/console.h"
#include "http/metrics.h"
#include "memory/ram.h"
#include "platform/event.h"
#include "platform/socket.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace
{

// A sender waits for room in the socket this long at a time, so that a session that ends
// or a deadline that passes is seen soon.
constexpr uint32_t SEND_SLICE_MS = 250;
// A source waits for room in a queue this long at a time, for the same reason.
constexpr uint32_t SPACE_SLICE_MS = 100;
// How long a close reply gets to go out before the connection is shut down.
constexpr uint32_t FLUSH_MS = 500;
// How long the goodbyes of a stop get to go out, within the second the stop takes.
constexpr uint32_t GOODBYE_MS = 400;

// Payloads of one read collected before they are handed over together: one lock and one
// send per target for all the small frames of a read instead of one each.
constexpr uint32_t BATCH_MAX = 64;

std::atomic<relay_observer_fn> payload_observer{nullptr};

int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void sleep_ms(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void lock_queue(G_TASK &t)
{
    t.q_lock.lock();
}

void unlock_queue(G_TASK &t)
{
    t.q_lock.unlock();
}

// Under q_lock.
uint64_t used(const G_TASK &t)
{
    return t.q_tail - t.q_head;
}

// Relayed data leaves CONTROL_ROOM free for the slot's own control replies.
uint64_t data_room(const G_TASK &t)
{
    return t.q_size - CONTROL_ROOM;
}

// Starts or stops the half-full clock after the fill level changed; under q_lock.
void note_level(G_TASK &t)
{
    if (used(t) <= t.q_size / 2) {
        t.q_half_since = 0;
        return;
    }
    if (t.q_half_since.load() == 0) {
        int64_t now = now_ms();
        t.q_half_since = now != 0 ? now : 1;
    }
}

// Appends n bytes at the tail, wrapping at the end of the ring; under q_lock, with room.
void ring_put(G_TASK &t, const uint8_t *src, uint64_t n)
{
    if (n == 0)
        return;
    const uint64_t at = t.q_tail % t.q_size;
    const uint64_t first = n < t.q_size - at ? n : t.q_size - at;
    memcpy(t.q_base + at, src, first);
    memcpy(t.q_base, src + first, n - first);
    t.q_tail += n;
}

bool too_slow(const G_TASK &t)
{
    int64_t since = t.q_half_since.load();
    return since != 0 && now_ms() - since > static_cast<int64_t>(t.engine->cfg.send_timeout_ms);
}

void wake_sources(G_TASK &t)
{
    t.q_space.signal();
}

// Ends the session of a receiver that kept its queue over half full for the send
// time-out. The shutdown makes its reader end the connection; sources stop adding to its
// queue at once. One line per receiver.
void drop_slow(G_TASK &t)
{
    if (t.dropped.exchange(1))
        return;
    t.q_closed = 1;
    g_metrics.slow_receivers_dropped.fetch_add(1, std::memory_order_relaxed);
    print_w("!! server_%02u  receiver too slow: its output queue (%llu bytes) stayed over half "
            "full for %u s; disconnected\n",
            t.index, static_cast<unsigned long long>(t.q_size),
            t.engine->cfg.send_timeout_ms / 1000);
    t.tls.shutdown_both();
    wake_sources(t);
}

// A send that failed ends the connection: the shutdown makes the slot's reader fail its
// next read and close the transport. A reset, an abort or a transport closed under the
// send is the peer's or the session's normal end and is not reported.
void send_failed(G_TASK &t, int32_t code)
{
    t.q_closed = 1;
    if (code != 0 && !platform_is_peer_reset(code) && !t.dropped.load() && t.is_relaying())
        print_error(static_cast<uint32_t>(code), "!! send_packet() !! work_w() !! send(so, "
                                                 "p_send, size_send, SO_SEND_FLAGS)");
    // Still holding the sender role: the session's end waits for it, so the socket shut
    // down here is this session's and not the next connection's.
    t.tls.shutdown_both();
    lock_queue(t);
    t.sending = 0;
    unlock_queue(t);
    wake_sources(t);
}

enum class send_mode {
    now,  // send what the socket takes at once; hand the rest to the writer thread
    wait, // the writer thread: wait for room, within the slow-receiver deadline
};

// Sends from the queue while holding the sender role, until the queue is empty (the role
// is then given back), the session is closed, or (mode now) the socket is full and the
// writer thread takes over the role.
void send_queue(G_TASK &t, send_mode mode)
{
    // A slot without a writer thread has nobody to hand over to: its sources wait.
    if (mode == send_mode::now && !t.write)
        mode = send_mode::wait;
    const uint32_t wait = mode == send_mode::wait ? SEND_SLICE_MS : 0;
    g_tls_t &tls = t.tls;
    for (;;) {
        lock_queue(t);
        const uint64_t n_used = used(t);
        const bool closed = t.q_closed.load() != 0;
        const bool flush = !closed && n_used == 0 && tls.output_pending();
        const bool goodbye = !closed && n_used == 0 && t.q_goodbye && !t.goodbye_done;
        if (closed || (n_used == 0 && !flush && !goodbye)) {
            t.sending = 0;
            unlock_queue(t);
            return;
        }
        const uint64_t at = t.q_head % t.q_size;
        uint64_t chunk = n_used < t.q_size - at ? n_used : t.q_size - at;
        unlock_queue(t);

        if (n_used == 0 && !flush) {
            // The queue is sent: the TLS session's close_notify, then the FIN.
            if (!t.goodbye_notified) {
                t.goodbye_notified = 1;
                tls.close_notify();
                continue;
            }
            tls.shutdown_send();
            t.goodbye_done = 1;
            continue;
        }

        int32_t error = 0;
        int64_t n = tls.send_some(t.q_base + at, chunk, wait, error);
        if (n < 0) {
            send_failed(t, error);
            return;
        }
        if (n == 0 && (n_used > 0 || tls.output_pending())) {
            // The socket takes nothing now.
            if (mode == send_mode::now) {
                t.handed = 1;
                t.send_ready.signal();
                return;
            }
            if (too_slow(t))
                drop_slow(t);
            if (!t.is_relaying()) {
                // The writer is leaving: the session's end or teardown takes over.
                lock_queue(t);
                t.q_closed = 1;
                t.sending = 0;
                unlock_queue(t);
                return;
            }
            continue;
        }
        if (n == 0)
            continue;
        lock_queue(t);
        t.q_head += static_cast<uint64_t>(n);
        note_level(t);
        const uint64_t need = t.q_need.load();
        const bool room = need != 0 && data_room(t) >= used(t) + need;
        unlock_queue(t);
        if (room)
            wake_sources(t);
    }
}

// Takes the sender role when nobody holds it; under q_lock. True when this thread now
// has to send.
bool take_role(G_TASK &t)
{
    if (t.sending.load())
        return false;
    t.sending = 1;
    return true;
}

// One payload as it is relayed, where it lies (in the source's read buffer).
struct relay_piece {
    const uint8_t *data = nullptr;
    uint64_t size = 0;
    uint8_t opcode = 0; // 1 text, 2 binary; 0 until a WebSocket target asks
};

uint8_t piece_opcode(relay_piece &p)
{
    if (p.opcode == 0)
        p.opcode = utf8_valid(p.data, p.size) ? 1 : 2;
    return p.opcode;
}

// The frame around one piece for one target: the bytes in front of the payload and
// behind it. False when the target cannot take the piece: a closed WebSocket session, or
// a draft-76 receiver and a payload that is not text.
struct frame_parts {
    uint8_t head[WS_FRAME_ROOM];
    uint64_t head_size = 0;
    uint8_t tail = 0;
    uint64_t tail_size = 0;
    uint64_t size = 0; // the whole record
};

bool frame_for(G_TASK &t, relay_piece &p, frame_parts &f)
{
    const uint64_t payload = p.size;
    if (payload == 0)
        return false;
    if (t.ws.enabled) {
        const uint32_t v = t.ws.version;
        if (v == 0)
            return false;
        if (v >= 13) {
            f.head_size = ws_frame_header(f.head, piece_opcode(p), payload);
        } else {
            if (piece_opcode(p) != 1)
                return false; // a 0xFF inside would end a draft-76 frame early
            f.head[0] = 0x00;
            f.head_size = 1;
            f.tail = 0xFF;
            f.tail_size = 1;
        }
    }
    f.size = f.head_size + payload + f.tail_size;
    return true;
}

// Appends the pieces, framed for t, to its queue and has them sent. Waits while the queue
// is full, at most until t counts as too slow. A piece t cannot take is skipped. The
// count of pieces queued.
uint32_t enqueue(G_TASK &t, relay_piece *pieces, uint32_t count)
{
    bool mine = false; // this call holds the sender role
    uint32_t queued = 0;
    lock_queue(t);
    for (uint32_t i = 0; i < count; ++i) {
        frame_parts f;
        if (!frame_for(t, pieces[i], f) || f.size > data_room(t))
            continue;
        while (!t.q_closed && !t.q_sealed && used(t) + f.size > data_room(t)) {
            unlock_queue(t);
            if (mine) {
                // Send what is queued before waiting for room.
                mine = false;
                send_queue(t, send_mode::now);
            } else {
                t.q_need = f.size;
                t.q_space.wait_ms(SPACE_SLICE_MS);
                if (too_slow(t))
                    drop_slow(t);
                if (!t.is_relaying() || !t.q_space.made())
                    t.q_closed = 1;
            }
            lock_queue(t);
        }
        if (t.q_closed || t.q_sealed)
            break;
        ring_put(t, f.head, f.head_size);
        ring_put(t, pieces[i].data, pieces[i].size);
        ring_put(t, &f.tail, f.tail_size);
        note_level(t);
        mine = take_role(t) || mine;
        queued++;
        g_metrics.delivered_bytes.fetch_add(pieces[i].size, std::memory_order_relaxed);
    }
    t.q_need = 0;
    unlock_queue(t);
    if (mine)
        send_queue(t, send_mode::now);
    // Another source may wait for room that this one no longer needs.
    wake_sources(t);
    return queued;
}

// Hands the pieces to t while it relays. Registered as a user of its queue, so that the
// session's end waits for this call to leave before the queue is reused.
uint32_t deliver(G_TASK &t, relay_piece *pieces, uint32_t count)
{
    uint32_t queued = 0;
    t.q_users.fetch_add(1);
    if (t.is_relaying() && !t.q_closed.load())
        queued = enqueue(t, pieces, count);
    t.q_users.fetch_sub(1);
    return queued;
}

// Hands payloads to every other slot in its relay loop, in slot order, never back to the
// source (null for a payload from outside the slots). A receiver that takes nothing more
// does not concern the others.
void fan_out(G_SOCKET &e, G_TASK *source, relay_piece *pieces, uint32_t count)
{
    if (count == 0)
        return;
    if (source) {
        const relay_observer_fn observer = payload_observer.load();
        uint64_t bytes = 0;
        for (uint32_t i = 0; i < count; i++) {
            bytes += pieces[i].size;
            if (observer)
                observer(pieces[i].data, pieces[i].size);
        }
        g_metrics.received_bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    for (uint32_t i = 0; i < e.cfg.connections; i++) {
        G_TASK &target = e.tasks[i];
        if (&target == source || !target.is_relaying())
            continue;
        deliver(target, pieces, count);
    }
}

// A control frame of the slot's own (a pong, a close reply, the goodbye on stop) into its
// queue. It may use the room kept for control frames; one that does not fit even there
// is dropped (a client that floods pings without reading gets only some of its pongs).
// seal: nothing is queued after it.
void queue_control(G_TASK &t, const uint8_t *frame, uint64_t size, bool seal)
{
    lock_queue(t);
    if (!t.q_closed && !t.q_sealed && used(t) + size <= t.q_size) {
        ring_put(t, frame, size);
        note_level(t);
    }
    if (seal)
        t.q_sealed = 1;
    const bool mine = take_role(t);
    unlock_queue(t);
    if (mine)
        send_queue(t, send_mode::now);
}

// Pieces of one read, handed over together: one lock and one send per target for all the
// small frames of a read instead of one each.
// Payloads of one read, handed to the other slots together. Whatever is still held when
// the loop ends, by any exit, is handed over then.
struct relay_batch {
    G_TASK *source;
    relay_piece pieces[BATCH_MAX];
    uint32_t count = 0;

    explicit relay_batch(G_TASK *from) : source(from)
    {
    }
    ~relay_batch()
    {
        flush();
    }
    relay_batch(const relay_batch &) = delete;
    relay_batch &operator=(const relay_batch &) = delete;

    void flush()
    {
        fan_out(*source->engine, source, pieces, count);
        count = 0;
    }

    void add(const uint8_t *data, uint64_t size)
    {
        if (size == 0)
            return;
        relay_piece &p = pieces[count++];
        p = relay_piece();
        p.data = data;
        p.size = size;
        if (count == BATCH_MAX)
            flush();
    }
};

enum class loop_end {
    quiet,   // the read failed or the peer closed; nothing is owed
    reply,   // a close reply is queued and gets its moment to go out
    failure, // a read failed with an error that was reported: its code is the result
};

// The relay loop proper. A frame split over reads is kept at the start of pRAM and
// completed by the next read; a read holding several frames is decoded frame by frame
// before the next read; a frame the read buffer can never hold goes on in pieces.
loop_end relay_loop(G_TASK &t, uint64_t pending, int &code)
{
    G_WS &ws = t.ws;
    g_tls_t &tls = t.tls;
    uint8_t *const pRAM = t.pRAM;
    const uint64_t capacity = t.engine->read_capacity();
    uint64_t carry = 0; // bytes of an incomplete frame kept at the start of pRAM
    int64_t n_read = 0;
    tls.so_error = 0; // an error recorded during detection is not this loop's
    relay_batch batch(&t);

    if (pending > 0) {
        n_read = static_cast<int64_t>(pending);
    } else {
        n_read = tls.recv(pRAM, capacity);
    }

    while (n_read > 0) {
        uint64_t msg_size_read = carry + static_cast<uint64_t>(n_read);
        uint8_t *frame = pRAM;
        carry = 0;

        if (!ws.enabled) {
            // Raw and TLS blocks go as they were read; a block that cuts a character goes
            // to WebSocket receivers as binary.
            relay_piece whole;
            whole.data = pRAM;
            whole.size = msg_size_read;
            fan_out(*t.engine, &t, &whole, 1);
            n_read = tls.recv(pRAM, capacity);
            continue;
        }

        // Decode every frame of this block; stop at an incomplete one or at the end. The
        // payloads stay where they were unmasked until the batch is handed over, which
        // happens before anything moves or reads into pRAM and before the loop ends.
        bool read_more = false;
        while (!read_more) {
            uint8_t *payload = nullptr;
            int64_t n = ws.decrypt(frame, msg_size_read, &payload);
            if (ws.reply_size > 0) {
                queue_control(t, ws.reply, ws.reply_size, n < 0);
                ws.reply_size = 0;
                if (n < 0)
                    return loop_end::reply;
            }
            if (n < 0)
                return loop_end::quiet; // the session is over
            if (ws.partial) {
                batch.flush();
                if (frame != pRAM)
                    memmove(pRAM, frame, msg_size_read);
                carry = msg_size_read;
                if (carry >= capacity) {
                    // Only a control frame can stay incomplete this long (data frames go
                    // on in pieces), and the read buffer always holds one.
                    print_w("!! relay(%02u)  WebSocket frame larger than the read buffer  %llu "
                            "bytes held, %llu bytes room\n",
                            t.index, static_cast<unsigned long long>(carry),
                            static_cast<unsigned long long>(capacity));
                    return loop_end::quiet;
                }
                n_read = tls.recv(pRAM + carry, capacity - carry);
                read_more = true;
                break;
            }
            uint64_t size = static_cast<uint64_t>(n);
            if (ws.piece_data && ws.msg_text && ws.stream_left > 0) {
                // A piece of a text frame that goes on in the next read: the 1 to 3 bytes
                // of a character it cuts are kept at the start of pRAM and go first in
                // the next piece, so that every piece is whole text.
                const uint32_t cut = utf8_open_tail(payload, size);
                batch.add(payload, size - cut);
                batch.flush();
                memmove(pRAM, payload + size - cut, cut);
                carry = cut;
                ws.stream_held = static_cast<uint8_t>(cut);
                n_read = tls.recv(pRAM + carry, capacity - carry);
                read_more = true;
                break;
            }
            if (ws.piece_data)
                batch.add(payload, size);
            if (!ws.more_frames) {
                batch.flush();
                break;
            }
            uint8_t *next = ws.next_frame;
            if (next <= frame || next >= frame + msg_size_read)
                return loop_end::quiet; // a decoder result that makes no progress would loop
            msg_size_read -= static_cast<uint64_t>(next - frame);
            frame = next;
        }
        if (!read_more)
            n_read = tls.recv(pRAM, capacity);
    }

    // The loop has ended on a failed or closed read. A slot that is stopping (its transport
    // closed by teardown) or a session that was dropped was ended on purpose by another
    // thread (a failed send, a slow receiver, a stop, teardown): the read that failed under
    // it is no error of its own.
    code = tls.so_error;
    if (n_read == 0 || !t.is_running() || platform_is_peer_reset(code) || t.q_closed.load() ||
        t.engine->stop_all.load())
        return loop_end::quiet;
    if (code != 0) {
        print_w("\n!! recv(%u)  so %i %i\n", t.index, static_cast<int>(tls.so),
                static_cast<int>(tls.so_copy));
        print_error(static_cast<uint32_t>(code), "");
        return loop_end::failure;
    }
    if (tls.ssl_error != 0)
        print_w("\n!! recv(%u)  TLS error %i  so %i %i\n", t.index, static_cast<int>(tls.ssl_error),
                static_cast<int>(tls.so), static_cast<int>(tls.so_copy));
    return loop_end::quiet;
}

} // namespace

// Reads the connection until it ends and relays every payload. 0, or the platform error
// code of a failed read that was reported.
int G_TASK::relay()
{
    return relay_from(*this, 0);
}

int relay_from(G_TASK &t, uint64_t pending)
{
    int code = 0;
    loop_end end = relay_loop(t, pending, code);
    t.close_queue(end == loop_end::reply ? FLUSH_MS : 0);
    return end == loop_end::failure ? code : 0;
}

void G_TASK::open_queue()
{
    lock_queue(*this);
    q_head = 0;
    q_tail = 0;
    q_half_since = 0;
    q_need = 0;
    sending = 0;
    handed = 0;
    q_closed = 0;
    q_sealed = 0;
    q_goodbye = 0;
    goodbye_done = 0;
    goodbye_notified = 0;
    dropped = 0;
    unlock_queue(*this);
}

void G_TASK::close_queue(uint32_t flush_ms)
{
    relay_end();
    if (flush_ms > 0) {
        const int64_t until = now_ms() + flush_ms;
        for (;;) {
            lock_queue(*this);
            const bool sent = used(*this) == 0 || q_closed.load();
            unlock_queue(*this);
            if ((sent && !sending.load()) || now_ms() >= until)
                break;
            sleep_ms(1);
        }
    }
    lock_queue(*this);
    q_closed = 1;
    unlock_queue(*this);
    tls.shutdown_both(); // a sender waiting for room stops at once
    wake_sources(*this);
    // The writer thread gives its role back after its current wait; without it (released
    // by teardown), nobody holds a role that was handed to it.
    while (sending.load() || q_users.load() > 0) {
        if (sending.load() && handed.load() && !send_ready.made())
            sending = 0;
        wake_sources(*this);
        sleep_ms(1);
    }
}

bool G_TASK::send_packet(const uint8_t *data, uint64_t size)
{
    relay_piece piece;
    piece.data = data;
    piece.size = size;
    return deliver(*this, &piece, 1) == 1;
}

// The writer thread: takes the sender role over when a source hands it a socket that is
// full, and sends until the queue is empty. Stays across connections; ends only when
// send_ready is released.
void G_TASK::work_w_body()
{
    for (;;) {
        if (send_ready.wait() != 0)
            return;
        if (!handed.exchange(0))
            continue; // a stale signal: the role is not ours
        send_queue(*this, send_mode::wait);
    }
}

void relay_deliver(const uint8_t *data, uint64_t size)
{
    G_SOCKET *e = engine_running();
    if (!e || e->cfg.packet_length_r < 2 || !data)
        return;
    // Whole characters per piece when the payload is text, so each piece is text too.
    const bool text = utf8_valid(data, size);
    const uint64_t most = e->read_capacity();
    relay_piece pieces[BATCH_MAX];
    uint32_t count = 0;
    uint64_t done = 0;
    while (done < size) {
        uint64_t n = size - done < most ? size - done : most;
        if (text && done + n < size)
            n -= utf8_open_tail(data + done, n);
        relay_piece &p = pieces[count++];
        p = relay_piece();
        p.data = data + done;
        p.size = n;
        p.opcode = text ? 1 : 0;
        done += n;
        if (count == BATCH_MAX || done >= size) {
            fan_out(*e, nullptr, pieces, count);
            count = 0;
        }
    }
}

void relay_set_observer(relay_observer_fn observer)
{
    payload_observer = observer;
}

void relay_goodbye_all(G_SOCKET &e)
{
    uint8_t waiting[CONFIG_MAX_CONNECTIONS] = {};
    for (uint32_t i = 0; i < e.cfg.connections; i++) {
        G_TASK &t = e.tasks[i];
        t.q_users.fetch_add(1);
        if (t.is_relaying() && !t.q_closed.load()) {
            uint8_t frame[4];
            uint64_t size = 0;
            const uint32_t v = t.ws.version;
            if (t.ws.enabled && v >= 13) {
                size = ws_close_frame(frame, WS_CLOSE_GOING_AWAY);
            } else if (t.ws.enabled && v > 0) {
                frame[0] = 0xFF; // draft-76's closing handshake
                frame[1] = 0x00;
                size = 2;
            }
            lock_queue(t);
            t.q_goodbye = 1;
            unlock_queue(t);
            queue_control(t, frame, size, true);
            waiting[i] = 1;
        }
        t.q_users.fetch_sub(1);
    }
    const int64_t until = now_ms() + GOODBYE_MS;
    for (uint32_t i = 0; i < e.cfg.connections; i++) {
        G_TASK &t = e.tasks[i];
        while (waiting[i] && !t.goodbye_done.load() && !t.q_closed.load() && now_ms() < until)
            sleep_ms(2);
    }
}
