// memory/arena.cpp - the arena: huge pages or a locked aligned block, and the lines it prints
// on standard error while it gets them.
#include "memory/arena.h"

#include "console/console.h"
#include "platform/memory.h"

#include <cinttypes>
#include <cstring>

namespace
{

// The MB figures of the progress lines: bytes shifted right by 20, as 32 bits.
uint32_t mib(uint64_t bytes)
{
    // Rounds down: 0x200000 gives 2, and anything under 1 MiB gives 0.
    return static_cast<uint32_t>(bytes >> 20);
}

const char *ok_text(bool ok)
{
    return ok ? "[OK]" : "[FAILED]";
}

} // namespace

uint64_t large_page_minimum(bool *reported)
{
    if (reported)
        *reported = false;
    uint64_t size = platform_huge_page_size();
    if (size == 0)
        return DEFAULT_LARGE_PAGE_SIZE;
    if (reported)
        *reported = true;
    return size;
}

uint32_t enable_lock_memory(uint64_t bytes)
{
    return platform_huge_pool_check(bytes);
}

// Call it only while nothing is held: base is overwritten without the old block being released. A
// failed huge-page attempt is not final, since the aligned block is tried next with the same size.
int arena::allocate(uint64_t large_page_count)
{
    large_pages = large_page_count;
    large_page_size = large_page_minimum(&huge);
    // With 2 MiB large pages, a count of 3 gives 6291456 bytes.
    size = large_page_size * large_pages;

    // Until here huge only says that the system reported a page size; from here on it also needs
    // the pool check to pass for the whole size.
    if (huge)
        huge = enable_lock_memory(size) == 0;
    if (huge) {
        base = allocate_huge(size);
        if (!base) {
            // Clearing the flag sends control into the fallback below, and later makes
            // deallocate() use the aligned release calls.
            huge = false;
            if (report)
                print_text_to(console_stream::err, "\n");
            print_error(platform_memory_error(),
                        "!! Failed to allocate physical RAM, the feature will be disabled!");
        }
    }
    if (report)
        print_text_to(console_stream::err, ":: page size %3u MB  ", mib(large_page_size));

    if (!huge) {
        base = static_cast<uint8_t *>(platform_aligned_alloc(size, large_page_size));
        // A refused lock is no error: the block is kept and used unlocked.
        locked = base && platform_lock(base, size) == 0;
        if (report)
            print_text_to(console_stream::err, ":: align %4u MB RAM at: 0x%016" PRIxPTR " %s\n",
                          mib(size), reinterpret_cast<uintptr_t>(base), locked ? "[LOCKED]" : "");
        // Locked pages are resident; touching an unlocked block would only fault it in.
        if (locked)
            memset(base, 0, size);
    }

    if (!base) {
        char text[96];
        format_text(text, sizeof text, "!! %s failed to allocate RAM!", MEMORY_CALL_ALIGNED);
        print_error(platform_memory_error(), text);
        return -1;
    }
    return 0;
}

// The mapping is given back here on every failure, so the caller only has to fall back.
uint8_t *arena::allocate_huge(uint64_t bytes)
{
    uint64_t page = platform_page_size();
    // These are system pages, not large pages: 4 MiB with 4096-byte pages asks for 1024. The map
    // call then overwrites pages with the count received, so the request is kept apart for the
    // comparison below.
    pages_requested = pages = bytes / page;

    uint8_t *block = static_cast<uint8_t *>(platform_huge_map(bytes, pages));
    const bool pages_ok = block != nullptr;                           // obtained and mapped
    const bool locked_ok = block && platform_lock(block, bytes) == 0; // and held in RAM

    if (!pages_ok || !locked_ok || report)
        print_text_to(console_stream::err, ":: %s %9u MB physical RAM at: 0x%016" PRIxPTR "\n",
                      MEMORY_HUGE_KIND, mib(page * pages), reinterpret_cast<uintptr_t>(block));

    // A locked mapping that came back with fewer pages than requested is refused too.
    if (pages_ok && locked_ok && pages >= pages_requested)
        return block;

    print_text_to(console_stream::err, "\n");
    print_text_to(console_stream::err,
                  "Requested number of pages\t%8" PRIu64 "\tRequested %5u MB\n", pages_requested,
                  mib(pages_requested * page));
    print_text_to(console_stream::err,
                  "Received  number of pages\t%8" PRIu64 "\tReceived  %5u MB\n", pages,
                  mib(pages * page));
    print_text_to(console_stream::err, "%s\t%8s\tpage size %5u bytes\n", MEMORY_CALL_HUGE_PAGES,
                  ok_text(pages_ok), static_cast<uint32_t>(page));
    print_text_to(console_stream::err, "%s\t\t%8s\n", MEMORY_CALL_HUGE_LOCK, ok_text(locked_ok));

    // Non-null here means that the lock failed or the page count fell short.
    if (block)
        platform_huge_unmap(block, bytes);
    return nullptr;
}

int arena::deallocate()
{
    if (!base)
        return -1;
    // Recomputed from the two factors, so neither may change while the block is held.
    size = large_page_size * large_pages;
    // Must come before the unmap or unlock, while the pages are still held.
    if (huge || locked)
        memset(base, 0, size);
    if (huge) {
        platform_huge_unmap(base, size);
        base = nullptr;
        return 0;
    }
    if (locked)
        platform_unlock(base, size);
    platform_aligned_free(base);
    base = nullptr;
    return 0;
}

int arena::reset()
{
    // Must run first: the assignment below clears base, the only pointer to the block. It also
    // clears report, so set that again before the next allocate() if progress lines are wanted.
    int result = deallocate();
    *this = arena();
    return result;
}
