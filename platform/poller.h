// platform/poller.h - readiness of many sockets for one event loop, and the waker that
// lets other threads interrupt its wait.
//
// Level-triggered: a socket stays reported while its condition holds, so a loop may read
// or write a bounded amount per report and come back for the rest on the next wait.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>

#include "platform/socket.h"

// Readiness bits:
//   POLL_IN   readable, or a listening socket has a connection waiting
//   POLL_OUT  writable
//   POLL_ERR  error or hang-up; always reported, need not be asked for
// A connection that ended is also reported as whichever of POLL_IN and POLL_OUT the socket
// asked for, so the handler that reads or writes meets the end in its own call: recv gives
// 0 after the peer's orderly close (which Windows reports with POLL_ERR, Linux without) and
// fails after a reset.
//
// glibc's <signal.h> already has these three names for the same numbers (SIGPOLL's si_code
// values), and any source may include it (GoogleTest does). So it is included here first
// and its names are used where it has them: every source then sees one set of names,
// whatever it included before.
#ifndef POLL_IN
constexpr uint32_t POLL_IN = 1;
constexpr uint32_t POLL_OUT = 2;
constexpr uint32_t POLL_ERR = 4;
#endif
static_assert(POLL_IN == 1 && POLL_OUT == 2 && POLL_ERR == 4, "readiness bits");

struct poll_event {
    void *data;      // the pointer the socket was added with
    uint32_t events; // POLL_* bits
};

// One per event loop; only its loop's thread calls it. epoll on Linux, WSAPoll on Windows.
// Failures leave their code in platform_socket_error().
class poller
{
  public:
    poller();
    ~poller();
    poller(const poller &) = delete;
    poller &operator=(const poller &) = delete;

    // 0, or -1.
    int open();
    // Gives up the sockets' registrations (not the sockets); safe twice.
    void close();

    // Watches s for events (0: only POLL_ERR), reporting data with it. 0, or -1 (also for a
    // socket already added).
    int add(socket_t s, uint32_t events, void *data);
    // Replaces the events and data of a socket added before. 0, or -1.
    int modify(socket_t s, uint32_t events, void *data);
    // Stops watching s; call before closing the socket. 0, or -1 for a socket not added.
    int remove(socket_t s);
    // Stops watching s and closes it: what the close returns. On Linux the close alone
    // ends the registration, which saves a system call on every connection's end; that
    // holds only while s has no duplicate descriptor (no dup(), no fork() that keeps it).
    int remove_and_close(socket_t s);

    // Waits up to timeout_ms (-1: no limit, 0: just look) and fills out with at most max
    // reports: their count (0 when the time ran out or a signal interrupted the wait), or
    // -1 on failure. When more sockets are ready than max, later waits report the others
    // first, so no socket is starved.
    int wait(poll_event *out, int max, int timeout_ms);

  private:
    struct state; // the system's poll set, in the platform's source
    state *impl = nullptr;
};

// Wakes a loop from another thread: an eventfd on Linux, a connected loopback socket pair
// on Windows. Add handle() to the loop's poller with POLL_IN.
//
// The loop calls drain() when handle() is reported readable and then takes the work that
// was handed to it: a wake() that comes during or after drain() either makes handle()
// readable again or is covered by that work, so no hand-over is ever left unseen.
class poll_waker
{
  public:
    poll_waker() = default;
    ~poll_waker();
    poll_waker(const poll_waker &) = delete;
    poll_waker &operator=(const poll_waker &) = delete;

    // 0, or -1 (platform_socket_error() has the code).
    int open();
    // Safe twice; no thread may wake() during or after it.
    void close();

    // What the poller watches; INVALID_SOCK before open().
    socket_t handle() const;
    // Any thread, any number of times: the wakes until the next drain() make one report.
    // Async-signal-safe on Linux.
    void wake();
    // The loop's thread, after handle() was reported readable: clears the report.
    void drain();

  private:
    socket_t read_end = INVALID_SOCK;  // the eventfd on Linux
    socket_t write_end = INVALID_SOCK; // the same eventfd on Linux
    std::atomic<uint8_t> pending{0};   // a wake is in flight since the last drain (Windows)
    uint8_t valid = 0;                 // set only once both ends exist
};
