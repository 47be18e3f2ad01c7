// The packet-length rules, the arena's size in large pages and where each slot's buffers lie.
#include "memory/ram.h"

#include <gtest/gtest.h>

namespace
{

constexpr uint64_t MIB = 1 << 20;
constexpr int TCP = 6;
constexpr int UDP = 17;

struct sizing_case {
    const char *what;
    uint64_t connections;
    uint64_t packet_length; // as configured
    int protocol;
    uint64_t settled; // packet length after the rules
    uint64_t slice;
    uint64_t large_pages; // of 2 MiB
};

const sizing_case sizing_cases[] = {
    {"defaults", 32, 4096, TCP, 4096, 8192, 1},
    {"small packet", 32, 1472, TCP, 1472, 4096, 1},
    {"one slot", 1, 4096, TCP, 4096, 8192, 1},
    {"header room crosses a page", 32, 4086, TCP, 4086, 4096, 1},
    {"header room one byte over", 32, 4087, TCP, 4087, 8192, 1},
    {"largest datagram over TCP", 32, 65507, TCP, 65507, 65536, 3},
    {"header room crosses 64 KiB", 32, 65527, TCP, 65527, 69632, 4},
    {"65112 over TCP", 32, 65112, TCP, 65112, 65536, 3},
    {"zero becomes the large page", 32, 0, TCP, 2 * MIB, 2 * MIB + 4096, 97},
    {"above the large page", 32, 2 * MIB + 1, TCP, 2 * MIB, 2 * MIB + 4096, 97},
    {"exactly the large page", 32, 2 * MIB, TCP, 2 * MIB, 2 * MIB + 4096, 97},
    {"65112 kept for datagrams", 32, 65112, UDP, 65112, 65536, 3},
    {"65113 cut for datagrams", 32, 65113, UDP, 65112, 65536, 3},
    {"65507 cut for datagrams", 32, 65507, UDP, 65112, 65536, 3},
    {"zero cut for datagrams", 32, 0, UDP, 65112, 65536, 3},
    {"small datagram", 32, 4096, UDP, 4096, 8192, 1},
};

TEST(RamSizing, PacketRulesAndLargePages)
{
    for (const sizing_case &c : sizing_cases) {
        SCOPED_TRACE(c.what);
        uint64_t length = c.packet_length;
        uint64_t slice = packet_rules(length, 2 * MIB, c.protocol);
        EXPECT_EQ(length, c.settled);
        EXPECT_EQ(slice, c.slice);
        uint64_t pages = arena_large_pages(c.connections, slice, 2 * MIB);
        EXPECT_EQ(pages, c.large_pages);
        EXPECT_GE(pages * 2 * MIB, c.connections * 3 * slice);
        // A full packet framed for a WebSocket receiver fits one write buffer, and both
        // write buffers fit the two slices behind the read buffer.
        EXPECT_EQ(write_buffer_size(length), length + WRITE_HEADER_ROOM);
        EXPECT_LE(2 * write_buffer_size(length), 2 * slice);
    }
}

TEST(RamSizing, SlotBuffersStayInsideTheirShare)
{
    const uint64_t lengths[] = {1, 1472, 4086, 4087, 4096, 65112, 65507, 2 * MIB};
    for (uint64_t configured : lengths) {
        SCOPED_TRACE(configured);
        uint64_t length = configured;
        uint64_t slice = packet_rules(length, 2 * MIB, TCP);
        uint64_t arena = arena_large_pages(32, slice, 2 * MIB) * 2 * MIB;
        uint8_t *base = reinterpret_cast<uint8_t *>(uintptr_t{2 * MIB}); // never dereferenced
        uint8_t *end_of_previous = base;
        for (uint32_t i = 0; i < 32; i++) {
            arena_slot s = slot_buffers(base, i, slice, length);
            uint64_t read = static_cast<uint64_t>(s.read - base);
            uint64_t first = static_cast<uint64_t>(s.write_first - base);
            uint64_t second = static_cast<uint64_t>(s.write_second - base);
            EXPECT_EQ(read, i * 3 * slice);
            EXPECT_EQ(first, read + slice);
            EXPECT_EQ(second, first + length + WRITE_HEADER_ROOM);
            EXPECT_EQ(read % SLICE_UNIT, 0u);
            EXPECT_EQ(first % SLICE_UNIT, 0u);
            EXPECT_GE(s.read, end_of_previous);
            EXPECT_LE(read + length, first);
            end_of_previous = s.write_second + write_buffer_size(length);
            EXPECT_LE(static_cast<uint64_t>(end_of_previous - base), (i + 1) * 3 * slice);
        }
        EXPECT_LE(static_cast<uint64_t>(end_of_previous - base), arena);
    }
}

TEST(RamSizing, NoArenaGivesNoBuffers)
{
    arena_slot s = slot_buffers(nullptr, 3, 8192, 4096);
    EXPECT_EQ(s.read, nullptr);
    EXPECT_EQ(s.write_first, nullptr);
    EXPECT_EQ(s.write_second, nullptr);
}

TEST(RamSizing, LargePageSizeFallsBackToTwoMiB)
{
    bool reported = true;
    uint64_t size = large_page_minimum(&reported);
    if (reported) {
        EXPECT_GT(size, 0u);
        EXPECT_EQ(size & (size - 1), 0u) << "a huge page size is a power of two";
    } else {
        EXPECT_EQ(size, 2 * MIB);
    }
    EXPECT_EQ(large_page_minimum(nullptr), size);
}

} // namespace
