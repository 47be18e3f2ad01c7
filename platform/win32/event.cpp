// platform/win32/event.cpp - auto-reset events on CreateEventW.
//
// The handle the engine holds is a pool object, not the kernel handle: the kernel handle
// is closed once nobody is inside a call with it, and the object itself stays, so a wait
// on a closed event fails at once instead of waiting on a reused handle number.
#include "platform/event.h"

#include "platform/win32/handle_guard.h"
#include "platform/win32/object_pool.h"

namespace
{

struct event_object {
    handle_guard guard;
};

constinit object_pool<event_object> events;

event_object *object_of(event_handle e)
{
    return static_cast<event_object *>(e);
}

} // namespace

event_handle platform_event_create(bool signalled)
{
    HANDLE h = CreateEventW(nullptr, FALSE, signalled ? TRUE : FALSE, nullptr);
    if (!h)
        return nullptr;
    event_object *ev = events.take();
    if (!ev) {
        CloseHandle(h);
        return nullptr;
    }
    ev->guard.handle = h;
    return ev;
}

int platform_event_set(event_handle e)
{
    event_object *ev = object_of(e);
    if (!ev || !ev->guard.enter())
        return -1;
    BOOL ok = SetEvent(ev->guard.handle);
    ev->guard.leave();
    return ok ? 0 : -1;
}

int platform_event_wait(event_handle e)
{
    event_object *ev = object_of(e);
    if (!ev || !ev->guard.enter())
        return -1;
    DWORD rc = WaitForSingleObject(ev->guard.handle, INFINITE);
    int result = rc == WAIT_OBJECT_0 ? 0 : -1;
    if (ev->guard.closed.load()) {
        // A close wakes one waiter; each woken waiter wakes the next, so all of them leave.
        SetEvent(ev->guard.handle);
        result = -1;
    }
    ev->guard.leave();
    return result;
}

int platform_event_wait_ms(event_handle e, uint32_t ms)
{
    event_object *ev = object_of(e);
    if (!ev || !ev->guard.enter())
        return -1;
    DWORD rc = WaitForSingleObject(ev->guard.handle, ms);
    int result = rc == WAIT_OBJECT_0 ? 0 : rc == WAIT_TIMEOUT ? 1 : -1;
    if (ev->guard.closed.load()) {
        SetEvent(ev->guard.handle); // pass the close on to the next waiter
        result = -1;
    }
    ev->guard.leave();
    return result;
}

int platform_event_close(event_handle e)
{
    event_object *ev = object_of(e);
    if (!ev)
        return -1;
    if (!ev->guard.enter())
        return 0; // closed before
    if (ev->guard.mark_closed())
        SetEvent(ev->guard.handle);
    ev->guard.leave();
    return 0;
}
