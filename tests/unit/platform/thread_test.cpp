// Threads: waits by any number of threads, waits after the end, close, and the stack floor.
#include "platform/thread.h"

#include "platform/event.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

// Runs until its gate event is set, then returns 7.
uint32_t gated(void *arg)
{
    platform_event_wait(static_cast<event_handle>(arg));
    return 7;
}

uint32_t at_once(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->fetch_add(1);
    return 0;
}

// Touches 256 KiB of stack: the TLS handshake needs far more than the page the engine
// asks for.
uint32_t deep_stack(void *arg)
{
    volatile char block[256 * 1024];
    memset(const_cast<char *>(block), 0x5a, sizeof block);
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof block; i += 4096)
        sum += static_cast<uint8_t>(block[i]);
    *static_cast<uint32_t *>(arg) = sum;
    return 0;
}

TEST(PlatformThread, GranularityIsAPage)
{
    uint64_t g = platform_allocation_granularity();
    EXPECT_GE(g, 4096u);
    EXPECT_EQ(g & (g - 1), 0u);
}

TEST(PlatformThread, NullHandleFails)
{
    EXPECT_EQ(platform_thread_wait(nullptr), -1);
    EXPECT_EQ(platform_thread_close(nullptr), -1);
}

TEST(PlatformThread, SeveralWaitersReturnWhenTheThreadEnds)
{
    event_handle gate = platform_event_create(false);
    ASSERT_NE(gate, nullptr);
    thread_handle h = nullptr;
    uint32_t id = 0;
    ASSERT_EQ(platform_thread_create(gated, gate, platform_allocation_granularity(), h, id), 0u);
    EXPECT_NE(id, 0u);

    std::atomic<int> returned{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (platform_thread_wait(h) != 0)
                ++failed;
            ++returned;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(returned, 0); // the thread is still parked on its gate
    platform_event_set(gate);
    for (auto &w : waiters)
        w.join();
    EXPECT_EQ(returned, 4);
    EXPECT_EQ(failed, 0);
    platform_thread_close(h);
    platform_event_close(gate);
}

TEST(PlatformThread, WaitAfterTheEndReturnsAtOnce)
{
    std::atomic<int> runs{0};
    thread_handle h = nullptr;
    uint32_t id = 0;
    ASSERT_EQ(platform_thread_create(at_once, &runs, 0, h, id), 0u);
    EXPECT_EQ(platform_thread_wait(h), 0);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(platform_thread_wait(h), 0);
    EXPECT_EQ(platform_thread_close(h), 0);
    EXPECT_EQ(platform_thread_wait(h), 0); // ended threads stay ended, closed or not
}

TEST(PlatformThread, ThreadIdsDiffer)
{
    std::atomic<int> runs{0};
    thread_handle a = nullptr, b = nullptr;
    uint32_t id_a = 0, id_b = 0;
    ASSERT_EQ(platform_thread_create(at_once, &runs, 0, a, id_a), 0u);
    ASSERT_EQ(platform_thread_create(at_once, &runs, 0, b, id_b), 0u);
    EXPECT_NE(id_a, id_b);
    platform_thread_wait(a);
    platform_thread_wait(b);
    platform_thread_close(a);
    platform_thread_close(b);
}

TEST(PlatformThread, WaitOnClosedRunningThreadFailsAtOnce)
{
    event_handle gate = platform_event_create(false);
    ASSERT_NE(gate, nullptr);
    thread_handle h = nullptr;
    uint32_t id = 0;
    ASSERT_EQ(platform_thread_create(gated, gate, 0, h, id), 0u);
    EXPECT_EQ(platform_thread_close(h), 0);
    EXPECT_EQ(platform_thread_wait(h), -1);
    platform_event_set(gate); // the thread itself runs on and ends
    platform_event_close(gate);
}

// A thread may close its own handle just before it ends while the main thread waits for
// that end: the wait must not return before the thread is done.
TEST(PlatformThread, CloseDuringWaitKeepsWaitingForTheEnd)
{
    event_handle gate = platform_event_create(false);
    ASSERT_NE(gate, nullptr);
    thread_handle h = nullptr;
    uint32_t id = 0;
    ASSERT_EQ(platform_thread_create(gated, gate, 0, h, id), 0u);
    std::atomic<int> result{1};
    std::atomic<bool> returned{false};
    std::thread w([&] {
        result = platform_thread_wait(h);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    platform_thread_close(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned);
    platform_event_set(gate);
    w.join();
    EXPECT_EQ(result, 0);
    platform_event_close(gate);
}

TEST(PlatformThread, PageSizedReservationStillGivesAUsableStack)
{
    uint32_t sum = 0;
    thread_handle h = nullptr;
    uint32_t id = 0;
    ASSERT_EQ(platform_thread_create(deep_stack, &sum, platform_allocation_granularity(), h, id),
              0u);
    EXPECT_EQ(platform_thread_wait(h), 0);
    EXPECT_EQ(sum, 64u * 0x5a);
    platform_thread_close(h);
}

} // namespace
