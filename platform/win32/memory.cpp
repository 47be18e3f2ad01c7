// platform/win32/memory.cpp - physical pages through AWE under the lock-memory privilege,
// VirtualLock, aligned blocks, and the failure seam the arena tests drive.
#include "platform/memory.h"

#include <atomic>
#include <cstdlib>
#include <malloc.h>

#include <windows.h>

namespace
{

constexpr int CALL_COUNT = 4;

struct forced_failure {
    std::atomic<uint32_t> error{0};
    std::atomic<int> times{0};
};

forced_failure forced[CALL_COUNT];
std::atomic<bool> pretend_pool{false};
std::atomic<int64_t> short_pages{-1}; // -1: report the pages really received

thread_local uint32_t last_error = 0;

// The access token stays open for the rest of the run once opened.
HANDLE process_token = nullptr;

// An AWE mapping as platform_huge_unmap() needs it back: the physical pages are freed
// through their page-number array, which lives on the process heap until the unmap.
struct awe_mapping {
    void *base = nullptr;
    uint64_t bytes = 0;
    ULONG_PTR pages = 0;
    ULONG_PTR *pfns = nullptr;
    bool physical = false; // AWE pages; false for the ordinary pages of pretend mode
};

constexpr int MAX_MAPPINGS = 8;
awe_mapping mappings[MAX_MAPPINGS];
SRWLOCK mappings_lock = SRWLOCK_INIT;

bool forced_fail(memory_call call)
{
    forced_failure &f = forced[static_cast<int>(call)];
    int left = f.times.load();
    while (left > 0) {
        if (f.times.compare_exchange_weak(left, left - 1)) {
            last_error = f.error.load();
            return true;
        }
    }
    return false;
}

// The system's code for the failure just seen; allocators that set none report a lack
// of memory.
uint32_t system_error()
{
    DWORD code = GetLastError();
    return code ? code : ERROR_NOT_ENOUGH_MEMORY;
}

bool remember(const awe_mapping &m)
{
    AcquireSRWLockExclusive(&mappings_lock);
    for (awe_mapping &slot : mappings) {
        if (!slot.base) {
            slot = m;
            ReleaseSRWLockExclusive(&mappings_lock);
            return true;
        }
    }
    ReleaseSRWLockExclusive(&mappings_lock);
    return false;
}

// Takes the mapping at base out of the table; false when there is none.
bool forget(void *base, awe_mapping &out)
{
    AcquireSRWLockExclusive(&mappings_lock);
    for (awe_mapping &slot : mappings) {
        if (slot.base == base) {
            out = slot;
            slot = awe_mapping();
            ReleaseSRWLockExclusive(&mappings_lock);
            return true;
        }
    }
    ReleaseSRWLockExclusive(&mappings_lock);
    return false;
}

// True when [base, base + bytes) lies in an AWE mapping: its pages are physical and never
// paged out, so it needs no lock (and VirtualLock refuses such a range).
bool in_awe_mapping(void *base, uint64_t bytes)
{
    uintptr_t from = reinterpret_cast<uintptr_t>(base);
    bool found = false;
    AcquireSRWLockShared(&mappings_lock);
    for (const awe_mapping &m : mappings) {
        uintptr_t start = reinterpret_cast<uintptr_t>(m.base);
        if (m.base && m.physical && from >= start && from + bytes <= start + m.bytes)
            found = true;
    }
    ReleaseSRWLockShared(&mappings_lock);
    return found;
}

// The page-number array of count pages on the process heap, or null with the error kept.
ULONG_PTR *alloc_pfns(uint64_t count)
{
    void *p = HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(count * sizeof(ULONG_PTR)));
    if (!p)
        last_error = ERROR_NOT_ENOUGH_MEMORY; // HeapAlloc sets no error code
    return static_cast<ULONG_PTR *>(p);
}

void free_pfns(ULONG_PTR *pfns)
{
    if (pfns)
        HeapFree(GetProcessHeap(), 0, pfns);
}

// Frees the physical pages and then their page-number array.
void free_physical(ULONG_PTR pages, ULONG_PTR *pfns)
{
    if (pages > 0)
        FreeUserPhysicalPages(GetCurrentProcess(), &pages, pfns);
    free_pfns(pfns);
}

// VirtualLock counts against the working-set minimum, which is a few hundred kilobytes by
// default: raise it to the block and eight large pages of room before the block is locked.
void raise_working_set(uint64_t bytes)
{
    uint64_t large_page = platform_huge_page_size();
    if (large_page == 0)
        large_page = 0x200000;
    SIZE_T size = static_cast<SIZE_T>(bytes + 8 * large_page);
    SetProcessWorkingSetSize(GetCurrentProcess(), size, size);
}

// Enables SeLockMemoryPrivilege in the process token: 0, or the error code. An adjustment
// that succeeds without granting the privilege reports ERROR_NOT_ALL_ASSIGNED.
uint32_t enable_lock_memory()
{
    if (!process_token &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY,
                          &process_token)) {
        process_token = nullptr;
        return system_error();
    }
    TOKEN_PRIVILEGES tp;
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!LookupPrivilegeValueW(nullptr, L"SeLockMemoryPrivilege", &tp.Privileges[0].Luid))
        return system_error();
    SetLastError(0);
    if (!AdjustTokenPrivileges(process_token, FALSE, &tp, 0, nullptr, nullptr))
        return system_error();
    return GetLastError(); // ERROR_NOT_ALL_ASSIGNED when the account lacks the privilege
}

// pretend mode: committed ordinary pages stand in for the physical ones.
void *map_ordinary(uint64_t bytes, uint64_t requested, uint64_t &pages)
{
    void *base = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!base) {
        last_error = system_error();
        return nullptr;
    }
    uint64_t page = platform_page_size();
    uint64_t received = bytes / page < requested ? bytes / page : requested;
    awe_mapping m;
    m.base = base;
    m.bytes = bytes;
    remember(m);
    pages = received;
    return base;
}

} // namespace

const char *const MEMORY_HUGE_KIND = "AWE";
const char *const MEMORY_CALL_HUGE_PAGES = "AllocateUserPhysicalPages";
const char *const MEMORY_CALL_HUGE_LOCK = "MapUserPhysicalPages";
const char *const MEMORY_CALL_ALIGNED = "_aligned_malloc()";

uint64_t platform_huge_page_size()
{
    // Looked up at run time: the call is missing from old systems.
    HMODULE kernel = LoadLibraryExW(L"kernel32.dll", nullptr, DONT_RESOLVE_DLL_REFERENCES);
    if (!kernel)
        return 0;
    using large_page_minimum_fn = SIZE_T(WINAPI *)();
    auto fn = reinterpret_cast<large_page_minimum_fn>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel, "GetLargePageMinimum")));
    uint64_t size = fn ? fn() : 0;
    FreeLibrary(kernel);
    return size;
}

uint64_t platform_page_size()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize ? info.dwPageSize : 4096;
}

uint32_t platform_huge_pool_check(uint64_t)
{
    if (forced_fail(memory_call::huge_pool))
        return last_error;
    if (pretend_pool.load())
        return 0;
    uint32_t code = enable_lock_memory();
    if (code != 0)
        last_error = code;
    return code;
}

void *platform_huge_map(uint64_t bytes, uint64_t &pages)
{
    uint64_t requested = pages;
    pages = 0;
    if (forced_fail(memory_call::huge_map))
        return nullptr;
    void *base = nullptr;
    uint64_t received = 0;
    if (pretend_pool.load()) {
        base = map_ordinary(bytes, requested, received);
        if (!base)
            return nullptr;
    } else {
        ULONG_PTR *pfns = alloc_pfns(requested);
        if (!pfns)
            return nullptr; // the heap's error is kept
        ULONG_PTR count = static_cast<ULONG_PTR>(requested);
        if (!AllocateUserPhysicalPages(GetCurrentProcess(), &count, pfns)) {
            last_error = system_error();
            free_pfns(pfns);
            return nullptr;
        }
        base = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_PHYSICAL, PAGE_READWRITE);
        if (!base || !MapUserPhysicalPages(base, count, pfns)) {
            last_error = system_error();
            if (base)
                VirtualFree(base, 0, MEM_RELEASE);
            free_physical(count, pfns);
            return nullptr;
        }
        awe_mapping m;
        m.base = base;
        m.bytes = bytes;
        m.pages = count;
        m.pfns = pfns;
        m.physical = true;
        if (!remember(m)) {
            last_error = ERROR_TOO_MANY_OPEN_FILES;
            MapUserPhysicalPages(base, count, nullptr);
            VirtualFree(base, 0, MEM_RELEASE);
            free_physical(count, pfns);
            return nullptr;
        }
        received = count;
    }
    int64_t forced_short = short_pages.exchange(-1);
    if (forced_short >= 0 && static_cast<uint64_t>(forced_short) < received)
        received = static_cast<uint64_t>(forced_short);
    if (received < requested)
        last_error = ERROR_NOT_ENOUGH_MEMORY;
    pages = received;
    return base;
}

int platform_huge_unmap(void *base, uint64_t)
{
    if (!base)
        return -1;
    awe_mapping m;
    if (!forget(base, m)) {
        last_error = ERROR_INVALID_ADDRESS;
        return -1;
    }
    if (m.physical)
        MapUserPhysicalPages(base, m.pages, nullptr);
    if (!VirtualFree(base, 0, MEM_RELEASE)) {
        last_error = system_error();
        return -1;
    }
    if (m.physical)
        free_physical(m.pages, m.pfns);
    return 0;
}

void *platform_aligned_alloc(uint64_t bytes, uint64_t alignment)
{
    if (forced_fail(memory_call::aligned_alloc))
        return nullptr;
    SetLastError(0);
    void *p = _aligned_malloc(static_cast<size_t>(bytes), static_cast<size_t>(alignment));
    if (!p)
        last_error = system_error();
    return p;
}

void platform_aligned_free(void *p)
{
    _aligned_free(p);
}

int platform_lock(void *base, uint64_t bytes)
{
    if (forced_fail(memory_call::lock))
        return -1;
    if (in_awe_mapping(base, bytes))
        return 0;
    raise_working_set(bytes);
    if (!VirtualLock(base, static_cast<SIZE_T>(bytes))) {
        last_error = system_error();
        return -1;
    }
    return 0;
}

int platform_unlock(void *base, uint64_t bytes)
{
    if (in_awe_mapping(base, bytes))
        return 0;
    if (!VirtualUnlock(base, static_cast<SIZE_T>(bytes))) {
        last_error = system_error();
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
