// platform/win32/handle_guard.h - closing a kernel handle that other threads may still be
// about to use.
//
// A closed handle's number is soon handed out again for some other object, so a thread
// that read the handle just before another closed it could wait on, or signal, somebody
// else's event. Every call that touches the handle therefore registers as a user first and
// checks the closed flag after; the handle is closed by whoever sees the last user leave
// a closed object, exactly once.
#pragma once

#include <atomic>
#include <cstdint>

#include <windows.h>

struct handle_guard {
    HANDLE handle = nullptr;
    std::atomic<uint32_t> users{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> released{false}; // CloseHandle has been called

    // Registers a user; false (and not registered) when the object is already closed.
    bool enter()
    {
        users.fetch_add(1);
        if (closed.load()) {
            leave();
            return false;
        }
        return true;
    }

    void leave()
    {
        if (users.fetch_sub(1) == 1 && closed.load())
            release();
    }

    // Marks the object closed; true for the first mark. A registered caller marks and then
    // leaves; the handle goes with the last user.
    bool mark_closed()
    {
        return !closed.exchange(true);
    }

    // Marks the object closed from outside any use; the handle goes once no user is left.
    void close()
    {
        mark_closed();
        if (users.load() == 0)
            release();
    }

  private:
    void release()
    {
        if (!released.exchange(true))
            CloseHandle(handle);
    }
};
