// memory/ram.h - G_RAM: the one resident block that every connection buffer comes from.
//
// Huge pages locked in RAM when the system can supply the whole block, otherwise an
// aligned block locked when the limits allow. Sized in whole large pages; slot i owns
// slice + queue bytes from p_base + i * (slice + queue): its read buffer, then its output
// queue.
#pragma once

#include <cstdint>

#include "platform/process.h"

class G_RAM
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
    uint8_t *p_base = nullptr;    // null while nothing is held

    // 0 when p_base is set, -1 when no memory was obtained (reported).
    int allocate(uint64_t large_page_count);
    // Start of the huge-page block of size bytes, or null (diagnostics printed).
    uint8_t *allocate_huge(uint64_t bytes);
    // 0 after giving the block back, -1 when none was held.
    int deallocate();
    // deallocate(), then the whole record is zero. Returns deallocate()'s result.
    int reset();
};

// Room in a queue record beyond a packet's payload: the longest frame header (10), the
// 3 bytes of a character held back from the previous piece, and draft-76's end byte.
constexpr uint64_t RECORD_ROOM = 16;
// Bytes of every output queue kept for the control frames the connection's own reader
// answers with (pongs, the close reply), so that they never wait behind relayed data.
constexpr uint64_t CONTROL_ROOM = 512;
// The output queue per slot when none is configured: 128 KiB. It absorbs a burst of
// about 30 full packets at the default length; the arena for 32 slots then stays within
// the 8 MiB that Linux lets a process lock by default.
constexpr uint64_t DEFAULT_QUEUE_SIZE = 131072;
// The large-page size when the system reports none.
constexpr uint64_t DEFAULT_LARGE_PAGE_SIZE = 0x200000;
// Slices, read buffers and queues start on this boundary.
constexpr uint64_t SLICE_UNIT = 4096;

// The large-page size in bytes; reported (may be null) says whether the system gave it
// (2 MiB otherwise).
uint64_t large_page_minimum(bool *reported);

// 0 when the system can supply bytes of huge pages and lets this process lock them, else
// the error code that says why not: only then is the arena made of huge pages.
uint32_t enable_lock_memory(uint64_t bytes);

// The packet-length rules: settles packet_length (0 or above the large-page size becomes
// the large-page size; above 65112 becomes 65112 for protocols other than TCP) and returns
// the slice of the read buffer: the packet length rounded up to 4096.
uint64_t packet_rules(uint64_t &packet_length, uint64_t large_page_size, int so_protocol);

// The output queue's size for the configured bytes (0: the default): at least two full
// packets with their frame headers plus the control room, so that a packet always fits
// once the writer has sent the one before; rounded up to 4096.
uint64_t queue_rules(uint64_t queue_bytes, uint64_t packet_length);

// Large pages for connections slots of slice + queue bytes each.
uint64_t arena_large_pages(uint64_t connections, uint64_t slice, uint64_t queue,
                           uint64_t large_page_size);

// Slot i's buffers in an arena at p_base: the read buffer at p_base + i * (slice + queue),
// the queue slice bytes after it.
struct arena_slot {
    uint8_t *read = nullptr;
    uint8_t *queue = nullptr;
};
arena_slot slot_buffers(uint8_t *p_base, uint32_t i, uint64_t slice, uint64_t queue);
