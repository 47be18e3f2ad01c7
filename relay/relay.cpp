// relay/relay.cpp - the data path: the relay loop of a connection, the hand-over of one
// payload to a target slot, and the target's writer loop.
//
// The hand-over is two auto-reset events per target: send_done (created signalled) is the
// claim on the target's write buffers, send_ready wakes its writer. A source holds the
// claim from its wait on send_done until the payload is sent, so at most one payload is in
// flight per target and a slow target slows the sources that relay to it. While the
// target's socket takes the payload at once, the source sends it on its own thread and
// gives the claim back; only a payload that would wait wakes the writer, which finishes
// it with a blocking send.
#include "relay/task.h"

#include "relay/relay.h"

#include "console/console.h"
#include "http/metrics.h"
#include "platform/event.h"
#include "platform/socket.h"

#include <cstring>

namespace
{

// The read buffer keeps one byte spare behind what was read: the decoder writes a NUL
// after a payload.
uint64_t read_capacity()
{
    return g_packet_length - 1;
}

} // namespace

// One payload of a read, where it lies in the source's read buffer.
struct relay_piece {
    const uint8_t *data;
    uint64_t size;
};

// Payloads of one read collected before they are handed over together: one claim and one
// send per target for all the small frames of a read instead of one each.
constexpr uint32_t BATCH_MAX = 64;

static bool hand_over(G_TASK &t, const relay_piece *pieces, uint32_t count);

static std::atomic<relay_observer_fn> payload_observer{nullptr};

void relay_set_observer(relay_observer_fn observer)
{
    payload_observer = observer;
}

// Hands payloads to every other slot in its relay loop, in slot order, never back to the
// source (null: a source outside the slots). A refusal by one target does not concern the
// others.
static void fan_out(G_TASK *source, const relay_piece *pieces, uint32_t count)
{
    if (count == 0)
        return;
    const relay_observer_fn observer = source ? payload_observer.load() : nullptr;
    if (observer) {
        for (uint32_t i = 0; i < count; i++)
            observer(pieces[i].data, pieces[i].size);
    }
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < count; i++)
        bytes += pieces[i].size;
    if (source)
        g_metrics.received_bytes.fetch_add(bytes, std::memory_order_relaxed);
    for (uint32_t i = 0; i < g_connections; i++) {
        G_TASK &target = g_tasks[i];
        if (&target == source || !target.relaying)
            continue;
        hand_over(target, pieces, count);
        g_metrics.delivered_bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
}

// Reads the connection until it ends and relays every payload. 0, or the platform error
// code of a failed read that was reported.
int G_TASK::relay()
{
    return relay_from(*this, 0);
}

// A frame split over reads is kept at the start of pRAM and completed by the next read; a
// read holding several frames is decoded frame by frame before the next read.
int relay_from(G_TASK &t, uint64_t pending)
{
    G_WS &ws = t.ws;
    g_tls_t &tls = ws.tls;
    uint8_t *const pRAM = t.pRAM;
    const uint64_t capacity = read_capacity();
    uint64_t carry = 0; // bytes of an incomplete frame kept at the start of pRAM
    int64_t n_read = 0;
    tls.so_error = 0; // an error recorded during detection is not this loop's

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
            relay_piece whole = {pRAM, msg_size_read};
            fan_out(&t, &whole, 1);
            n_read = tls.recv(pRAM, capacity);
            continue;
        }

        // Decode every frame of this block; stop at an incomplete one or at the end. The
        // payloads stay where they were unmasked until the batch is handed over, which
        // happens before anything moves or reads into pRAM and before the loop ends.
        relay_piece batch[BATCH_MAX];
        uint32_t batched = 0;
        bool read_more = false;
        while (!read_more) {
            uint8_t *payload = nullptr;
            int64_t n = ws.decrypt(frame, msg_size_read, &payload);
            if (n < 0) {
                fan_out(&t, batch, batched);
                return 0; // a close frame or a protocol error: end quietly
            }
            if (ws.partial) {
                fan_out(&t, batch, batched);
                batched = 0;
                if (frame != pRAM)
                    memmove(pRAM, frame, msg_size_read);
                carry = msg_size_read;
                if (carry >= capacity) {
                    // The kept bytes fill the buffer and the frame is still not whole.
                    print_w("!! relay(%02u)  WebSocket frame larger than the read buffer  %llu "
                            "bytes held, %llu bytes room\n",
                            t.index, static_cast<unsigned long long>(carry),
                            static_cast<unsigned long long>(capacity));
                    return 0;
                }
                n_read = tls.recv(pRAM + carry, capacity - carry);
                read_more = true;
                break;
            }
            uint64_t relay_size = static_cast<uint64_t>(n);
            if (n > 0 && ws.version < 13) {
                // Draft-76 counts the NUL that replaced the 0xFF terminator: relay the
                // payload alone.
                relay_size = static_cast<uint64_t>(n) - 1;
            } else if (n > 0 && 2 + static_cast<uint64_t>(n) > msg_size_read) {
                print_w("ws.decrypt returned size beyond msg_size_read  2 + %llu > %llu\n",
                        static_cast<unsigned long long>(n),
                        static_cast<unsigned long long>(msg_size_read));
                fan_out(&t, batch, batched);
                tls.close_abort = 1;
                return 0;
            }
            // 0: a ping, a pong or an empty message was consumed; nothing to relay.
            if (relay_size > 0) {
                batch[batched++] = {payload, relay_size};
                if (batched == BATCH_MAX) {
                    fan_out(&t, batch, batched);
                    batched = 0;
                }
            }
            if (!ws.more_frames) {
                fan_out(&t, batch, batched);
                break;
            }
            uint8_t *next = payload + n;
            if (next <= frame || next >= frame + msg_size_read) {
                fan_out(&t, batch, batched);
                return 0; // a decoder result that makes no progress would loop forever
            }
            msg_size_read -= static_cast<uint64_t>(next - frame);
            frame = next;
        }
        if (!read_more)
            n_read = tls.recv(pRAM, capacity);
    }

    // The loop has ended on a failed or closed read. A transport that is already closed was
    // ended on purpose by another thread (a failed send, a stop, teardown): the read that
    // failed under it is no error of its own.
    int code = tls.so_error;
    if (n_read == 0 || !t.running || platform_is_peer_reset(code) || tls.so == INVALID_SOCK)
        return 0;
    if (code != 0) {
        print_w("\n!! recv(%u)  so %i %i\n", t.index, static_cast<int>(tls.so),
                static_cast<int>(tls.so_copy));
        print_error(static_cast<uint32_t>(code), "");
        return code;
    }
    if (tls.ssl_error != 0)
        print_w("\n!! recv(%u)  TLS error %i  so %i %i\n", t.index, static_cast<int>(tls.ssl_error),
                static_cast<int>(tls.so), static_cast<int>(tls.so_copy));
    return 0;
}

// Records a failed send. A send that fails, or that gives up part-way because the peer
// stopped reading for longer than the send time-out, ends the connection: the shutdown
// makes the task's own reader fail its next read, and the reader closes the transport.
// Closing it here, on the writer's (or a source's) thread, could let another connection be
// handed the socket number while the reader still uses it.
static void send_failed(G_TASK &t, int32_t code)
{
    socket_t so = t.ws.tls.so;
    // A transport closed under the send (the connection ended meanwhile, its reader closed
    // it) fails the send with a bad descriptor: that is the end of the connection, no
    // error of the send, and not reported.
    t.send_error = so == INVALID_SOCK ? SOCK_ERR_CONNABORTED : code;
    t.send_result = -1;
    if (so != INVALID_SOCK)
        platform_shutdown_both(so);
}

// Sends what p_send/size_send hold through the transport, waiting for room as long as the
// send time-out allows, and records the outcome.
static void send_pending(G_TASK &t)
{
    int64_t sent = t.ws.tls.send(t.p_send, t.size_send);
    if (sent > 0 && static_cast<uint64_t>(sent) >= t.size_send) {
        t.send_result = sent;
        return;
    }
    send_failed(t, sent > 0 ? SOCK_ERR_TIMEDOUT : platform_socket_error());
}

// The source holds the claim, so the writer has finished every earlier send and the
// payload may go out on the source's own thread, in order, without waking the writer.
// Whatever does not fit into the socket's send buffer now is left in p_send/size_send for
// the writer, whose blocking send waits for room (and gives up after the send time-out).
// True when the writer has to finish the send.
static bool send_direct(G_TASK &t)
{
    int64_t sent = t.ws.tls.send_nowait(t.p_send, t.size_send);
    if (sent < 0) {
        send_failed(t, platform_socket_error());
        return false;
    }
    if (static_cast<uint64_t>(sent) >= t.size_send) {
        t.send_result = sent;
        return false;
    }
    t.p_send += sent;
    t.size_send -= static_cast<uint64_t>(sent);
    return true;
}

static void give_back(G_TASK &t)
{
    event_signal(t.send_done, t.send_done_valid);
}

// Frames what fits of pieces[next] (from byte done on) behind the used bytes of the
// write buffer. Whole payloads are put behind each other; a payload that does not fit
// whole only starts in an empty buffer and is then handed over in parts, so that every
// payload reaches every target whatever its kind. Bytes of the buffer taken, from used on
// (a first frame starts where the encoder put it: p_send), 0 when none fit.
static uint64_t frame_piece(G_TASK &t, uint64_t used, const relay_piece &piece, uint64_t &done)
{
    const bool framed = t.ws.enabled;
    const uint64_t header = !framed ? 0 : t.ws.version >= 13 ? WS_FRAME_ROOM : 2;
    const uint64_t free_bytes = t.size_write - used;
    const uint64_t room = free_bytes > header ? free_bytes - header : 0;
    const uint64_t left = piece.size - done;
    uint64_t part = left < room ? left : room;
    if (part == 0 || (part < left && used > 0))
        return 0;
    uint8_t *at = t.p_write + used;
    uint64_t length = part;
    if (!framed) {
        memcpy(at, piece.data + done, part);
    } else {
        uint8_t *frame = t.ws.encode(at, free_bytes, piece.data + done, length);
        if (!frame)
            return 0;
        // The encoder leaves room for the longest header; close the gap so that the
        // frames lie back to back. The first frame may start further in.
        if (used > 0 && frame != at) {
            memmove(at, frame, length);
            frame = at;
        }
        if (used == 0)
            t.p_send = frame;
        length += static_cast<uint64_t>(frame - at);
    }
    done += part;
    return length;
}

// Copies payloads (framed when this target speaks WebSocket) into the current write
// buffer, as many as fit, and sends them: on the source's thread while the target's
// socket takes them, otherwise through the writer; then the next buffer, until all are
// handed over in order. The pieces lie in the calling source's read buffer. True when all
// of them were handed over.
static bool hand_over(G_TASK &t, const relay_piece *pieces, uint32_t count)
{
    uint32_t next = 0; // the first piece not yet handed over whole
    uint64_t done = 0; // bytes of pieces[next] already handed over
    for (;;) {
        // The claim; a failed wait finds the checks below.
        event_wait(t.send_done, t.send_done_valid);
        if (t.send_result == -1) {
            const auto code = t.send_error; // once the claim is given back, it is not ours
            give_back(t);
            if (!platform_is_peer_reset(code))
                print_error(static_cast<uint32_t>(code),
                            "!! send_packet() !! work_w() !! send(so, p_send, size_send, "
                            "SO_SEND_FLAGS)");
            return false;
        }
        if (!t.relaying || t.ws.tls.so == INVALID_SOCK) {
            give_back(t);
            return false;
        }

        uint64_t used = 0;
        t.p_send = t.p_write;
        while (next < count) {
            if (pieces[next].size > done) {
                uint64_t length = frame_piece(t, used, pieces[next], done);
                if (length == 0)
                    break;
                used += length;
            }
            if (done < pieces[next].size)
                break; // the rest of this payload goes into the next buffer
            next++;
            done = 0;
        }
        if (used == 0) {
            give_back(t);
            return false;
        }
        t.size_send = static_cast<uint64_t>(t.p_write + used - t.p_send);

        t.write_half = t.write_half ? 0 : 1;
        t.p_write = t.write_half ? t.p_write_base + t.size_write : t.p_write_base;

        if (!t.write) {
            // A slot without a writer thread sends on the source's thread.
            send_pending(t);
            give_back(t);
        } else if (send_direct(t)) {
            event_signal(t.send_ready, t.send_ready_valid); // the writer gives the claim back
        } else {
            // Read before the claim is given back: then another source may own send_result.
            const bool failed = t.send_result == -1;
            give_back(t);
            if (failed)
                continue; // the next pass reports the failure
        }
        if (next >= count)
            return true;
    }
}

void relay_deliver(const uint8_t *data, uint64_t size)
{
    if (size == 0)
        return;
    relay_piece piece = {data, size};
    fan_out(nullptr, &piece, 1);
}

bool G_TASK::send_packet(const uint8_t *data, uint64_t size)
{
    relay_piece piece = {data, size};
    return hand_over(*this, &piece, 1);
}

// The writer loop: waits for a hand-over, sends it, gives the write buffers back. Stays
// across connections; ends only when send_ready is released.
void G_TASK::work_w_body()
{
    for (;;) {
        if (event_wait(send_ready, send_ready_valid) != 0)
            return;
        send_pending(*this);
        give_back(*this);
    }
}
