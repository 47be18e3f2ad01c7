// platform/thread.h - threads with a stack reservation, waited on by any number of threads.
#pragma once

#include <cstdint>

using thread_handle = void *;
using thread_entry = uint32_t (*)(void *arg);

// The allocation granularity the engine publishes as its thread stack reservation.
uint64_t platform_allocation_granularity();

// Starts entry(arg) at once. stack_reserve is address space only; it is raised to a floor
// that is safe for the TLS library (see thread.cpp). 0 with the handle and id set, or the
// platform's error code.
uint32_t platform_thread_create(thread_entry entry, void *arg, uint64_t stack_reserve,
                                thread_handle &handle, uint32_t &thread_id);

// The call platform_thread_create() makes, as error reports print it.
extern const char *const THREAD_CALL_CREATE;

// Blocks until the thread has returned from its entry. Any number of threads may wait on
// one handle at once; 0 once the thread has ended (at once when it already has), -1 on
// null. A wait that starts on a closed handle of a thread still running fails at once; a
// wait already under way when the handle is closed goes on until the thread ends, so a
// thread may close its own handle as it ends while others wait for it.
int platform_thread_wait(thread_handle handle);

// Gives the handle back; the thread itself runs on if it has not ended. The handle's
// memory is never reused, so a late call with it is safe. 0, or -1 on null.
int platform_thread_close(thread_handle handle);
