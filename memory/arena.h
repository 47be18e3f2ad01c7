// memory/arena.h - arena: the one resident block that holds the room's log.
//
// Huge pages locked in RAM when the system can supply the whole block, otherwise an
// aligned block locked when the limits allow. Sized in whole large pages.
#pragma once

#include <cstdint>

#include "platform/process.h"

class arena
{
  public:
    bool huge = false;            // huge pages reported; after allocate(): the block is huge pages
    bool locked = false;          // the fallback block is locked in RAM
    uint64_t pages_requested = 0; // system pages asked for on the huge-page path
    uint64_t pages = 0;           // system pages received
    bool report = false;          // print the progress lines on standard error
    uint64_t large_pages = 0;     // large pages the block spans
    uint64_t large_page_size = 0; // bytes
    uint64_t size = 0;            // bytes: large_pages * large_page_size
    uint8_t *base = nullptr;      // null while nothing is held

    // 0 when base is set, -1 when no memory was obtained (reported).
    int allocate(uint64_t large_page_count);
    // Start of the huge-page block of size bytes, or null (diagnostics printed).
    uint8_t *allocate_huge(uint64_t bytes);
    // 0 after giving the block back, -1 when none was held.
    int deallocate();
    // deallocate(), then the whole record is zero. Returns deallocate()'s result.
    int reset();
};

// The large-page size when the system reports none.
constexpr uint64_t DEFAULT_LARGE_PAGE_SIZE = 0x200000;

// The large-page size in bytes; reported (may be null) says whether the system gave it
// (2 MiB otherwise).
uint64_t large_page_minimum(bool *reported);

// 0 when the system can supply bytes of huge pages and lets this process lock them, else
// the error code that says why not: only then is the arena made of huge pages.
uint32_t enable_lock_memory(uint64_t bytes);
