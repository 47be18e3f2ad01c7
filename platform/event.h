// platform/event.h - auto-reset events, and platform_event: an event kept beside the flag
// that says it exists.
//
// An event is signalled by platform_event_set() and un-signalled again by the one wait that
// consumes the signal (auto-reset). Setting an event that is already signalled does
// nothing: events do not count. A handle stays safe to pass to every call for the
// life of the process, also after platform_event_close(): a closed event wakes every waiter
// and every later wait fails at once, so a thread that read a handle just before another
// thread released it never touches freed memory.
//
// Events signal; they are never used as locks (a lock is a std::mutex, which lives as long
// as what it guards).
#pragma once

#include <atomic>
#include <cstdint>

using event_handle = void *;

// A new auto-reset event, signalled or not; null when none can be made.
event_handle platform_event_create(bool signalled);

// 0, or -1 on a null or closed handle.
int platform_event_set(event_handle e);

// Infinite wait. 0 when the signal was consumed, -1 when the handle is null or the event
// was closed before or during the wait.
int platform_event_wait(event_handle e);

// The same wait for at most ms milliseconds: 0 when the signal was consumed, 1 when the
// time ran out first, -1 as above.
int platform_event_wait_ms(event_handle e, uint32_t ms);

// Closes the event: wakes every waiter, fails every later wait. 0, or -1 on null.
int platform_event_close(event_handle e);

// An event with its validity flag, as the threads of one slot share it: one thread waits,
// others signal, and teardown releases it while they may still be at it. The flag and the
// handle are atomic for that reason; the flag is exchanged on release, so of two threads
// that release one event at once only one signals and closes it. A release wakes every
// waiter for good: a woken waiter re-checks the flag.
class platform_event
{
  public:
    std::atomic<event_handle> handle{nullptr};
    std::atomic<uint8_t> valid{0}; // set only once the event exists

    platform_event() = default;
    platform_event(const platform_event &) = delete;
    platform_event &operator=(const platform_event &) = delete;

    // Creates the event; valid is set only when it exists.
    void make(bool signalled)
    {
        event_handle e = platform_event_create(signalled);
        handle.store(e);
        valid.store(e ? 1 : 0);
    }

    bool made() const
    {
        return valid.load() != 0;
    }

    // Clears the flag, then signals and closes the event; a second release does nothing.
    void release()
    {
        if (valid.exchange(0) == 0)
            return;
        event_handle e = handle.load();
        platform_event_set(e);
        platform_event_close(e);
        handle.store(nullptr);
    }

    // Signals the event when it is made; a released one is left alone.
    void signal()
    {
        if (made())
            platform_event_set(handle.load());
    }

    // 0 when the signal was consumed and the event is still made; -1 when it was never
    // made, has been released (before or during the wait), or the wait failed.
    int wait()
    {
        if (!made() || platform_event_wait(handle.load()) != 0)
            return -1;
        return made() ? 0 : -1;
    }

    // The same for at most ms milliseconds: 0, 1 when the time ran out first, or -1.
    int wait_ms(uint32_t ms)
    {
        if (!made())
            return -1;
        const int r = platform_event_wait_ms(handle.load(), ms);
        if (r < 0)
            return -1;
        return made() ? r : -1;
    }
};
