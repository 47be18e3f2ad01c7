// The room's log: records in order across the ring's end, and the fairness rules that
// decide between holding a source back and dropping a receiver.
#include "relay/room.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Stands in for a receiver's loop. One instance serves every member of a fixture, so the count
// tells that somebody was woken, not who.
struct counting_reader final : room_reader {
    std::atomic<int> wakes{0};
    void wake() override
    {
        wakes.fetch_add(1);
    }
};

struct room_fixture {
    // Declared before the room because open() is given pointers to the ring and the reader;
    // members are destroyed in reverse order, so both outlive the room.
    std::vector<uint8_t> ring;
    counting_reader reader;
    room_log room;
    explicit room_fixture(uint64_t size, uint32_t send_timeout_ms = 30000) : ring(size)
    {
        room.open(ring.data(), size, send_timeout_ms, {&reader});
    }
    // The source number and the loop are filled in before join(), so the room never holds a member
    // without them.
    void add(room_member &m, uint32_t source)
    {
        m.source = source;
        m.loop = &reader;
        room.join(m);
    }
    // Reads every record from the member's cursor to the end, as a receiver's loop would.
    std::vector<std::string> drain(room_member &m)
    {
        std::vector<std::string> out;
        uint64_t at = m.cursor.load();
        while (at < room.end()) {
            const room_record *r = room.record(at);
            // A member's own records are left out of the result, but the position still moves past
            // them; a source therefore has to be drained too, or its cursor stays where it was.
            if (r->source != m.source)
                out.emplace_back(reinterpret_cast<const char *>(room.payload(r)), r->size);
            at += room_log::footprint(r->size);
        }
        // The cursor is stored once, after the last record is copied out, and progressed() follows
        // so that the room looks at the new position.
        m.cursor.store(at);
        room.progressed();
        return out;
    }
};

const std::string BLOCK(1000, 'x');

} // namespace

TEST(RoomLog, RecordsComeInOrderAcrossTheEndOfTheRing)
{
    room_fixture f(4096);
    room_member source, reader;
    f.add(source, 10);
    f.add(reader, 11);
    std::vector<std::string> sent, got;
    // The forty texts add up to 5850 bytes (5460 dots and 390 bytes of words and numbers), more
    // than the 4096 of the ring, so the records must run over its end.
    for (int i = 0; i < 40; ++i) {
        const std::string text = "message " + std::to_string(i) + std::string(i * 7, '.');
        ASSERT_EQ(
            f.room.append(&source, 1, reinterpret_cast<const uint8_t *>(text.data()), text.size()),
            1)
            << i;
        sent.push_back(text);
        for (const std::string &s : f.drain(reader))
            got.push_back(s);
        f.drain(source);
    }
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(f.drain(source).empty()) << "a source never reads its own messages";
}

TEST(RoomLog, OneSlowReaderAlonePacesTheSourceAndLosesNothing)
{
    room_fixture f(8192);
    room_member source, slow;
    f.add(source, 10);
    f.add(slow, 11);
    int written = 0;
    // Nobody reads here, so the loop ends when the log is full: at most eight blocks of 1000 bytes
    // fit in 8192.
    while (f.room.append(&source, 2, reinterpret_cast<const uint8_t *>(BLOCK.data()),
                         BLOCK.size()) == 1)
        ++written;
    EXPECT_GT(written, 3);
    EXPECT_EQ(slow.overrun.load(), 0) << "the only receiver is never dropped";
    EXPECT_TRUE(f.room.anyone_paced());
    // Taken after the refused append, so that only wakes caused by the draining below can raise
    // the count.
    const int before = f.reader.wakes.load();
    EXPECT_EQ(f.drain(slow).size(), static_cast<size_t>(written));
    f.drain(source); // its loop skips its own messages
    EXPECT_GT(f.reader.wakes.load(), before) << "the paced source is woken when room comes";
    EXPECT_EQ(
        f.room.append(&source, 2, reinterpret_cast<const uint8_t *>(BLOCK.data()), BLOCK.size()),
        1);
    EXPECT_FALSE(f.room.anyone_paced());
}

TEST(RoomLog, AReceiverFarBehindTheFastestIsDroppedAfterAMoment)
{
    room_fixture f(8192);
    room_member source, healthy, stalled;
    f.add(source, 10);
    f.add(healthy, 11);
    f.add(stalled, 12);
    stalled.socket_full = 1; // its client does not read
    int refused = 0;
    // Twenty blocks are 20000 bytes, far more than the ring holds, so they cannot all be written
    // while the stalled member keeps its first position.
    for (int i = 0; i < 20; ++i) {
        if (f.room.append(&source, 2, reinterpret_cast<const uint8_t *>(BLOCK.data()),
                          BLOCK.size()) != 1) {
            ++refused;
            // A refused round is repeated, so this limit is what ends the test if the stalled
            // member is never dropped.
            ASSERT_LT(refused, 5);
            // append() only marks the member; leaving is a separate step, and the member flag
            // keeps it from being done twice.
            if (stalled.overrun.load() != 0 && stalled.member) {
                f.room.leave(stalled); // its loop lets go of the log
            } else {
                EXPECT_EQ(stalled.overrun.load(), 0) << "not at once: it may only be descheduled";
                std::this_thread::sleep_for(std::chrono::milliseconds(DROP_GRACE_MS + 20));
            }
            // Undoes the loop's step so that the same block is tried again and all twenty get
            // written.
            --i;
            continue;
        }
        f.drain(healthy);
        f.drain(source);
    }
    EXPECT_EQ(stalled.overrun.load(), 1);
    EXPECT_EQ(healthy.overrun.load(), 0);
}

TEST(RoomLog, AReceiverWhoseSocketTakesMoreIsWaitedForHoweverFarBehind)
{
    // Its loop is the busy one, not its client: the source waits, nobody is dropped.
    room_fixture f(8192);
    room_member source, healthy, waiting;
    f.add(source, 10);
    f.add(healthy, 11);
    f.add(waiting, 12);
    healthy.socket_full = 1; // even the fastest may have a full socket
    int refused = 0;
    // The second refusal is the one that counts: it comes after a sleep longer than the grace
    // time, so the waiting member has been spared although that time is over.
    for (int i = 0; i < 20 && refused < 2; ++i) {
        if (f.room.append(&source, 2, reinterpret_cast<const uint8_t *>(BLOCK.data()),
                          BLOCK.size()) != 1) {
            ++refused;
            std::this_thread::sleep_for(std::chrono::milliseconds(DROP_GRACE_MS + 20));
            continue;
        }
        f.drain(healthy);
        f.drain(source);
    }
    EXPECT_EQ(refused, 2) << "the source is held back";
    EXPECT_EQ(waiting.overrun.load(), 0);
    waiting.socket_full = 1; // now its client is the slow one
    EXPECT_EQ(
        f.room.append(&source, 2, reinterpret_cast<const uint8_t *>(BLOCK.data()), BLOCK.size()),
        0);
    std::this_thread::sleep_for(std::chrono::milliseconds(DROP_GRACE_MS + 20));
    // The result does not matter here; the call is made so that the room judges the member again
    // after the grace time.
    f.room.append(&source, 2, reinterpret_cast<const uint8_t *>(BLOCK.data()), BLOCK.size());
    EXPECT_EQ(waiting.overrun.load(), 1);
}

TEST(RoomLog, EveryoneBehindTogetherHoldsTheSourceWithoutDrops)
{
    room_fixture f(8192);
    room_member source, a, b;
    f.add(source, 10);
    f.add(a, 11);
    f.add(b, 12);
    // Neither receiver reads, so both stay at the same position and neither is behind the other
    // when the log fills.
    while (f.room.append(&source, 2, reinterpret_cast<const uint8_t *>(BLOCK.data()),
                         BLOCK.size()) == 1) {
    }
    EXPECT_EQ(a.overrun.load(), 0);
    EXPECT_EQ(b.overrun.load(), 0);
}

TEST(RoomLog, InALargeRoomTheFewFastestDoNotSetThePace)
{
    // One receiver whose socket the kernel gave far more room than the others' runs ahead;
    // the sixteen behind it keep together and are waited for, not dropped. One that then
    // stays behind those sixteen is dropped as before.
    room_fixture f(8192);
    room_member source, lead;
    room_member steady[16];
    f.add(source, 10);
    f.add(lead, 11);
    for (uint32_t i = 0; i < 16; ++i) {
        f.add(steady[i], 20 + i);
        // With full sockets the sixteen are not spared for having room to send; only their keeping
        // together can save them.
        steady[i].socket_full = 1;
    }
    const auto *block = reinterpret_cast<const uint8_t *>(BLOCK.data());
    // Keeps lead and source at the end of the log, so the refusal that ends the loop is due to the
    // steady members alone.
    auto fill = [&] {
        while (f.room.append(&source, 2, block, BLOCK.size()) == 1) {
            f.drain(lead);
            f.drain(source);
        }
    };
    fill();
    std::this_thread::sleep_for(std::chrono::milliseconds(DROP_GRACE_MS + 20));
    EXPECT_EQ(f.room.append(&source, 2, block, BLOCK.size()), 0) << "the source waits";
    for (room_member &m : steady)
        EXPECT_EQ(m.overrun.load(), 0);

    // Leaves only steady[0] at its old position, with lead and fifteen others ahead, so the same
    // wait now ends in a drop.
    for (uint32_t i = 1; i < 16; ++i)
        f.drain(steady[i]);
    fill();
    std::this_thread::sleep_for(std::chrono::milliseconds(DROP_GRACE_MS + 20));
    f.room.append(&source, 2, block, BLOCK.size());
    EXPECT_EQ(steady[0].overrun.load(), 1);
    for (uint32_t i = 1; i < 16; ++i)
        EXPECT_EQ(steady[i].overrun.load(), 0);
}

TEST(RoomLog, AReceiverThatHoldsASourceBackTooLongIsDropped)
{
    // b stays over half the log behind a, though not so far that it is dropped at once;
    // once it has held the source back for longer than the send time-out, it is dropped.
    room_fixture f(16384, 30);
    room_member source, a, b;
    f.add(source, 10);
    f.add(a, 11);
    f.add(b, 12);
    b.socket_full = 1;
    // Nine blocks carry 9000 bytes, past half of 16384, which is 8192; eight would carry only 8000
    // before record overhead.
    for (int i = 0; i < 9; ++i)
        ASSERT_EQ(f.room.append(&source, 2, reinterpret_cast<const uint8_t *>(BLOCK.data()),
                                BLOCK.size()),
                  1);
    f.drain(a); // a is 9 KB ahead of b: over half the log, under the drop distance
    f.drain(source);
    while (f.room.append(&source, 2, reinterpret_cast<const uint8_t *>(BLOCK.data()),
                         BLOCK.size()) == 1) {
    }
    EXPECT_EQ(b.overrun.load(), 0) << "not yet: the clock has only started";
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    f.room.append(&source, 2, reinterpret_cast<const uint8_t *>(BLOCK.data()), BLOCK.size());
    // The value tells the reasons apart: 2 for holding a source back past the send time-out, 1 for
    // being far behind the fastest.
    EXPECT_EQ(b.overrun.load(), 2);
    EXPECT_EQ(a.overrun.load(), 0);
}

TEST(RoomLog, AMessageFromAnotherRelayIsPacedLikeAnySource)
{
    room_fixture f(8192);
    room_member healthy, stalled;
    f.add(healthy, 11);
    f.add(stalled, 12);
    stalled.socket_full = 1;
    for (int i = 0; i < 30 && stalled.overrun.load() == 0; ++i) {
        // With no source member there is no loop to wake, so the caller sleeps and tries again.
        // Two of these sleeps together outlast the grace time.
        if (f.room.append(nullptr, 2, reinterpret_cast<const uint8_t *>(BLOCK.data()),
                          BLOCK.size()) != 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(DROP_GRACE_MS / 2 + 5));
        f.drain(healthy);
    }
    EXPECT_EQ(stalled.overrun.load(), 1) << "far behind the fastest: dropped";
    f.room.leave(stalled);
    // Healthy is no longer drained, so it fills the log by itself, and being the only one left it
    // must not be dropped.
    while (f.room.append(nullptr, 2, reinterpret_cast<const uint8_t *>(BLOCK.data()),
                         BLOCK.size()) == 1) {
    }
    EXPECT_EQ(healthy.overrun.load(), 0) << "the only receiver paces the bridge";
}

TEST(RoomLog, ABatchWritesLikeAppendAndHoldsTheLogUntilReleased)
{
    room_fixture f(8192);
    room_member source, slow, late;
    f.add(source, 10);
    f.add(slow, 11);
    room_log::batch held(f.room);
    std::vector<std::string> sent;
    for (int i = 0;; ++i) {
        // The number in front makes each text different, so the comparison at the end shows a lost
        // or swapped record.
        const std::string text = std::to_string(i) + BLOCK;
        const int r =
            held.append(&source, 2, reinterpret_cast<const uint8_t *>(text.data()), text.size());
        if (r != 1) {
            EXPECT_EQ(r, 0) << "a full log holds the source back, as append() does";
            break;
        }
        sent.push_back(text);
    }
    EXPECT_TRUE(f.room.anyone_paced());

    std::atomic<bool> joined{false};
    // Joining needs its own thread: it waits for the batch, which this thread releases only later.
    std::thread joiner([&] {
        f.add(late, 12);
        joined = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(joined.load()) << "the batch still holds the log";
    // Must come before joiner.join(), or the two threads would wait for each other for ever.
    held.release();
    joiner.join();
    EXPECT_TRUE(joined.load());
    EXPECT_EQ(f.drain(slow), sent);
}
