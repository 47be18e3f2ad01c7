// platform/posix/memory.cpp - huge pages from the hugetlb pool, mlock, aligned blocks, and
// the failure seam the arena tests drive.
#include "platform/memory.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace
{

// Sizes the table that forced_fail() and platform_memory_fail() index by memory_call value, so
// each of those values has to stay below it.
constexpr int CALL_COUNT = 4;
constexpr uint64_t CAP_IPC_LOCK_BIT = 1ull << 14; // CAP_IPC_LOCK in CapEff

struct forced_failure {
    std::atomic<uint32_t> error{0};
    std::atomic<int> times{0};
};

forced_failure forced[CALL_COUNT];
std::atomic<bool> pretend_pool{false};
std::atomic<int64_t> short_pages{-1}; // -1: report the pages really mapped

// No success clears this, so it is worth reading only after a failed or short result, on the same
// thread.
thread_local uint32_t last_error = 0;

// True (with last_error set) when the seam makes this call fail.
bool forced_fail(memory_call call)
{
    forced_failure &f = forced[static_cast<int>(call)];
    int left = f.times.load();
    while (left > 0) {
        // A failed exchange reloads left, so racing threads use up exactly the armed number: with
        // times at 2 and three callers, two fail and the third goes on.
        if (f.times.compare_exchange_weak(left, left - 1)) {
            last_error = f.error.load();
            return true;
        }
    }
    return false;
}

// The number after `key` in a "Key:   value" file such as /proc/meminfo; -1 when absent.
int64_t proc_value(const char *path, const char *key, int base)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    char line[256];
    size_t key_length = strlen(key);
    int64_t value = -1;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, key, key_length) != 0)
            continue;
        char *end = nullptr;
        // strtoull() skips the blanks after the key and stops at the unit, so "Hugepagesize:
        // 2048 kB" gives 2048.
        unsigned long long v = strtoull(line + key_length, &end, base);
        // Without digits, end stays where parsing began and value keeps its -1.
        if (end != line + key_length)
            value = static_cast<int64_t>(v);
        break;
    }
    fclose(f);
    return value;
}

// The lock limit allows bytes: unlimited, high enough, or the process may ignore it.
bool lock_limit_allows(uint64_t bytes)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_MEMLOCK, &limit) == 0 &&
        (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= bytes))
        return true;
    // CapEff is printed in hexadecimal, hence base 16; a mask of 4000 is bit 14 alone and passes.
    int64_t caps = proc_value("/proc/self/status", "CapEff:", 16);
    return caps >= 0 && (static_cast<uint64_t>(caps) & CAP_IPC_LOCK_BIT) != 0;
}

} // namespace

const char *const MEMORY_HUGE_KIND = "hugetlb";
const char *const MEMORY_CALL_HUGE_PAGES = "mmap(MAP_HUGETLB | MAP_POPULATE)";
const char *const MEMORY_CALL_HUGE_LOCK = "mlock";
const char *const MEMORY_CALL_ALIGNED = "posix_memalign()";

// /proc/meminfo counts in KiB, so 2048 becomes 2097152 bytes. Zero means unknown, which
// platform_huge_pool_check() turns into ENOMEM.
uint64_t platform_huge_page_size()
{
    int64_t kib = proc_value("/proc/meminfo", "Hugepagesize:", 10);
    if (kib <= 0)
        return 0;
    return static_cast<uint64_t>(kib) * 1024;
}

uint64_t platform_page_size()
{
    long size = sysconf(_SC_PAGESIZE);
    // The fallback keeps the result above zero, because platform_huge_map() divides by it.
    return size > 0 ? static_cast<uint64_t>(size) : 4096;
}

// Returns 0 or the error code, which it also stores. Nothing is reserved here, so
// platform_huge_map() can still fail afterwards.
uint32_t platform_huge_pool_check(uint64_t bytes)
{
    // Tested before the pretend switch, so a test can have the pool refused even while it is
    // pretended.
    if (forced_fail(memory_call::huge_pool))
        return last_error;
    if (pretend_pool.load())
        return 0;
    // With 2 MiB pages, 100 free and 20 reserved, 80 pages or 160 MiB can be had, and one byte
    // more is ENOMEM. Ruling out free_pages <= reserved first keeps the unsigned cast from seeing
    // a negative difference.
    uint64_t huge = platform_huge_page_size();
    int64_t free_pages = proc_value("/proc/meminfo", "HugePages_Free:", 10);
    int64_t reserved = proc_value("/proc/meminfo", "HugePages_Rsvd:", 10);
    // Reserved pages are promised to mappings that have not touched them yet.
    if (huge == 0 || free_pages < 0 || reserved < 0 || free_pages <= reserved ||
        static_cast<uint64_t>(free_pages - reserved) * huge < bytes) {
        last_error = ENOMEM;
        return last_error;
    }
    if (!lock_limit_allows(bytes)) {
        last_error = EPERM;
        return last_error;
    }
    return 0;
}

// On entry pages is the count wanted, in base pages and not huge ones; on return it is the count
// received. A short mapping still returns its base, with ENOMEM stored, so the caller must compare
// pages and unmap the block itself.
void *platform_huge_map(uint64_t bytes, uint64_t &pages)
{
    uint64_t requested = pages;
    pages = 0;
    if (forced_fail(memory_call::huge_map))
        return nullptr;
    // MAP_POPULATE faults the pages in during the call instead of at first touch. A pretended pool
    // leaves out MAP_HUGETLB and gets ordinary pages.
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE;
    if (!pretend_pool.load())
        flags |= MAP_HUGETLB;
    void *base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (base == MAP_FAILED) {
        last_error = static_cast<uint32_t>(errno);
        return nullptr;
    }
    uint64_t page = platform_page_size();
    // 2 MiB over 4096-byte pages is 512; the cap below keeps the answer within what was asked.
    uint64_t received = bytes / page;
    if (received > requested)
        received = requested;
    // The exchange makes the setting one-shot, and a failed mmap() does not use it up. With 512
    // requested and 100 set, this call reports 100 and the next 512.
    int64_t forced_short = short_pages.exchange(-1);
    if (forced_short >= 0 && static_cast<uint64_t>(forced_short) < received)
        received = static_cast<uint64_t>(forced_short);
    if (received < requested)
        last_error = ENOMEM;
    pages = received;
    return base;
}

// For a hugetlb mapping munmap() wants a length that is a multiple of the huge page size. A null
// base returns -1 without storing an error.
int platform_huge_unmap(void *base, uint64_t bytes)
{
    if (!base)
        return -1;
    munlock(base, bytes); // not locked when the lock failed; harmless then
    if (munmap(base, bytes) != 0) {
        last_error = static_cast<uint32_t>(errno);
        return -1;
    }
    return 0;
}

void *platform_aligned_alloc(uint64_t bytes, uint64_t alignment)
{
    if (forced_fail(memory_call::aligned_alloc))
        return nullptr;
    void *p = nullptr;
    int rc = posix_memalign(&p, alignment, bytes);
    if (rc != 0) {
        // posix_memalign() returns its error code and does not set errno.
        last_error = static_cast<uint32_t>(rc);
        return nullptr;
    }
    return p;
}

void platform_aligned_free(void *p)
{
    free(p);
}

int platform_lock(void *base, uint64_t bytes)
{
    if (forced_fail(memory_call::lock))
        return -1;
    if (mlock(base, bytes) != 0) {
        last_error = static_cast<uint32_t>(errno);
        return -1;
    }
    return 0;
}

int platform_unlock(void *base, uint64_t bytes)
{
    if (munlock(base, bytes) != 0) {
        last_error = static_cast<uint32_t>(errno);
        return -1;
    }
    return 0;
}

uint32_t platform_memory_error()
{
    return last_error;
}

void platform_memory_fail(memory_call call, uint32_t error, int times)
{
    forced_failure &f = forced[static_cast<int>(call)];
    // The code is stored before the count, so a thread that takes one of the new failures finds
    // its code already there.
    f.error = error;
    f.times = times;
}

void platform_memory_pretend_huge_pool(bool on)
{
    pretend_pool = on;
}

void platform_memory_short_pages(uint64_t pages)
{
    short_pages = static_cast<int64_t>(pages);
}

void platform_memory_fail_clear()
{
    for (forced_failure &f : forced) {
        f.error = 0;
        f.times = 0;
    }
    pretend_pool = false;
    short_pages = -1;
}
