// platform/posix/event.cpp - auto-reset events on a futex word.
//
// Every relayed payload crosses two events (send_done and send_ready), so set and wait
// stay in user space when nobody sleeps: the state word carries the signal, and the
// kernel is entered only to sleep or to wake a thread that sleeps.
#include "platform/event.h"

#include "platform/posix/futex.h"
#include "platform/posix/object_pool.h"

#include <chrono>

namespace
{

enum : uint32_t { UNSIGNALLED = 0, SIGNALLED = 1, CLOSED = 2 };

struct event_object {
    std::atomic<uint32_t> state{UNSIGNALLED};
    std::atomic<uint32_t> sleepers{0}; // threads inside futex_wait (or about to be)
};

constinit object_pool<event_object> events;

event_object *object_of(event_handle e)
{
    return static_cast<event_object *>(e);
}

} // namespace

event_handle platform_event_create(bool signalled)
{
    event_object *ev = events.take();
    if (!ev)
        return nullptr;
    ev->state.store(signalled ? SIGNALLED : UNSIGNALLED);
    return ev;
}

int platform_event_set(event_handle e)
{
    event_object *ev = object_of(e);
    if (!ev)
        return -1;
    uint32_t expected = UNSIGNALLED;
    if (!ev->state.compare_exchange_strong(expected, SIGNALLED))
        return expected == CLOSED ? -1 : 0; // already signalled: events do not count
    // Sequentially consistent store above and load here pair with the sleeper's increment
    // before it reads the state: either it sees SIGNALLED or this sees the sleeper.
    if (ev->sleepers.load() > 0)
        futex_wake(ev->state, 1);
    return 0;
}

int platform_event_wait(event_handle e)
{
    event_object *ev = object_of(e);
    if (!ev)
        return -1;
    for (;;) {
        uint32_t s = ev->state.load();
        if (s == CLOSED)
            return -1;
        if (s == SIGNALLED) {
            if (ev->state.compare_exchange_weak(s, UNSIGNALLED))
                return 0;
            continue;
        }
        ev->sleepers.fetch_add(1);
        futex_wait(ev->state, UNSIGNALLED);
        ev->sleepers.fetch_sub(1);
    }
}

int platform_event_wait_ms(event_handle e, uint32_t ms)
{
    event_object *ev = object_of(e);
    if (!ev)
        return -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        uint32_t s = ev->state.load();
        if (s == CLOSED)
            return -1;
        if (s == SIGNALLED) {
            if (ev->state.compare_exchange_weak(s, UNSIGNALLED))
                return 0;
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return 1;
        ev->sleepers.fetch_add(1);
        futex_wait_ms(ev->state, UNSIGNALLED, static_cast<uint32_t>(left.count()));
        ev->sleepers.fetch_sub(1);
    }
}

int platform_event_close(event_handle e)
{
    event_object *ev = object_of(e);
    if (!ev)
        return -1;
    // The object stays in the pool for good: a thread that still holds the handle finds
    // CLOSED and fails its wait instead of touching reused memory.
    ev->state.store(CLOSED);
    futex_wake(ev->state);
    return 0;
}
