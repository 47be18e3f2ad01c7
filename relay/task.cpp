// relay/task.cpp - G_TASK: one connection slot's life: its events, its buffers, its reader
// and writer threads, the loop that parks them between connections, and its end.
#include "relay/task.h"

#include "console/console.h"
#include "relay/socket.h"
#include "platform/event.h"
#include "platform/socket.h"
#include "platform/thread.h"

#include <atomic>
#include <chrono>
#include <thread>


namespace
{

// Waits for the thread to end, then closes its handle. Only the waiter closes a handle,
// never the thread itself, so the handle stays valid for every wait on it.
void end_thread(G_THREAD &t)
{
    if (!t.valid)
        return;
    platform_thread_wait(t.handle);
    t.valid = 0;
    platform_thread_close(t.handle);
    t.handle = nullptr;
}

// The loop that parks the client role's thread between connections: run the body while the
// slot holds a connection, otherwise wait on the start event. 0 when the slot stops (or
// stop_all ends it after a connection), -1 when the start event fails or is released.
int parked_loop(G_TASK &t, platform_event &start, void (G_TASK::*body)())
{
    if (!t.is_running())
        return 0;
    for (;;) {
        if (!t.has_connection()) {
            if (start.wait() != 0)
                return -1;
        } else {
            (t.*body)();
            t.connect_end();
            if (t.engine->stop_all)
                return 0;
        }
        if (!t.is_running())
            return 0;
    }
}

} // namespace

bool G_TASK::is_running() const
{
    const slot_state s = state_.load();
    return s == slot_state::parked || s == slot_state::connected || s == slot_state::relaying;
}

bool G_TASK::has_connection() const
{
    const slot_state s = state_.load();
    return s == slot_state::connected || s == slot_state::relaying;
}

namespace
{

bool move(std::atomic<slot_state> &state, slot_state from, slot_state to)
{
    return state.compare_exchange_strong(from, to);
}

} // namespace

bool G_TASK::connect_begin()
{
    return move(state_, slot_state::parked, slot_state::connected);
}

bool G_TASK::relay_begin()
{
    return move(state_, slot_state::connected, slot_state::relaying);
}

bool G_TASK::relay_end()
{
    return move(state_, slot_state::relaying, slot_state::connected);
}

bool G_TASK::connect_end()
{
    return move(state_, slot_state::connected, slot_state::parked) ||
           move(state_, slot_state::relaying, slot_state::parked);
}

bool G_TASK::stop()
{
    slot_state s = state_.load();
    while (s == slot_state::parked || s == slot_state::connected || s == slot_state::relaying) {
        if (state_.compare_exchange_weak(s, slot_state::stopping))
            return true;
    }
    return false;
}

G_TASK::G_TASK()
{
    send_ready.make(false);
    q_space.make(false);
}

G_TASK::~G_TASK()
{
    teardown();
}

uint32_t G_TASK::wire(uint8_t *base, uint64_t slice, uint64_t packet_length, uint64_t queue_size,
                      bool quiet_copy, bool write_copy)
{
    quiet = quiet_copy ? 1 : 0;
    write = write_copy ? 1 : 0;
    pRAM = base;
    q_base = base + slice;
    q_size = queue_size;
    q_head = 0;
    q_tail = 0;
    ws.read_capacity = engine->read_capacity();
    tls.p_recv = pRAM;
    tls.p_recv_size = packet_length;
    state_.store(slot_state::parked);

    // Both start events exist before either thread runs, and the writer starts before the
    // reader: a reader that ends at once reads thread_w, so its record must be complete.
    start_r.make(false);
    if (write)
        start_w.make(false);

    uint32_t code = 0;
    G_THREAD *records[2] = {&thread_w, &thread_r};
    thread_entry entries[2] = {bootstrap_w, bootstrap_r};
    for (int k = write ? 0 : 1; k < 2 && code == 0; ++k) {
        G_THREAD &t = *records[k];
        t.stack_size = engine->ram.granularity;
        code = platform_thread_create(entries[k], this, t.stack_size, t.handle, t.thread_id);
        if (code == 0)
            t.valid = 1;
    }
    if (code != 0)
        print_error(code, THREAD_CALL_CREATE);
    return code;
}

void G_TASK::teardown()
{
    if (state_.exchange(slot_state::torn_down) == slot_state::torn_down)
        return;

    // A reader may be blocked in accept() or about to go back to it: with the listening
    // socket closed it cannot take a new client after its connection is ended below.
    if (thread_r.valid)
        engine->close_listen();

    socket_t so = tls.so;
    if (so != INVALID_SOCK)
        print_w("\n!! server %02u  so %i %i\n", index, static_cast<int>(tls.so_copy),
                static_cast<int>(so));
    tls.close_abort = 1;
    tls.close();

    // The reader ends the writer itself (it releases the writer's events and waits for it),
    // so the writer's events are released here only after the reader is gone, and never
    // by two threads at once.
    start_r.release();
    end_thread(thread_r);
    start_w.release();
    send_ready.release();
    end_thread(thread_w);
    // No thread of this slot is left; a source of another slot may still be inside the
    // queue calls until it finds the slot no longer relaying.
    while (q_users.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    q_space.release();

    // Only now that no thread of this slot runs may its buffers go.
    pRAM = nullptr;
    ws.enabled = 0;
    tls.close_abort = 1;
    tls.close();
    ws.crypt.release();
}

int G_TASK::work_client()
{
    return parked_loop(*this, start_r, &G_TASK::work_client_body);
}

// The writer loop stays across connections (it ends only when send_ready is released), so
// the writer enters it on its first start signal whatever the connection's state by then.
// A very short first connection may already have ended when the writer wakes while a
// source has handed this slot a payload (claim taken, send_ready set): a writer that
// parked again would never give the claim back, and the reader's wait for it at the end
// of the connection would never return.
int G_TASK::work_w()
{
    if (!is_running())
        return 0;
    if (engine->cfg.listen && start_w.wait() != 0)
        return -1;
    work_w_body();
    return 0;
}

uint32_t bootstrap_r(void *task)
{
    G_TASK &t = *static_cast<G_TASK *>(task);
    if (t.start_r.wait() == 0) {
        if (!t.engine->cfg.listen)
            t.work_client();
        else
            t.work_server();
    }
    t.stop();
    // Wakes the writer wherever it waits, for good.
    t.send_ready.release();
    t.start_w.release();
    t.tls.close();
    if (t.thread_w.valid)
        platform_thread_wait(t.thread_w.handle);
    return 0;
}

uint32_t bootstrap_w(void *task)
{
    G_TASK &t = *static_cast<G_TASK *>(task);
    // In listen mode the writer parks inside work_w(); in connect mode run_client()
    // releases it only once every slot has connected or given up.
    if (t.engine->cfg.listen || t.start_w.wait() == 0)
        t.work_w();
    t.stop();
    t.start_r.release();
    t.tls.close();
    return 0;
}
