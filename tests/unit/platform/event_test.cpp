// Auto-reset events: one wait consumes one signal, signals do not count, and a handle
// stays safe to use after it was released.
#include "platform/event.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

// A thread that waits once on an event and records the wait's result.
struct waiter {
    std::atomic<bool> returned{false};
    std::atomic<int> result{1};
    std::thread t;

    explicit waiter(event_handle e)
        : t([this, e] {
              result = platform_event_wait(e);
              returned = true;
          })
    {
    }
    ~waiter()
    {
        if (t.joinable())
            t.join();
    }
    // True when the wait is still blocked after a short grace period.
    bool still_blocked()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !returned;
    }
};

TEST(PlatformEvent, NullHandleFails)
{
    EXPECT_EQ(platform_event_set(nullptr), -1);
    EXPECT_EQ(platform_event_wait(nullptr), -1);
    EXPECT_EQ(platform_event_close(nullptr), -1);
}

TEST(PlatformEvent, CreatedSignalledLetsOneWaitThrough)
{
    event_handle e = platform_event_create(true);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(platform_event_wait(e), 0);
    waiter w(e); // the signal is used up: the next wait blocks
    EXPECT_TRUE(w.still_blocked());
    EXPECT_EQ(platform_event_set(e), 0);
    w.t.join();
    EXPECT_EQ(w.result, 0);
    platform_event_close(e);
}

TEST(PlatformEvent, CreatedUnsignalledBlocksUntilSet)
{
    event_handle e = platform_event_create(false);
    ASSERT_NE(e, nullptr);
    waiter w(e);
    EXPECT_TRUE(w.still_blocked());
    EXPECT_EQ(platform_event_set(e), 0);
    w.t.join();
    EXPECT_EQ(w.result, 0);
    platform_event_close(e);
}

TEST(PlatformEvent, SetTwiceWakesOnce)
{
    event_handle e = platform_event_create(false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(platform_event_set(e), 0);
    EXPECT_EQ(platform_event_set(e), 0);
    EXPECT_EQ(platform_event_wait(e), 0);
    waiter w(e);
    EXPECT_TRUE(w.still_blocked());
    platform_event_set(e);
    w.t.join();
    platform_event_close(e);
}

TEST(PlatformEvent, ReleaseWakesBlockedWaiterAndLaterWaitsFail)
{
    platform_event e;
    e.make(false);
    ASSERT_TRUE(e.made());
    ASSERT_NE(e.handle.load(), nullptr);
    event_handle copy = e.handle.load();

    waiter w(copy);
    EXPECT_TRUE(w.still_blocked());
    e.release();
    w.t.join(); // woken for good, whatever the wait reported
    EXPECT_FALSE(e.made());
    EXPECT_EQ(e.handle.load(), nullptr);

    EXPECT_EQ(platform_event_wait(copy), -1);
    EXPECT_EQ(platform_event_set(copy), -1);
    EXPECT_EQ(e.wait(), -1);
    EXPECT_EQ(e.wait_ms(10), -1);
    e.signal(); // a released event is left alone

    e.release(); // a second release does nothing
    EXPECT_EQ(e.handle.load(), nullptr);
}

// The helper's waits: a signal is consumed once, a timed wait without one reports the
// time-out, and a waiter blocked in the helper's wait is ended by a release with -1.
TEST(PlatformEvent, HelperWaitsConsumeSignalsAndEndOnRelease)
{
    platform_event e;
    e.make(false);
    ASSERT_TRUE(e.made());
    e.signal();
    e.signal(); // events do not count
    EXPECT_EQ(e.wait_ms(1000), 0);
    EXPECT_EQ(e.wait_ms(10), 1);
    e.signal();
    EXPECT_EQ(e.wait(), 0);

    std::atomic<int> result{2};
    std::thread t([&] { result = e.wait(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result.load(), 2); // still waiting
    e.release();
    t.join();
    EXPECT_EQ(result.load(), -1);

    platform_event never;
    EXPECT_EQ(never.wait(), -1);
    EXPECT_EQ(never.wait_ms(10), -1);
    never.release(); // nothing to release
}

TEST(PlatformEvent, CloseWakesEveryWaiter)
{
    event_handle e = platform_event_create(false);
    ASSERT_NE(e, nullptr);
    std::vector<std::unique_ptr<waiter>> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.push_back(std::make_unique<waiter>(e));
    EXPECT_TRUE(waiters[0]->still_blocked());
    EXPECT_EQ(platform_event_close(e), 0);
    for (auto &w : waiters) {
        w->t.join();
        EXPECT_EQ(w->result, -1);
    }
}

// A thread reads the handle and waits just as another releases it. The handle must stay
// valid memory (the sanitizer build checks that) and the wait must end.
TEST(PlatformEvent, WaitRacingReleaseIsSafe)
{
    for (int i = 0; i < 500; ++i) {
        platform_event e;
        e.make(false);
        ASSERT_TRUE(e.made());
        event_handle copy = e.handle.load();
        std::thread t([copy] { platform_event_wait(copy); });
        e.release();
        t.join();
        EXPECT_EQ(platform_event_wait(copy), -1);
    }
}

// Two threads hand a token back and forth through two events, the shape of the writer
// hand-over. Each side must see exactly the other's last step: no lost or doubled wake.
TEST(PlatformEvent, PingPongHandsOverEveryTime)
{
    constexpr int ROUNDS = 100000;
    event_handle ping = platform_event_create(false);
    event_handle pong = platform_event_create(false);
    ASSERT_NE(ping, nullptr);
    ASSERT_NE(pong, nullptr);
    int token = 0; // written only by the side that holds the turn
    std::atomic<int> faults{0};

    std::thread other([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            if (platform_event_wait(ping) != 0 || token != 2 * i + 1)
                ++faults;
            ++token;
            platform_event_set(pong);
        }
    });
    for (int i = 0; i < ROUNDS; ++i) {
        if (token != 2 * i)
            ++faults;
        ++token;
        platform_event_set(ping);
        if (platform_event_wait(pong) != 0)
            ++faults;
    }
    other.join();
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(token, 2 * ROUNDS);
    platform_event_close(ping);
    platform_event_close(pong);
}

} // namespace
