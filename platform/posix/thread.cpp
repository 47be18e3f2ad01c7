// platform/posix/thread.cpp - detached pthreads with a waitable "done" word.
//
// Threads are created detached, so nobody has to join them; waiting is done on the
// thread object's state word instead, which lets any number of threads wait on one
// thread and lets a wait come after the thread has long ended.
#include "platform/thread.h"

#include <atomic>
#include <cerrno>

#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/posix/futex.h"
#include "platform/posix/object_pool.h"

namespace
{

enum : uint32_t { DONE = 1, CLOSED = 2 }; // bits of thread_object::state

struct thread_object {
    std::atomic<uint32_t> state{0};
    thread_entry entry = nullptr;
    void *arg = nullptr;
};

constinit object_pool<thread_object> threads;
std::atomic<uint32_t> last_thread_id{0};

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PLATFORM_SANITIZED_STACKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLATFORM_SANITIZED_STACKS 1
#endif

// The engine reserves one allocation granularity (a page) per thread, far too little for
// the TLS library's handshake code, which needs tens of kilobytes of stack. Linux maps a
// thread stack lazily, so the reservation costs address space and not memory: a generous
// floor is free. Sanitizers grow frames several times over, hence the larger floor there.
#ifdef PLATFORM_SANITIZED_STACKS
constexpr uint64_t STACK_FLOOR = 8u << 20;
#else
constexpr uint64_t STACK_FLOOR = 1u << 20;
#endif

void *run_thread(void *p)
{
    thread_object *t = static_cast<thread_object *>(p);
    t->entry(t->arg);
    // OpenSSL keeps per-thread state (the random generators of a thread that made a TLS
    // handshake, its error queue) that a thread-exit handler frees only after this function
    // returns, which is after waiters see DONE: a process that ends right after its last
    // wait would lose it. Free it before the thread counts as done.
    OPENSSL_thread_stop();
    t->state.fetch_or(DONE);
    futex_wake(t->state);
    return nullptr;
}

} // namespace

uint64_t platform_allocation_granularity()
{
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<uint64_t>(page) : 4096;
}

const char *const THREAD_CALL_CREATE = "pthread_create(&id, &attr, run_thread, t)";

uint32_t platform_thread_create(thread_entry entry, void *arg, uint64_t stack_reserve,
                                thread_handle &handle, uint32_t &thread_id)
{
    thread_object *t = threads.take();
    if (!t)
        return ENOMEM;
    t->entry = entry;
    t->arg = arg;

    uint64_t granularity = platform_allocation_granularity();
    uint64_t stack = stack_reserve < STACK_FLOOR ? STACK_FLOOR : stack_reserve;
    stack = (stack + granularity - 1) / granularity * granularity;

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0)
        return static_cast<uint32_t>(rc);
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0)
        rc = pthread_attr_setstacksize(&attr, static_cast<size_t>(stack));
    pthread_t id;
    if (rc == 0)
        rc = pthread_create(&id, &attr, run_thread, t);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return static_cast<uint32_t>(rc); // t was never handed out; it stays in the pool
    handle = t;
    // A process-unique number for the logs; pthread_t is an address, not an identifier.
    thread_id = last_thread_id.fetch_add(1) + 1;
    return 0;
}

int platform_thread_wait(thread_handle handle)
{
    thread_object *t = static_cast<thread_object *>(handle);
    if (!t)
        return -1;
    // A thread may close its own handle just before it ends while another thread waits
    // for that end. A wait already under way therefore goes on until the thread is done;
    // only a wait that starts on a closed handle of a running thread fails.
    uint32_t s = t->state.load();
    if ((s & DONE) == 0 && (s & CLOSED) != 0)
        return -1;
    while ((s & DONE) == 0) {
        futex_wait(t->state, s);
        s = t->state.load();
    }
    return 0;
}

int platform_thread_close(thread_handle handle)
{
    thread_object *t = static_cast<thread_object *>(handle);
    if (!t)
        return -1;
    // The object is never reused, so the thread can still mark itself done in it, and a
    // late wait on the handle finds DONE and returns at once.
    t->state.fetch_or(CLOSED);
    return 0;
}
