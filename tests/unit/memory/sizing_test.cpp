// The large-page size the arena is counted in.
#include "memory/arena.h"

#include <gtest/gtest.h>

namespace
{

// Checks that the large-page size is a power of two when the system reports one, and that the
// flag's pointer may be null.
constexpr uint64_t MIB = 1 << 20;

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
