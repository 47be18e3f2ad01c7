// platform/event.h - auto-reset events and the release-with-flag pattern.
//
// An event is signalled by event_set() and un-signalled again by the one wait that
// consumes the signal (auto-reset). Setting an event that is already signalled does
// nothing: events do not count. A handle stays safe to pass to every call for the
// life of the process, also after event_close(): a closed event wakes every waiter and
// every later wait fails at once, so a thread that read a handle just before another
// thread released it never touches freed memory.
#pragma once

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

// The release pattern for a handle kept beside a one-byte validity flag: when the flag
// is set, clear it, signal the event, close it and null the handle. A waiter re-checks
// its flag after it wakes, so a release wakes it for good. A second release does nothing.
void platform_event_release(event_handle &e, uint8_t &valid);

// Creates into (e, valid): valid is set only when the event exists.
void platform_event_make(event_handle &e, uint8_t &valid, bool signalled);
