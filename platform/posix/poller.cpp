// platform/posix/poller.cpp - the event loop's poller over epoll, and its waker over an
// eventfd.
#include "platform/poller.h"

#include "platform/posix/socket_error.h"

#include <cerrno>
#include <cstdint>
#include <new>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

struct poller::state {
    int epfd = -1;
    std::vector<epoll_event> ready; // what epoll_wait() fills, grown to the largest max asked
};

namespace
{

int failed()
{
    set_socket_error(errno);
    return -1;
}

uint32_t to_epoll(uint32_t events)
{
    uint32_t e = 0;
    if (events & POLL_IN)
        e |= EPOLLIN;
    if (events & POLL_OUT)
        e |= EPOLLOUT;
    return e; // EPOLLERR and EPOLLHUP are always reported
}

// A TCP socket whose connection ended (closed or reset by the peer) polls readable, and
// writable once its sending side is shut too, so epoll already gives the asked directions
// beside EPOLLERR and EPOLLHUP.
uint32_t from_epoll(uint32_t e)
{
    uint32_t events = 0;
    if (e & EPOLLIN)
        events |= POLL_IN;
    if (e & EPOLLOUT)
        events |= POLL_OUT;
    if (e & (EPOLLERR | EPOLLHUP))
        events |= POLL_ERR;
    return events;
}

int control(int epfd, int op, socket_t s, uint32_t events, void *data)
{
    epoll_event ev{};
    ev.events = to_epoll(events);
    ev.data.ptr = data;
    if (epoll_ctl(epfd, op, s, &ev) != 0)
        return failed();
    return 0;
}

} // namespace

poller::poller() = default;

poller::~poller()
{
    close();
}

int poller::open()
{
    if (impl)
        return 0;
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0)
        return failed();
    impl = new (std::nothrow) state;
    if (!impl) {
        ::close(epfd);
        set_socket_error(ENOMEM);
        return -1;
    }
    impl->epfd = epfd;
    return 0;
}

void poller::close()
{
    if (!impl)
        return;
    state *s = impl;
    impl = nullptr;
    ::close(s->epfd);
    delete s;
}

int poller::add(socket_t s, uint32_t events, void *data)
{
    if (!impl) {
        set_socket_error(EBADF);
        return -1;
    }
    return control(impl->epfd, EPOLL_CTL_ADD, s, events, data);
}

int poller::modify(socket_t s, uint32_t events, void *data)
{
    if (!impl) {
        set_socket_error(EBADF);
        return -1;
    }
    return control(impl->epfd, EPOLL_CTL_MOD, s, events, data);
}

int poller::remove(socket_t s)
{
    if (!impl) {
        set_socket_error(EBADF);
        return -1;
    }
    epoll_event ignored{}; // kernels before 2.6.9 wanted one even for a removal
    if (epoll_ctl(impl->epfd, EPOLL_CTL_DEL, s, &ignored) != 0)
        return failed();
    return 0;
}

int poller::remove_and_close(socket_t s)
{
    // With no duplicate descriptor (see the header) this close is the last reference to
    // the socket, and epoll drops it from the set.
    return platform_closesocket(s);
}

int poller::wait(poll_event *out, int max, int timeout_ms)
{
    if (!impl || !out || max <= 0) {
        set_socket_error(!impl ? EBADF : EINVAL);
        return -1;
    }
    if (impl->ready.size() < static_cast<size_t>(max))
        impl->ready.resize(static_cast<size_t>(max));
    int n = epoll_wait(impl->epfd, impl->ready.data(), max, timeout_ms);
    if (n < 0)
        return errno == EINTR ? 0 : failed();
    for (int i = 0; i < n; i++) {
        const epoll_event &e = impl->ready[static_cast<size_t>(i)];
        out[i].data = e.data.ptr;
        out[i].events = from_epoll(e.events);
    }
    return n;
}

poll_waker::~poll_waker()
{
    close();
}

int poll_waker::open()
{
    if (valid)
        return 0;
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return failed();
    read_end = fd;
    write_end = fd;
    valid = 1;
    return 0;
}

void poll_waker::close()
{
    if (!valid)
        return;
    valid = 0;
    ::close(read_end);
    read_end = INVALID_SOCK;
    write_end = INVALID_SOCK;
}

socket_t poll_waker::handle() const
{
    return read_end;
}

// Adds one to the eventfd's counter: the descriptor is readable while the counter is above
// zero, so any number of wakes make one report. write(2) is async-signal-safe; errno is
// kept for the code a signal handler interrupted.
void poll_waker::wake()
{
    int saved = errno;
    uint64_t one = 1;
    // A full counter (2^64 - 2 wakes without a drain) fails with EAGAIN, still readable.
    while (write(write_end, &one, sizeof one) < 0 && errno == EINTR) {
    }
    errno = saved;
}

// Reading an eventfd takes its whole counter back to zero.
void poll_waker::drain()
{
    uint64_t count = 0;
    while (read(read_end, &count, sizeof count) < 0 && errno == EINTR) {
    }
}
