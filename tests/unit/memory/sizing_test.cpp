// The packet-length rules, the arena's size in large pages and where each slot's buffers lie.
#include "memory/ram.h"

#include <gtest/gtest.h>

namespace
{

constexpr uint64_t MIB = 1 << 20;
constexpr int TCP = 6;
constexpr int UDP = 17;

constexpr uint64_t Q = DEFAULT_QUEUE_SIZE;

struct sizing_case {
    const char *what;
    uint64_t connections;
    uint64_t packet_length; // as configured
    int protocol;
    uint64_t settled;     // packet length after the rules
    uint64_t slice;       // the read buffer's share
    uint64_t large_pages; // of 2 MiB, with the default queue
};

const sizing_case sizing_cases[] = {
    {"defaults", 32, 4096, TCP, 4096, 4096, 3},
    {"small packet", 32, 1472, TCP, 1472, 4096, 3},
    {"one slot", 1, 4096, TCP, 4096, 4096, 1},
    {"one byte over a page", 32, 4097, TCP, 4097, 8192, 3},
    {"largest datagram over TCP", 32, 65507, TCP, 65507, 65536, 4},
    {"65112 over TCP", 32, 65112, TCP, 65112, 65536, 3},
    {"zero becomes the large page", 32, 0, TCP, 2 * MIB, 2 * MIB, 97},
    {"above the large page", 32, 2 * MIB + 1, TCP, 2 * MIB, 2 * MIB, 97},
    {"65112 kept for datagrams", 32, 65112, UDP, 65112, 65536, 3},
    {"65113 cut for datagrams", 32, 65113, UDP, 65112, 65536, 3},
    {"zero cut for datagrams", 32, 0, UDP, 65112, 65536, 3},
    {"small datagram", 32, 4096, UDP, 4096, 4096, 3},
};

TEST(RamSizing, PacketRulesAndLargePages)
{
    for (const sizing_case &c : sizing_cases) {
        SCOPED_TRACE(c.what);
        uint64_t length = c.packet_length;
        uint64_t slice = packet_rules(length, 2 * MIB, c.protocol);
        EXPECT_EQ(length, c.settled);
        EXPECT_EQ(slice, c.slice);
        uint64_t queue = queue_rules(0, length);
        uint64_t pages = arena_large_pages(c.connections, slice, queue, 2 * MIB);
        EXPECT_EQ(pages, c.large_pages);
        EXPECT_GE(pages * 2 * MIB, c.connections * (slice + queue));
        EXPECT_LT((pages - 1) * 2 * MIB, c.connections * (slice + queue));
    }
}

struct queue_case {
    const char *what;
    uint64_t configured; // --queue, 0 when not given
    uint64_t packet_length;
    uint64_t size;
};

// Two full packets with their frame room and the control room always fit, so a packet
// can be queued once the one before it is sent.
const queue_case queue_cases[] = {
    {"default", 0, 4096, Q},
    {"configured", 65536, 4096, 65536},
    {"rounded up to 4096", 65537, 4096, 69632},
    {"tiny raised to two packets", 1, 4096, 12288},
    {"large packets raise the default", 0, 65507, 135168}, // 2 * 65523 + 512, rounded up
    {"largest packet", 0, 2 * MIB, 2 * 2 * MIB + 4096},    // 2 * (2 MiB + 16) + 512, rounded up
};

TEST(RamSizing, QueueHoldsTwoPacketsAndTheControlRoom)
{
    for (const queue_case &c : queue_cases) {
        SCOPED_TRACE(c.what);
        uint64_t size = queue_rules(c.configured, c.packet_length);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(size % SLICE_UNIT, 0u);
        EXPECT_GE(size, 2 * (c.packet_length + RECORD_ROOM) + CONTROL_ROOM);
    }
}

TEST(RamSizing, DefaultArenaFitsTheDefaultLockLimit)
{
    uint64_t length = 4096;
    uint64_t slice = packet_rules(length, 2 * MIB, TCP);
    uint64_t pages = arena_large_pages(32, slice, queue_rules(0, length), 2 * MIB);
    EXPECT_LE(pages * 2 * MIB, 8 * MIB);
}

TEST(RamSizing, SlotBuffersStayInsideTheirShare)
{
    const uint64_t lengths[] = {1, 1472, 4096, 4097, 65112, 65507, 2 * MIB};
    for (uint64_t configured : lengths) {
        SCOPED_TRACE(configured);
        uint64_t length = configured;
        uint64_t slice = packet_rules(length, 2 * MIB, TCP);
        uint64_t queue = queue_rules(0, length);
        uint64_t arena = arena_large_pages(32, slice, queue, 2 * MIB) * 2 * MIB;
        uint8_t *base = reinterpret_cast<uint8_t *>(uintptr_t{2 * MIB}); // never dereferenced
        uint8_t *end_of_previous = base;
        for (uint32_t i = 0; i < 32; i++) {
            arena_slot s = slot_buffers(base, i, slice, queue);
            uint64_t read = static_cast<uint64_t>(s.read - base);
            uint64_t q = static_cast<uint64_t>(s.queue - base);
            EXPECT_EQ(read, i * (slice + queue));
            EXPECT_EQ(q, read + slice);
            EXPECT_EQ(read % SLICE_UNIT, 0u);
            EXPECT_EQ(q % SLICE_UNIT, 0u);
            EXPECT_GE(s.read, end_of_previous);
            EXPECT_LE(read + length, q);
            end_of_previous = s.queue + queue;
        }
        EXPECT_LE(static_cast<uint64_t>(end_of_previous - base), arena);
    }
}

TEST(RamSizing, NoArenaGivesNoBuffers)
{
    arena_slot s = slot_buffers(nullptr, 3, 8192, Q);
    EXPECT_EQ(s.read, nullptr);
    EXPECT_EQ(s.queue, nullptr);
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
