// memory/ram.h - G_RAM: the one resident block that every connection buffer comes from.
//
// Huge pages locked in RAM when the system can supply the whole block, otherwise an
// aligned block locked when the limits allow. Sized in whole large pages; slot i owns the
// three slices from p_base + i * 3 * slice: its read buffer, then its two write buffers
// back to back.
#pragma once

#include <cstdint>

#include "platform/process.h"

class G_RAM
{
  public:
    bool use_awe = false;         // huge pages reported; after allocate(): the block is huge pages
    bool locked = false;          // the fallback block is locked in RAM
    uint64_t pages_requested = 0; // system pages asked for on the huge-page path
    uint64_t pages = 0;           // system pages received
    uint64_t pfn_size = 0;        // bytes of aPFNs
    uint64_t *aPFNs = nullptr;    // address of each system page of the huge-page mapping
    void *h_process = nullptr;    // stays null: the pool check needs no process or token
    void *h_token = nullptr;      // handle on POSIX
    bool report = false;          // print the progress lines on standard error
    uint64_t granularity = 0;     // allocation granularity, the thread stack reservation
    uint64_t large_pages = 0;     // large pages the block spans
    uint64_t large_page_size = 0; // bytes
    uint64_t size = 0;            // bytes: large_pages * large_page_size
    uint8_t *p_base = nullptr;    // null while nothing is held

    // 0 when p_base is set, -1 when no memory was obtained (reported).
    int allocate(uint64_t large_page_count);
    // Start of the huge-page block of size bytes, or null (diagnostics printed).
    uint8_t *allocate_awe(uint64_t bytes);
    // 0 after giving the block back, -1 when none was held.
    int deallocate();
    // deallocate(), then the whole record is zero. Returns deallocate()'s result.
    int reset();
};

// Room in a write buffer beyond a full packet for the longest server frame header (2 bytes,
// then an 8-byte length), so a full packet framed for a WebSocket receiver still fits.
constexpr uint64_t WRITE_HEADER_ROOM = 10;
// The large-page size when the system reports none.
constexpr uint64_t DEFAULT_LARGE_PAGE_SIZE = 0x200000;
// Slices, read buffers and first write buffers start on this boundary.
constexpr uint64_t SLICE_UNIT = 4096;

// The large-page size in bytes; reported (may be null) says whether the system gave it
// (2 MiB otherwise).
uint64_t large_page_minimum(bool *reported);

// 0 when the huge-page pool and the lock limit can supply bytes, else the error code that
// says why not. Stands in for the lock-memory privilege: only then is the arena made of
// huge pages.
uint32_t enable_lock_memory(uint64_t bytes);

// Bytes of one write buffer for a packet length: the payload plus WRITE_HEADER_ROOM.
uint64_t write_buffer_size(uint64_t packet_length);

// The packet-length rules: settles packet_length (0 or above the large-page size becomes
// the large-page size; above 65112 becomes 65112 for protocols other than TCP) and returns
// the slice: the packet length plus room for the longest frame header, rounded up to 4096.
uint64_t packet_rules(uint64_t &packet_length, uint64_t large_page_size, int so_protocol);

// Large pages for connections slots of three slices each.
uint64_t arena_large_pages(uint64_t connections, uint64_t slice, uint64_t large_page_size);

// Slot i's buffers in an arena at p_base: the read buffer at p_base + i * 3 * slice, the
// first write buffer slice bytes after it and the second right behind the first.
struct arena_slot {
    uint8_t *read = nullptr;
    uint8_t *write_first = nullptr;
    uint8_t *write_second = nullptr;
};
arena_slot slot_buffers(uint8_t *p_base, uint32_t i, uint64_t slice, uint64_t packet_length);
