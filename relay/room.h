// relay/room.h - room_log: the room's shared log. Every message a source relays is written
// once, with a small header, into one ring in the locked arena; every receiver reads from
// its own cursor and frames what it reads for its own protocol. A source is held back
// only while every other receiver is behind; a receiver that falls too far behind the
// fastest (in a large room, the sixteenth fastest) is dropped instead, so no receiver can
// pace the others.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

// Whoever sends a member's share of the log: woken when the log grows, when the member
// is dropped, or when a source of it may try again. wake() is called from any thread.
class room_reader
{
  public:
    virtual void wake() = 0;
    // Members it sends to: a reader without any is not woken when the log grows.
    std::atomic<uint32_t> members{0};

  protected:
    ~room_reader() = default;
};

// The header in front of each message in the log. Records start on 16-byte boundaries.
struct room_record {
    uint32_t size;   // payload bytes; RECORD_WRAP: the rest of the ring is unused
    uint32_t source; // the source's id: a receiver never gets its own messages
    uint8_t opcode;  // 1 text, 2 binary (what WebSocket receivers get)
    uint8_t reserved[7];
};
constexpr uint32_t RECORD_WRAP = 0xFFFFFFFFu;
constexpr uint64_t RECORD_HEADER = sizeof(room_record);
constexpr uint32_t BRIDGE_SOURCE = 1;  // messages from the other relays of the room
constexpr int64_t DROP_GRACE_MS = 500; // see room_log::drop_distance()

// A receiver's place in the room. The cursor is written by the receiver's loop only; the
// rest is guarded by the room's lock.
struct room_member {
    std::atomic<uint64_t> cursor{0}; // log offset of the next record it still needs
    std::atomic<uint8_t> overrun{0}; // 1: dropped as too far behind, 2: too slow too long
    // The last send to it stopped because its socket was full. Only such a receiver is
    // slow: one whose socket still takes bytes waits for its own loop, and the rules below
    // leave it alone (the source waits instead), as when that loop is the busy one.
    std::atomic<uint8_t> socket_full{0};
    uint32_t source = 0;         // the id its own messages carry
    room_reader *loop = nullptr; // woken when the log grows or the member is dropped
    uint32_t index = 0;          // place in room_log::members
    int64_t behind_since_ms = 0; // holding a source back while well behind, since
    int64_t far_since_ms = 0;    // holding a write back while too far behind, since
    bool member = false;         // in the room
    bool paced = false;          // a source of this member waits for room in the log
};

class room_log
{
  public:
    // The ring: bytes at ring (whole 16-byte units are used). A receiver further behind the
    // fastest than drop_distance() is disconnected when it holds a write back; one that
    // holds a source back while over half the log behind for send_timeout_ms is too.
    // The loops are woken whenever the log grows.
    void open(uint8_t *ring, uint64_t bytes, uint32_t timeout_ms,
              std::vector<room_reader *> readers);

    // Joins at the end of the log: the member gets what is written from now on.
    void join(room_member &m);
    // Leaves; sources waiting for room are told to try again.
    void leave(room_member &m);

    // Writes one message of source (null: a message from another relay). 1 when written;
    // 0 when the log has no room because every other receiver is behind: the source is
    // marked paced and its loop is woken when it may try again (a message from outside
    // waits with wait_for_room()). Receivers far behind the fastest are dropped instead of
    // waited for, whoever the source is.
    // A message from outside wakes the readers at once. A source's loop calls
    // wake_readers() itself once its round of reads is over: a reader woken after every
    // read of a busy source would send a read's worth at a time, a wake-up and a send
    // for every few kilobytes.
    int append(room_member *source, uint8_t opcode, const uint8_t *data, uint64_t n);

    // One source's run of appends under a single hold of the lock: a read of many small
    // WebSocket messages then locks once, not once a message. The lock is taken by the first
    // append and held until release() or the end of the batch; meanwhile its owner must not
    // call into the log any other way (join, leave, progressed would wait on it).
    class batch
    {
      public:
        explicit batch(room_log &log) : log(log), hold(log.lock, std::defer_lock)
        {
        }
        // As room_log::append() for a source (never null).
        int append(room_member *source, uint8_t opcode, const uint8_t *data, uint64_t n)
        {
            if (!hold.owns_lock())
                hold.lock();
            return log.append_held(source, opcode, data, n);
        }
        void release()
        {
            if (hold.owns_lock())
                hold.unlock();
        }

      private:
        room_log &log;
        std::unique_lock<std::mutex> hold;
    };

    // Wakes every loop with members but skip.
    void wake_readers(const room_reader *skip);

    // Where the log ends for readers: every record before it is complete.
    uint64_t end() const
    {
        return tail.load(std::memory_order_acquire);
    }
    // The record at offset, after a wrap marker has been followed (offset then moves to
    // the start of the ring).
    const room_record *record(uint64_t &offset) const
    {
        const uint64_t at = offset % size;
        const auto *r = reinterpret_cast<const room_record *>(base + at);
        if (r->size != RECORD_WRAP)
            return r;
        offset += size - at;
        return reinterpret_cast<const room_record *>(base);
    }
    const uint8_t *payload(const room_record *r) const
    {
        return reinterpret_cast<const uint8_t *>(r) + RECORD_HEADER;
    }
    // Bytes a record of n payload bytes takes in the log.
    static uint64_t footprint(uint64_t n)
    {
        return RECORD_HEADER + ((n + 15) & ~uint64_t{15});
    }
    // A loop moved some cursors on: sources that wait for room try again.
    void progressed();
    // For a source that has no loop (the bridge): waits until cursors move or a member
    // leaves, at most ms.
    void wait_for_room(uint32_t ms);
    bool anyone_paced() const
    {
        return paced_count.load(std::memory_order_relaxed) != 0;
    }
    uint64_t capacity() const
    {
        return size;
    }
    // Both rules judge only a receiver whose last send found its socket full (socket_full):
    // one whose socket still takes bytes is waited for, however far behind its loop is.
    // A receiver further behind the fastest than this for DROP_GRACE_MS while it holds a
    // write back is dropped: the log less the room of the longest record and an eighth for
    // the fastest's own lag. The grace lets a reader that was only descheduled for a moment
    // catch up (at gigabytes a second a few milliseconds are megabytes); one that does not
    // read holds the source for no longer than that.
    uint64_t drop_distance() const
    {
        return size - size / 8 - size / 4;
    }
    // The longest message one record may hold.
    uint64_t max_record() const
    {
        return size / 4 > RECORD_HEADER ? size / 4 - RECORD_HEADER : 0;
    }

  private:
    // append() with the lock held; the bridge's readers are woken by the caller.
    int append_held(room_member *source, uint8_t opcode, const uint8_t *data, uint64_t n);
    uint64_t lowest_cursor(uint64_t tail_now) const;
    // Drops the members that hold back a write that needs every cursor at least at limit,
    // as the fairness rules say; true when the write must still wait.
    bool judge(room_member *source, uint64_t limit, uint64_t tail_now);
    void wake_paced();

    uint8_t *base = nullptr;
    uint64_t size = 0;
    uint32_t send_timeout_ms = 0;
    std::atomic<uint64_t> tail{0};
    std::mutex lock;                    // writers, joins, leaves, judgements
    std::vector<room_reader *> loops;   // every loop, set by open()
    std::vector<room_member *> members; // under lock
    std::vector<room_member *> paced;   // sources waiting for room, under lock
    std::vector<uint64_t> pace_scratch; // judge()'s copy of the cursors, under lock
    std::atomic<uint32_t> paced_count{0};
    uint64_t floor = 0; // no cursor is below this (a cache), under lock
    std::mutex outside_lock;
    std::condition_variable outside_room; // a source without a loop waits here
    std::atomic<uint32_t> outside_waiting{0};
};
