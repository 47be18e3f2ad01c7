// platform/poller.h - readiness of many sockets for one event loop: epoll on Linux,
// WSAPoll on Windows.
#pragma once

#include <cstdint>

#include "platform/socket.h"

// Readiness, level-triggered: a socket stays reported while the condition holds.
constexpr uint32_t POLL_IN = 1;  // readable, or a listening socket has a connection waiting
constexpr uint32_t POLL_OUT = 2; // writable
constexpr uint32_t POLL_ERR = 4; // error or hang-up (always reported, need not be asked for)

struct poll_event {
    void *data;
    uint32_t events;
};

// One per event loop; only its loop's thread calls it.
class poller
{
  public:
    poller();
    ~poller();
    poller(const poller &) = delete;
    poller &operator=(const poller &) = delete;
    int open();
    void close();
    int add(socket_t s, uint32_t events, void *data);
    int modify(socket_t s, uint32_t events, void *data);
    int remove(socket_t s);
    int wait(poll_event *out, int max, int timeout_ms);

  private:
    int fd = -1;
};

// Wakes a loop from another thread.
class poll_waker
{
  public:
    poll_waker() = default;
    ~poll_waker();
    poll_waker(const poll_waker &) = delete;
    poll_waker &operator=(const poll_waker &) = delete;
    int open();
    void close();
    socket_t handle() const
    {
        return fd;
    }
    void wake();
    void drain();

  private:
    socket_t fd = INVALID_SOCK;
};
