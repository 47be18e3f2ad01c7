// platform/win32/object_pool.h - process-lifetime storage for event and thread objects.
//
// A handle may be used by one thread just as another closes it, so an object must stay
// valid memory for the rest of the process and must never be handed out again: a late
// call with a closed handle then sees "closed", never somebody else's object. Objects are
// carved from chunks that are never freed.
#pragma once

#include <cstddef>
#include <new>

#include <windows.h>

template <typename T, size_t PER_CHUNK = 256> class object_pool
{
  public:
    // A new object, value-initialised; null when no memory is left.
    T *take()
    {
        AcquireSRWLockExclusive(&lock_);
        if (!head_ || head_->used == PER_CHUNK) {
            chunk *c = new (std::nothrow) chunk();
            if (!c) {
                ReleaseSRWLockExclusive(&lock_);
                return nullptr;
            }
            c->previous = head_;
            head_ = c;
        }
        T *t = &head_->items[head_->used++];
        ReleaseSRWLockExclusive(&lock_);
        return t;
    }

  private:
    struct chunk {
        T items[PER_CHUNK]{};
        size_t used = 0;           // items handed out; never goes down
        chunk *previous = nullptr; // the chunk filled before this one
    };

    SRWLOCK lock_ = SRWLOCK_INIT;
    chunk *head_ = nullptr; // the chunk being carved; older ones hang off it
};
