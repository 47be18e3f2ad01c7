// The clock and the figures the process metrics publish, checked against what the test
// itself does: sleeping, spinning, touching memory, opening sockets. Portable: the Windows
// build runs it too.
#include "platform/process.h"

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "time_limit.h"

namespace
{

TEST(PlatformProcessUsage, SteadyClockFollowsASleep)
{
    int64_t before = platform_now_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    int64_t slept = platform_now_ms() - before;
    EXPECT_GE(slept, 100); // timer granularity on Windows is about 16 ms
    EXPECT_LT(slept, scaled_ms(5000));
}

TEST(PlatformProcessUsage, CpuCountMatchesTheStandardLibrary)
{
    uint32_t n = platform_cpu_count();
    EXPECT_GE(n, 1u);
    if (std::thread::hardware_concurrency() != 0) {
        EXPECT_EQ(n, std::thread::hardware_concurrency());
    }
}

TEST(PlatformProcessUsage, ResidentBytesGrowWithTouchedMemory)
{
    int64_t before = platform_resident_bytes();
    ASSERT_GT(before, 0);
    const size_t size = 64u << 20;
    std::vector<char> block(size);
    for (size_t i = 0; i < size; i += 4096)
        block[i] = 1;
    int64_t after = platform_resident_bytes();
    EXPECT_GE(after - before, static_cast<int64_t>(size / 2)) << before << " -> " << after;
    EXPECT_EQ(block[size - 4096], 1);
}

TEST(PlatformProcessUsage, OpenFdsCountsSockets)
{
    ASSERT_EQ(platform_net_start(), 0);
    int64_t before = platform_open_fds();
#ifdef _WIN32
    if (before < 0)
        GTEST_SKIP() << "the system does not count this process's handles (Wine)";
#endif
    ASSERT_GT(before, 0);
    std::vector<socket_t> opened;
    for (int i = 0; i < 8; i++) {
        socket_t s = platform_socket_for(sock_addr{}, SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
        ASSERT_NE(s, INVALID_SOCK);
        opened.push_back(s);
    }
    EXPECT_GE(platform_open_fds() - before, 8);
    for (socket_t s : opened)
        platform_closesocket(s);
    EXPECT_LT(platform_open_fds() - before, 8);
}

TEST(PlatformProcessUsage, CpuSecondsCountASpin)
{
    double before = platform_cpu_seconds();
    ASSERT_GE(before, 0.0);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    volatile uint64_t spin = 0;
    while (std::chrono::steady_clock::now() < end)
        spin = spin + 1;
    double spent = platform_cpu_seconds() - before;
    // Shared machines lend this thread only part of a processor.
    EXPECT_GT(spent, 0.05);
    EXPECT_LT(spent, 5.0 * time_scale());
}

TEST(PlatformProcessUsage, StartTimeIsShortlyBeforeNow)
{
    int64_t start = platform_start_time_unix();
    int64_t now = static_cast<int64_t>(time(nullptr));
    EXPECT_LE(start, now + 1); // the boot time Linux gives is whole seconds
    EXPECT_GT(start, now - 600) << "this test process started minutes ago at most";
}

} // namespace
