// The slots' life: what start-up gives each configured slot, and that teardown ends every
// thread and clears every flag before the arena goes, whatever the slots were doing.
#include "relay/socket.h"

#include "memory/ram.h"
#include "platform/event.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "relay/task.h"
#include "tls/tls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

G_CONFIG quiet_record(uint16_t connections)
{
    G_CONFIG c;
    c.verbose = false;
    c.quiet = true;
    c.connections = connections;
    c.port_local = 0; // never bound here
    return c;
}

std::unique_ptr<G_SOCKET> start_engine(const G_CONFIG &record)
{
    testing::internal::CaptureStdout();
    auto engine = std::make_unique<G_SOCKET>(record);
    testing::internal::GetCapturedStdout();
    return engine;
}

// Every thread handle of the engine, taken before teardown closes them.
std::vector<thread_handle> thread_handles(const G_SOCKET &engine)
{
    std::vector<thread_handle> handles;
    for (const G_TASK &t : engine.tasks) {
        if (t.thread_r.valid)
            handles.push_back(t.thread_r.handle);
        if (t.thread_w.valid)
            handles.push_back(t.thread_w.handle);
    }
    return handles;
}

// A wait on a closed handle returns at once: 0 when the thread has ended, -1 when it
// still runs. So this never blocks, and tells whether teardown really waited.
void expect_all_ended(const std::vector<thread_handle> &handles)
{
    for (thread_handle h : handles)
        EXPECT_EQ(platform_thread_wait(h), 0);
}

void expect_torn_down(const G_SOCKET &engine)
{
    for (const G_TASK &t : engine.tasks) {
        SCOPED_TRACE(t.index);
        EXPECT_EQ(t.state(), slot_state::torn_down);
        EXPECT_FALSE(t.is_running());
        EXPECT_FALSE(t.has_connection());
        EXPECT_FALSE(t.start_r.made());
        EXPECT_FALSE(t.start_w.made());
        EXPECT_FALSE(t.send_ready.made());
        EXPECT_FALSE(t.q_space.made());
        EXPECT_EQ(t.thread_r.valid, 0);
        EXPECT_EQ(t.thread_w.valid, 0);
        EXPECT_EQ(t.thread_r.handle, nullptr);
        EXPECT_EQ(t.thread_w.handle, nullptr);
        EXPECT_EQ(t.pRAM, nullptr);
        EXPECT_EQ(t.ws.enabled.load(), 0);
        EXPECT_EQ(t.tls.so.load(), INVALID_SOCK);
    }
    EXPECT_FALSE(engine.configured);
    EXPECT_EQ(engine.ram.p_base, nullptr);
    EXPECT_EQ(tls_available.load(), 0);
    EXPECT_EQ(ssl_ctx.load(), nullptr);
    EXPECT_EQ(engine.so_listen.load(), INVALID_SOCK);
    EXPECT_EQ(engine_running(), nullptr);
}

class SlotLifecycle : public testing::TestWithParam<uint16_t>
{
};

TEST_P(SlotLifecycle, StartUpWiresConfiguredSlotsAndTeardownEndsEveryThread)
{
    const uint16_t n = GetParam();
    std::unique_ptr<G_SOCKET> engine = start_engine(quiet_record(n));
    ASSERT_TRUE(engine->configured);
    ASSERT_NE(engine->ram.p_base, nullptr);

    uint64_t packet_length = 4096;
    uint64_t slice = packet_rules(packet_length, engine->ram.large_page_size, 6);
    uint64_t queue = queue_rules(0, packet_length);
    EXPECT_EQ(engine_running(), engine.get());
    EXPECT_EQ(engine->cfg.connections, n);
    EXPECT_EQ(engine->cfg.packet_length_r, 4096u);
    EXPECT_EQ(engine->read_capacity(), 4095u);
    EXPECT_TRUE(engine->cfg.listen);
    EXPECT_EQ(engine->queue_size, queue);

    for (uint32_t i = 0; i < CONFIG_MAX_CONNECTIONS; ++i) {
        SCOPED_TRACE(i);
        const G_TASK &t = engine->tasks[i];
        EXPECT_EQ(t.index, i);
        EXPECT_EQ(t.engine, engine.get());
        EXPECT_TRUE(t.send_ready.made());
        EXPECT_TRUE(t.q_space.made());
        if (i >= n) {
            EXPECT_EQ(t.state(), slot_state::idle);
            EXPECT_EQ(t.pRAM, nullptr);
            EXPECT_EQ(t.thread_r.valid, 0);
            EXPECT_EQ(t.thread_w.valid, 0);
            EXPECT_FALSE(t.start_r.made());
            continue;
        }
        EXPECT_EQ(t.state(), slot_state::parked);
        EXPECT_EQ(t.quiet, 1);
        EXPECT_EQ(t.write, 1);
        EXPECT_EQ(t.pRAM, engine->ram.p_base + i * (slice + queue));
        EXPECT_EQ(t.q_base, t.pRAM + slice);
        EXPECT_EQ(t.q_size, queue);
        EXPECT_LE(t.q_base + t.q_size, engine->ram.p_base + engine->ram.size);
        EXPECT_EQ(t.tls.p_recv, t.pRAM);
        EXPECT_EQ(t.tls.p_recv_size, 4096u);
        EXPECT_TRUE(t.start_r.made());
        EXPECT_TRUE(t.start_w.made());
        EXPECT_EQ(t.thread_r.valid, 1);
        EXPECT_EQ(t.thread_w.valid, 1);
        EXPECT_EQ(t.ws.read_capacity, 4095u);
        EXPECT_EQ(t.thread_r.stack_size, platform_allocation_granularity());
        EXPECT_EQ(t.thread_w.stack_size, platform_allocation_granularity());
        EXPECT_NE(t.thread_r.thread_id, t.thread_w.thread_id);
    }

    std::vector<thread_handle> handles = thread_handles(*engine);
    EXPECT_EQ(handles.size(), 2u * n);
    engine->teardown();
    expect_all_ended(handles);
    expect_torn_down(*engine);

    // A second teardown, and the destructor after it, do nothing more.
    engine->teardown();
    expect_torn_down(*engine);
    engine.reset();
}

INSTANTIATE_TEST_SUITE_P(Connections, SlotLifecycle, testing::Values(1, 3, 32));

// A record is settled as the command line would be: too many slots become 32 (with the
// message), and without write no slot gets a writer thread or its start event.
TEST(SlotLifecycleRecord, SettlesTheCountAndHonoursWriteOff)
{
    G_CONFIG record = quiet_record(40);
    record.write = false;
    testing::internal::CaptureStderr();
    auto engine = std::make_unique<G_SOCKET>(record);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("!! at most 32 clients at once: --connections reduced to 32\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(engine->cfg.connections, 32);
    EXPECT_EQ(engine_running(), engine.get());
    for (const G_TASK &t : engine->tasks) {
        SCOPED_TRACE(t.index);
        EXPECT_EQ(t.write, 0);
        EXPECT_EQ(t.thread_r.valid, 1);
        EXPECT_EQ(t.thread_w.valid, 0);
        EXPECT_FALSE(t.start_w.made());
    }
    std::vector<thread_handle> handles = thread_handles(*engine);
    EXPECT_EQ(handles.size(), 32u);
    engine->teardown();
    expect_all_ended(handles);
    expect_torn_down(*engine);
}

TEST(SlotLifecycleUsage, RejectedCommandLineStartsNothing)
{
    std::string name = "polyrelay";
    std::string help = "-h";
    char *argv[] = {name.data(), help.data(), nullptr};
    testing::internal::CaptureStdout();
    auto engine = std::make_unique<G_SOCKET>(2, argv);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(engine->configured);
    EXPECT_EQ(engine->ram.p_base, nullptr);
    EXPECT_EQ(engine_running(), nullptr);
    for (const G_TASK &t : engine->tasks) {
        EXPECT_EQ(t.thread_r.valid, 0);
        EXPECT_EQ(t.thread_w.valid, 0);
        EXPECT_EQ(t.pRAM, nullptr);
    }
    engine->teardown();
    expect_torn_down(*engine);
}

// One step of a slot's life: a transition, whether it may move from where the slot is,
// and where the slot is afterwards.
struct state_step {
    const char *what;
    bool (G_TASK::*move)();
    bool moves;
    slot_state after;
};

const state_step life_steps[] = {
    {"no relaying without a connection", &G_TASK::relay_begin, false, slot_state::parked},
    {"nothing to stop relaying", &G_TASK::relay_end, false, slot_state::parked},
    {"no connection to end", &G_TASK::connect_end, false, slot_state::parked},
    {"a connection is assigned", &G_TASK::connect_begin, true, slot_state::connected},
    {"only one connection at a time", &G_TASK::connect_begin, false, slot_state::connected},
    {"relaying begins", &G_TASK::relay_begin, true, slot_state::relaying},
    {"relaying begins once", &G_TASK::relay_begin, false, slot_state::relaying},
    {"a relaying connection cannot be assigned again", &G_TASK::connect_begin, false,
     slot_state::relaying},
    {"relaying ends, the connection stays", &G_TASK::relay_end, true, slot_state::connected},
    {"relaying ends once", &G_TASK::relay_end, false, slot_state::connected},
    {"relaying again", &G_TASK::relay_begin, true, slot_state::relaying},
    {"a relaying connection ends", &G_TASK::connect_end, true, slot_state::parked},
    {"the next connection", &G_TASK::connect_begin, true, slot_state::connected},
    {"a stop while connected", &G_TASK::stop, true, slot_state::stopping},
    {"a stop is taken once", &G_TASK::stop, false, slot_state::stopping},
    {"the ending connection does not park a stopping slot", &G_TASK::connect_end, false,
     slot_state::stopping},
    {"a stopping slot takes no connection", &G_TASK::connect_begin, false, slot_state::stopping},
    {"a stopping slot does not relay", &G_TASK::relay_begin, false, slot_state::stopping},
};

// A parked slot (its threads wait on their start events, which the steps never signal)
// walks through its life; every transition from a state it does not start from is refused
// and changes nothing.
TEST(SlotState, TransitionsRefuseMovesFromOtherStates)
{
    std::unique_ptr<G_SOCKET> engine = start_engine(quiet_record(2));
    G_TASK &t = engine->tasks[1];
    ASSERT_EQ(t.state(), slot_state::parked);
    ASSERT_TRUE(t.is_running());
    for (const state_step &step : life_steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ((t.*step.move)(), step.moves);
        EXPECT_EQ(t.state(), step.after);
        EXPECT_EQ(t.is_relaying(), step.after == slot_state::relaying);
        EXPECT_EQ(t.has_connection(),
                  step.after == slot_state::connected || step.after == slot_state::relaying);
        EXPECT_EQ(t.is_running(), t.has_connection() || step.after == slot_state::parked);
    }
    // A slot beyond the configured count was never wired: a stop does not apply to it, and
    // it takes no connection.
    G_TASK &unwired = engine->tasks[2];
    EXPECT_EQ(unwired.state(), slot_state::idle);
    EXPECT_FALSE(unwired.stop());
    EXPECT_FALSE(unwired.connect_begin());
    EXPECT_EQ(unwired.state(), slot_state::idle);

    engine->teardown();
    for (const G_TASK *slot : {&t, &unwired}) {
        EXPECT_EQ(slot->state(), slot_state::torn_down);
    }
    EXPECT_FALSE(t.stop());
    EXPECT_FALSE(t.connect_begin());
    EXPECT_EQ(t.state(), slot_state::torn_down);
}

// Readers released into the accept loop block in accept() on the shared listening socket;
// teardown must get them out of it and wait for them, not leave them running.
TEST(SlotLifecycleListen, TeardownEndsReadersBlockedInAccept)
{
    std::unique_ptr<G_SOCKET> engine = start_engine(quiet_record(4));
    socket_t s = platform_socket(SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
    ASSERT_NE(s, INVALID_SOCK);
    sock_addr4 loopback;
    loopback.addr = platform_inet_addr("127.0.0.1");
    loopback.port = 0;
    ASSERT_EQ(platform_bind(s, loopback), 0);
    ASSERT_EQ(platform_listen(s, 4), 0);
    engine->so_listen = s;
    for (G_TASK &t : engine->tasks)
        platform_event_set(t.start_r.handle);

    // Give the readers time to reach accept(); teardown must work either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<thread_handle> handles = thread_handles(*engine);
    testing::internal::CaptureStdout();
    engine->teardown();
    std::string out = testing::internal::GetCapturedStdout();
    expect_all_ended(handles);
    expect_torn_down(*engine);
    EXPECT_EQ(out.find("!! "), std::string::npos) << out;
}

// A slot that still serves a client when teardown reaches it: its connection is ended
// with the "server .. so" line, and its reader and writer are waited for, not killed.
TEST(SlotLifecycleListen, TeardownEndsASlotThatServesAClient)
{
    std::unique_ptr<G_SOCKET> engine = start_engine(quiet_record(2));
    socket_t s = platform_socket(SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
    ASSERT_NE(s, INVALID_SOCK);
    sock_addr4 loopback;
    loopback.addr = platform_inet_addr("127.0.0.1");
    ASSERT_EQ(platform_bind(s, loopback), 0);
    ASSERT_EQ(platform_listen(s, 2), 0);
    loopback.port = platform_htons(platform_local_port(s));
    engine->so_listen = s;
    for (G_TASK &t : engine->tasks)
        platform_event_set(t.start_r.handle);

    socket_t client = platform_socket(SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
    ASSERT_NE(client, INVALID_SOCK);
    ASSERT_EQ(platform_connect(client, loopback), 0);
    // A raw block settles the kind at once. Wait, boundedly, until one slot relays it: from
    // then on only teardown ends the connection. (A slot that has only just accepted may
    // still find the stop and end the connection itself, without the line.)
    ASSERT_EQ(platform_send(client, "x", 1), 1);
    int serving = -1;
    for (int tries = 0; tries < 500 && serving < 0; ++tries) {
        for (int i = 0; i < 2; ++i) {
            if (engine->tasks[i].is_relaying() && engine->tasks[i].tls.so != INVALID_SOCK)
                serving = i;
        }
        if (serving < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(serving, 0) << "no slot accepted the client";
    socket_t so = engine->tasks[serving].tls.so;

    std::vector<thread_handle> handles = thread_handles(*engine);
    testing::internal::CaptureStderr();
    engine->teardown();
    std::string err = testing::internal::GetCapturedStderr();
    expect_all_ended(handles);
    expect_torn_down(*engine);
    char line[64];
    snprintf(line, sizeof line, "\n!! server %02d  so %i %i\n", serving, static_cast<int>(so),
             static_cast<int>(so));
    EXPECT_NE(err.find(line), std::string::npos) << err;

    // The client sees its connection end.
    char byte = 0;
    EXPECT_LE(platform_recv(client, &byte, 1), 0);
    platform_closesocket(client);
}

} // namespace
