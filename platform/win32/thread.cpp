// platform/win32/thread.cpp - CreateThread with a stack reservation, waited on through the
// thread's own handle.
//
// The engine's handle is a pool object holding the kernel handle: any number of threads
// wait on the kernel handle at once, and closing the engine's handle closes the kernel
// handle only once no wait is under way, so a thread may close its own handle as it ends
// while others still wait for it.
#include "platform/thread.h"

#include <atomic>

#include "platform/win32/handle_guard.h"
#include "platform/win32/object_pool.h"

namespace
{

struct thread_object {
    handle_guard guard;
    std::atomic<bool> done{false}; // the entry has returned
    thread_entry entry = nullptr;
    void *arg = nullptr;
};

constinit object_pool<thread_object> threads;

// The engine reserves one allocation granularity (64 KiB) per thread, too little for the
// TLS library's handshake code, which needs tens of kilobytes of stack on top of what the
// relay itself uses. The reservation is address space only; memory is committed as the
// stack grows, so a floor of 1 MiB (the executable's default) costs nothing.
constexpr uint64_t STACK_FLOOR = 1u << 20;

DWORD WINAPI run_thread(void *p)
{
    thread_object *t = static_cast<thread_object *>(p);
    DWORD code = t->entry(t->arg);
    t->done.store(true);
    return code;
}

} // namespace

uint64_t platform_allocation_granularity()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwAllocationGranularity ? info.dwAllocationGranularity : 65536;
}

const char *const THREAD_CALL_CREATE =
    "CreateThread(NULL, stack, run_thread, t, STACK_SIZE_PARAM_IS_A_RESERVATION, &id)";

uint32_t platform_thread_create(thread_entry entry, void *arg, uint64_t stack_reserve,
                                thread_handle &handle, uint32_t &thread_id)
{
    thread_object *t = threads.take();
    if (!t)
        return ERROR_NOT_ENOUGH_MEMORY;
    t->entry = entry;
    t->arg = arg;

    uint64_t granularity = platform_allocation_granularity();
    uint64_t stack = stack_reserve < STACK_FLOOR ? STACK_FLOOR : stack_reserve;
    stack = (stack + granularity - 1) / granularity * granularity;

    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, static_cast<SIZE_T>(stack), run_thread, t,
                            STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
    if (!h)
        return GetLastError(); // t was never handed out; it stays in the pool
    t->guard.handle = h;
    handle = t;
    thread_id = id;
    return 0;
}

int platform_thread_wait(thread_handle handle)
{
    thread_object *t = static_cast<thread_object *>(handle);
    if (!t)
        return -1;
    if (t->done.load())
        return 0;
    // A wait that starts on a closed handle of a running thread fails at once.
    if (!t->guard.enter())
        return t->done.load() ? 0 : -1;
    WaitForSingleObject(t->guard.handle, INFINITE);
    t->guard.leave();
    return 0;
}

int platform_thread_close(thread_handle handle)
{
    thread_object *t = static_cast<thread_object *>(handle);
    if (!t)
        return -1;
    t->guard.close();
    return 0;
}
