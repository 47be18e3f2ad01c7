// A listening slot's writer that wakes on its start signal after the connection has already
// ended must still take over the sender role a source handed it meanwhile and give it back;
// otherwise the end of the connection, which waits for the role to be free, never returns.
#include "relay/socket.h"

#include "platform/event.h"
#include "relay/task.h"

#include "engine_harness.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{

TEST(WriterStart, WriterWokenAfterItsConnectionEndedStillGivesTheRoleBack)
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
    ASSERT_EQ(t.state(), slot_state::parked);
    ASSERT_EQ(t.tls.so.load(), INVALID_SOCK);
    ASSERT_EQ(platform_event_set(t.start_w.handle), 0);

    // A source that saw the slot relaying queued a byte, found the socket full and handed
    // the role to the writer.
    t.open_queue();
    ASSERT_TRUE(t.connect_begin());
    ASSERT_TRUE(t.relay_begin());
    t.q_base[0] = 'x';
    t.q_tail = 1;
    t.sending = 1;
    t.handed = 1;
    ASSERT_EQ(platform_event_set(t.send_ready.handle), 0);

    // The send on the closed transport fails and the role comes back.
    EXPECT_TRUE(harness::wait_until([&] { return t.sending.load() == 0; }, 3000));
    EXPECT_EQ(t.q_closed.load(), 1);
    EXPECT_TRUE(t.connect_end());
    engine->teardown();
}

} // namespace
