// platform/posix/futex.h - wait and wake on a 32-bit word (Linux futex, process-private).
#pragma once

#include <atomic>
#include <cstdint>

#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// Sleeps while word holds expected. Returns on a wake, a signal, or at once when the word
// already differs; the caller re-reads the word and decides.
inline void futex_wait(std::atomic<uint32_t> &word, uint32_t expected)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}

// futex_wait() for at most ms milliseconds (relative time-out).
inline void futex_wait_ms(std::atomic<uint32_t> &word, uint32_t expected, uint32_t ms)
{
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected, &ts,
            nullptr, 0);
}

// Wakes up to count sleepers on word.
inline void futex_wake(std::atomic<uint32_t> &word, int count = INT_MAX)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
}
