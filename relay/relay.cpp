// relay/relay.cpp - the data path: the relay loop of a connection, the hand-over of one
// payload to a target slot, and the target's writer loop.
//
// The hand-over is two auto-reset events per target: send_done (created signalled) is the
// claim on the target's write buffers, send_ready wakes its writer. A source holds the
// claim from its wait on send_done until the writer has sent, so at most one payload is in
// flight per target and a slow target slows the sources that relay to it.
#include "relay/task.h"

#include "relay/relay.h"

#include "console/console.h"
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

// Hands one payload to every other slot in its relay loop, in slot order, never back to
// the source. A refusal by one target does not concern the others.
static void fan_out(G_TASK *source, const uint8_t *payload, uint64_t n)
{
    for (uint32_t i = 0; i < g_connections; i++) {
        G_TASK &target = g_tasks[i];
        if (&target == source || !target.relaying)
            continue;
        target.send_packet(payload, n);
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
            fan_out(&t, pRAM, msg_size_read);
            n_read = tls.recv(pRAM, capacity);
            continue;
        }

        // Decode every frame of this block; stop at an incomplete one or at the end.
        bool read_more = false;
        while (!read_more) {
            uint8_t *payload = nullptr;
            int64_t n = ws.decrypt(frame, msg_size_read, &payload);
            if (n < 0)
                return 0; // a close frame or a protocol error: end quietly
            if (ws.partial) {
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
                tls.close_abort = 1;
                return 0;
            }
            if (relay_size > 0)
                fan_out(&t, payload, relay_size);
            // 0: a ping, a pong or an empty message was consumed; nothing to relay.
            if (!ws.more_frames)
                break;
            uint8_t *next = payload + n;
            if (next <= frame || next >= frame + msg_size_read)
                return 0; // a decoder result that makes no progress would loop forever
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

// Sends what p_send/size_send hold through the transport and records the outcome. A send
// that fails, or that gives up part-way because the peer stopped reading for longer than
// the send time-out, ends the connection: the shutdown makes the task's own reader fail
// its next read, and the reader closes the transport. Closing it here, on the writer's (or
// a source's) thread, could let another connection be handed the socket number while the
// reader still uses it.
static void send_pending(G_TASK &t)
{
    int64_t sent = t.ws.tls.send(t.p_send, t.size_send);
    if (sent > 0 && static_cast<uint64_t>(sent) >= t.size_send) {
        t.send_result = sent;
        return;
    }
    t.send_error = sent > 0 ? SOCK_ERR_TIMEDOUT : platform_socket_error();
    t.send_result = -1;
    socket_t so = t.ws.tls.so;
    if (so != INVALID_SOCK)
        platform_shutdown_both(so);
}

static void give_back(G_TASK &t)
{
    event_signal(t.send_done, t.send_done_valid);
}

// Copies one payload (framed when this target speaks WebSocket) into the current write
// buffer and hands it to the writer. data lies in the calling source's read buffer. A
// payload larger than one write buffer can frame is handed over in pieces, so that every
// payload reaches every target whatever its kind. True when all of it was handed over.
bool G_TASK::send_packet(const uint8_t *data, uint64_t size)
{
    uint64_t done = 0;
    for (;;) {
        event_wait(send_done, send_done_valid); // the claim; a failed wait finds the checks below
        if (send_result == -1) {
            give_back(*this);
            if (!platform_is_peer_reset(send_error))
                print_error(static_cast<uint32_t>(send_error),
                            "!! send_packet() !! work_w() !! send(so, p_send, size_send, "
                            "SO_SEND_FLAGS)");
            return false;
        }
        if (size == 0 || !relaying || ws.tls.so == INVALID_SOCK) {
            give_back(*this);
            return false;
        }

        // Room in one write buffer for the payload once framed.
        const bool framed = ws.enabled;
        const uint64_t header = !framed ? 0 : ws.version >= 13 ? WS_FRAME_ROOM : 2;
        uint64_t room = size_write > header ? size_write - header : 0;
        uint64_t piece = size - done < room ? size - done : room;

        uint8_t *p = nullptr;
        uint64_t length = piece;
        if (piece == 0) {
            p = nullptr;
        } else if (framed) {
            p = ws.encode(p_write, size_write, data + done, length);
        } else {
            memcpy(p_write, data + done, piece);
            p = p_write;
        }
        p_send = p;
        size_send = p ? length : 0;
        if (!p_send || size_send == 0) {
            give_back(*this);
            return false;
        }

        write_half = write_half ? 0 : 1;
        p_write = write_half ? p_write_base + size_write : p_write_base;

        if (write) {
            event_signal(send_ready, send_ready_valid); // the writer gives the claim back
        } else {
            // A slot without a writer thread sends on the source's thread.
            send_pending(*this);
            give_back(*this);
        }
        done += piece;
        if (done >= size)
            return true;
    }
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
