// Process services: error texts, the descriptor limit and the stop-signal watcher.
#include "platform/process.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace
{

TEST(PlatformProcess, ErrorTextEndsWithALineBreak)
{
    char *text = platform_error_text(ECONNRESET);
    ASSERT_NE(text, nullptr);
    std::string s(text);
    platform_free_error_text(text);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back(), '\n');
    EXPECT_EQ(s.substr(0, s.size() - 1), std::string(strerror(ECONNRESET)));
}

TEST(PlatformProcess, ErrorTextIsNullForUnknownCodes)
{
    for (uint32_t code : {100000u, 0xFFFFFFFFu, 10054u}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(platform_error_text(code), nullptr);
    }
    platform_free_error_text(nullptr); // harmless, like free()
}

// The soft limit goes up to the hard one (or stays, when it cannot move), never down, and
// the number returned is the limit now in force.
TEST(PlatformProcess, RaiseFdLimitNeverLowersItAndReportsTheLimitInForce)
{
    rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    uint64_t allowed = platform_raise_fd_limit();
    rlimit after;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_GE(allowed, before.rlim_cur);
    EXPECT_EQ(allowed, after.rlim_cur);
    if (before.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(after.rlim_cur, before.rlim_max);
    }
    EXPECT_EQ(platform_raise_fd_limit(), allowed) << "a second call finds it raised";
}

std::atomic<int> stops{0};

void record_stop(const char *name)
{
    // The first signal is SIGINT; anything else ends the child with a distinct code.
    if (strcmp(name, "SIGINT") != 0)
        _exit(3);
    stops.fetch_add(1);
}

// First SIGINT: the callback runs with the signal's name. A second signal ends the
// process at once with code 1, also while the callback's work goes on.
TEST(PlatformProcessDeathTest, SecondStopSignalExitsWithOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (platform_watch_stop_signals(record_stop) != 0)
                _exit(4);
            kill(getpid(), SIGINT);
            for (int i = 0; i < 2000 && stops.load() == 0; ++i)
                usleep(1000);
            if (stops.load() != 1)
                _exit(5);
            kill(getpid(), SIGTERM);
            for (int i = 0; i < 2000; ++i)
                usleep(1000);
            _exit(6);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(PlatformProcessDeathTest, ExitEndsWithTheGivenCode)
{
    EXPECT_EXIT(platform_exit(42), ::testing::ExitedWithCode(42), "");
}

} // namespace
