// relay/room.cpp - the room's log and its fairness rules.
//
// Writers append under the lock; readers never take it: a record is complete before the
// tail moves past it, and the ring is never overwritten where any member's cursor still
// points. When a write would overwrite such bytes, the members that hold it back are
// judged against the fastest other receiver (in a room of 16 or more, the one a sixteenth
// of the way down, so the few sockets the kernel gave the largest buffers do not set the
// pace): far behind it, they are dropped at once;
// if every receiver is behind, the source waits, which is how a single slow reader still
// gets a whole stream at its own pace.
#include "relay/room.h"

#include "platform/process.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

void room_log::open(uint8_t *ring, uint64_t bytes, uint32_t timeout_ms,
                    std::vector<room_reader *> readers)
{
    loops = std::move(readers);
    base = ring;
    size = bytes & ~uint64_t{15};
    send_timeout_ms = timeout_ms;
    tail.store(0);
    floor = 0;
}

void room_log::join(room_member &m)
{
    std::lock_guard<std::mutex> hold(lock);
    if (m.member)
        return;
    m.cursor.store(tail.load(std::memory_order_relaxed), std::memory_order_relaxed);
    m.overrun.store(0, std::memory_order_relaxed);
    m.behind_since_ms = 0;
    m.far_since_ms = 0;
    m.paced = false;
    m.index = static_cast<uint32_t>(members.size());
    m.member = true;
    members.push_back(&m);
    m.loop->members.fetch_add(1, std::memory_order_relaxed);
}

void room_log::leave(room_member &m)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (m.paced) {
            for (size_t i = 0; i < paced.size(); ++i) {
                if (paced[i] == &m) {
                    paced[i] = paced.back();
                    paced.pop_back();
                    break;
                }
            }
            m.paced = false;
            paced_count.store(static_cast<uint32_t>(paced.size()), std::memory_order_relaxed);
        }
        if (!m.member)
            return;
        room_member *last = members.back();
        members[m.index] = last;
        last->index = m.index;
        members.pop_back();
        m.member = false;
        m.loop->members.fetch_sub(1, std::memory_order_relaxed);
        wake = !paced.empty();
    }
    if (wake)
        wake_paced();
    if (outside_waiting.load(std::memory_order_relaxed) != 0) {
        std::lock_guard<std::mutex> hold(outside_lock);
        outside_room.notify_all();
    }
}

void room_log::wake_readers(const room_reader *skip)
{
    for (room_reader *l : loops) {
        if (l != skip && l->members.load(std::memory_order_relaxed) != 0)
            l->wake();
    }
}

uint64_t room_log::lowest_cursor(uint64_t tail_now) const
{
    uint64_t low = tail_now;
    for (const room_member *m : members) {
        const uint64_t c = m->cursor.load(std::memory_order_relaxed);
        if (c < low)
            low = c;
    }
    return low;
}

bool room_log::judge(room_member *source, uint64_t limit, uint64_t tail_now)
{
    // The pace the others are measured by: the fastest receiver other than the source, or
    // among 16 or more, the one a sixteenth of the way down from it.
    pace_scratch.clear();
    for (const room_member *m : members) {
        if (m != source)
            pace_scratch.push_back(m->cursor.load(std::memory_order_relaxed));
    }
    uint64_t pace = tail_now;
    if (!pace_scratch.empty()) {
        const auto at =
            pace_scratch.begin() + static_cast<std::ptrdiff_t>(pace_scratch.size() / 16);
        std::nth_element(pace_scratch.begin(), at, pace_scratch.end(), std::greater<uint64_t>());
        pace = *at;
    }
    const int64_t now = platform_now_ms();
    bool wait = false;
    for (room_member *m : members) {
        const uint64_t c = m->cursor.load(std::memory_order_relaxed);
        if (c >= limit) {
            m->far_since_ms = 0;
            continue;
        }
        if (m->overrun.load(std::memory_order_relaxed) != 0) {
            wait = true; // dropped already; its loop has not let go of the log yet
            continue;
        }
        const uint64_t behind = pace > c ? pace - c : 0;
        if (m->socket_full.load(std::memory_order_relaxed) == 0) {
            // Its socket takes more: the client keeps up, its loop has yet to send.
            m->far_since_ms = 0;
            m->behind_since_ms = 0;
            wait = true;
            continue;
        }
        if (behind > drop_distance()) {
            if (m->far_since_ms == 0) {
                m->far_since_ms = now != 0 ? now : 1;
            } else if (now - m->far_since_ms >= DROP_GRACE_MS) {
                m->overrun.store(1, std::memory_order_release);
                m->loop->wake();
            }
            wait = true;
            continue;
        }
        m->far_since_ms = 0;
        if (behind > size / 2) {
            if (m->behind_since_ms == 0) {
                m->behind_since_ms = now != 0 ? now : 1;
            } else if (now - m->behind_since_ms > static_cast<int64_t>(send_timeout_ms)) {
                m->overrun.store(2, std::memory_order_release);
                m->loop->wake();
            }
        } else {
            m->behind_since_ms = 0;
        }
        wait = true;
    }
    return wait;
}

int room_log::append(room_member *source, uint8_t opcode, const uint8_t *data, uint64_t n)
{
    int r;
    {
        std::lock_guard<std::mutex> hold(lock);
        r = append_held(source, opcode, data, n);
    }
    if (r == 1 && !source)
        wake_readers(nullptr);
    return r;
}

int room_log::append_held(room_member *source, uint8_t opcode, const uint8_t *data, uint64_t n)
{
    const uint64_t need = footprint(n);
    if (need > size / 2)
        return -1;
    const uint64_t t = tail.load(std::memory_order_relaxed);
    const uint64_t at = t % size;
    const uint64_t gap = size - at;
    const uint64_t total = need <= gap ? need : gap + need;
    const uint64_t limit = t + total > size ? t + total - size : 0;
    if (limit > floor)
        floor = lowest_cursor(t);
    if (limit > floor) {
        if (judge(source, limit, t)) {
            if (source && !source->paced) {
                source->paced = true;
                paced.push_back(source);
                paced_count.store(static_cast<uint32_t>(paced.size()), std::memory_order_relaxed);
            }
            return 0;
        }
        floor = lowest_cursor(t);
        if (limit > floor)
            return 0;
    }
    if (source && source->paced) {
        for (size_t i = 0; i < paced.size(); ++i) {
            if (paced[i] == source) {
                paced[i] = paced.back();
                paced.pop_back();
                break;
            }
        }
        source->paced = false;
        paced_count.store(static_cast<uint32_t>(paced.size()), std::memory_order_relaxed);
    }
    uint8_t *p = base + at;
    if (need > gap) {
        room_record wrap{};
        wrap.size = RECORD_WRAP;
        memcpy(p, &wrap, sizeof wrap);
        p = base;
    }
    room_record h{};
    h.size = static_cast<uint32_t>(n);
    h.source = source ? source->source : BRIDGE_SOURCE;
    h.opcode = opcode;
    memcpy(p, &h, sizeof h);
    if (n > 0)
        memcpy(p + RECORD_HEADER, data, n);
    tail.store(t + total, std::memory_order_release);
    return 1;
}

void room_log::progressed()
{
    if (paced_count.load(std::memory_order_relaxed) != 0)
        wake_paced();
    if (outside_waiting.load(std::memory_order_relaxed) != 0) {
        std::lock_guard<std::mutex> hold(outside_lock);
        outside_room.notify_all();
    }
}

void room_log::wait_for_room(uint32_t ms)
{
    std::unique_lock<std::mutex> hold(outside_lock);
    outside_waiting.fetch_add(1);
    outside_room.wait_for(hold, std::chrono::milliseconds(ms));
    outside_waiting.fetch_sub(1);
}

void room_log::wake_paced()
{
    std::lock_guard<std::mutex> hold(lock);
    for (room_member *m : paced)
        m->loop->wake();
}
