// platform/memory.h - resident memory: the huge-page pool, locked mappings and aligned
// blocks, whose failures can be forced in tests.
//
// Calls that can fail keep the platform's error code of the failure, which
// platform_memory_error() returns until the next failure.
#pragma once

#include <cstddef>
#include <cstdint>

// The kernel's huge page size in bytes, 0 when the system does not report one.
uint64_t platform_huge_page_size();

// The system page size in bytes.
uint64_t platform_page_size();

// 0 when the huge-page pool has bytes free and this process may lock that much; otherwise
// the error code that says why not (ENOMEM: the pool is short, EPERM: the lock limit is).
// This is what decides whether the arena is made of huge pages. On Windows: 0 when the
// privilege to lock pages could be enabled for the process, else the system's code,
// ERROR_NOT_ALL_ASSIGNED (1300) when the account lacks it.
uint32_t platform_huge_pool_check(uint64_t bytes);

// Maps bytes of huge pages, populated. pages is in/out: the system pages asked for, then the
// system pages received. The mapping, or null with pages 0.
void *platform_huge_map(uint64_t bytes, uint64_t &pages);
// Unlocks and unmaps a mapping of platform_huge_map(); 0, or -1 on null.
int platform_huge_unmap(void *base, uint64_t bytes);

// bytes aligned to alignment (a power of two, a multiple of the pointer size); null on
// failure. Given back with platform_aligned_free().
void *platform_aligned_alloc(uint64_t bytes, uint64_t alignment);
void platform_aligned_free(void *p);

// Keeps the pages in RAM: 0, or -1 when the lock limit refuses (error kept).
int platform_lock(void *base, uint64_t bytes);
int platform_unlock(void *base, uint64_t bytes);

// The error code of the last failed call above.
uint32_t platform_memory_error();

// The system calls behind these operations, as the arena's lines and error reports print
// them: every platform names the calls it really makes.
extern const char *const MEMORY_HUGE_KIND;       // the huge-page mechanism's short name
extern const char *const MEMORY_CALL_HUGE_PAGES; // platform_huge_map(): obtains the pages
extern const char *const MEMORY_CALL_HUGE_LOCK;  // platform_lock() of a huge mapping
extern const char *const MEMORY_CALL_ALIGNED;    // platform_aligned_alloc()

// Test seam. fail: the next `times` calls of `call` fail with error (huge_pool: the check
// answers error). pretend_huge_pool: the pool check says yes and huge maps are made of
// ordinary pages, for machines without a huge-page pool. short_pages: the next huge map
// reports only that many pages received. clear: everything back to the real system.
enum class memory_call { huge_pool, huge_map, lock, aligned_alloc };
void platform_memory_fail(memory_call call, uint32_t error, int times = 1);
void platform_memory_pretend_huge_pool(bool on);
void platform_memory_short_pages(uint64_t pages);
void platform_memory_fail_clear();
