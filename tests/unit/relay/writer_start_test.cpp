// A listening slot's writer that wakes on its start signal after the connection has already
// ended must still take a payload a source handed over meanwhile and give the claim back;
// otherwise the reader's wait for the claim at the end of the connection never returns.
#include "relay/socket.h"

#include "platform/event.h"
#include "relay/task.h"

#include "engine_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace
{

TEST(WriterStart, WriterWokenAfterItsConnectionEndedStillGivesTheClaimBack)
{
    G_CONFIG record;
    record.verbose = false;
    record.quiet = true;
    record.connections = 2;
    record.port_local = 0; // never bound: the slots stay parked
    testing::internal::CaptureStdout();
    auto engine = std::make_unique<G_SOCKET>(record);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(engine->configured);
    G_TASK &t = engine->tasks[1];
    ASSERT_EQ(t.write, 1);

    // The connection that started the writer is over: not working, transport closed.
    ASSERT_EQ(t.working.load(), 0);
    ASSERT_EQ(t.ws.tls.so.load(), INVALID_SOCK);
    ASSERT_EQ(platform_event_set(t.start_w), 0);

    // A source that saw the slot relaying claims its writer and hands a payload over.
    ASSERT_EQ(platform_event_wait(t.send_done), 0);
    t.p_send = t.p_write;
    t.size_send = 1;
    ASSERT_EQ(platform_event_set(t.send_ready), 0);

    // The end-of-connection wait for the claim; teardown's release ends it if it hangs.
    std::atomic<int> claimed{0};
    std::thread reader([&] { claimed = platform_event_wait(t.send_done) == 0 ? 1 : -1; });
    EXPECT_TRUE(harness::wait_until([&] { return claimed.load() != 0; }, 3000));
    engine->teardown();
    reader.join();
    EXPECT_EQ(claimed.load(), 1);
    EXPECT_EQ(t.send_result, -1); // the send on the closed transport failed, and was recorded
}

} // namespace
