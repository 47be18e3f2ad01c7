// temporary stand-in until the platform branch lands
#include "platform/poller.h"
#include "platform/process.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

// Wraps an epoll set and an eventfd, each behind one descriptor, and adds a few process and socket
// helpers. The pointer given to add() or modify() comes back from wait() with the ready
// directions, which is how the caller tells its sockets apart. A poll_waker becomes readable on
// wake() and stays so until drain().
poller::poller() = default;
poller::~poller()
{
    close();
}
int poller::open()
{
    fd = epoll_create1(EPOLL_CLOEXEC);
    return fd < 0 ? -1 : 0;
}
void poller::close()
{
    if (fd >= 0)
        ::close(fd);
    // Makes a repeated close harmless, such as the destructor's after an explicit one.
    fd = -1;
}
static uint32_t to_epoll(uint32_t e)
{
    return (e & POLL_IN ? EPOLLIN : 0u) | (e & POLL_OUT ? EPOLLOUT : 0u);
}
int poller::add(socket_t s, uint32_t events, void *data)
{
    epoll_event ev{};
    ev.events = to_epoll(events);
    ev.data.ptr = data;
    return epoll_ctl(fd, EPOLL_CTL_ADD, s, &ev) == 0 ? 0 : -1;
}
int poller::modify(socket_t s, uint32_t events, void *data)
{
    // EPOLL_CTL_MOD replaces the mask and the pointer together, so data must be passed again.
    epoll_event ev{};
    ev.events = to_epoll(events);
    ev.data.ptr = data;
    return epoll_ctl(fd, EPOLL_CTL_MOD, s, &ev) == 0 ? 0 : -1;
}
int poller::remove(socket_t s)
{
    epoll_event ev{};
    return epoll_ctl(fd, EPOLL_CTL_DEL, s, &ev) == 0 ? 0 : -1;
}
int poller::wait(poll_event *out, int max, int timeout_ms)
{
    epoll_event evs[256];
    // Keeps epoll_wait() within the stack array: a max of 1000 takes 256 events, and sockets still
    // ready are reported by a later wait.
    if (max > 256)
        max = 256;
    int n = epoll_wait(fd, evs, max, timeout_ms);
    // A signal looks like a timeout: zero events, no error.
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        out[i].data = evs[i].data.ptr;
        uint32_t e = 0;
        if (evs[i].events & EPOLLIN)
            e |= POLL_IN;
        if (evs[i].events & EPOLLOUT)
            e |= POLL_OUT;
        if (evs[i].events & (EPOLLERR | EPOLLHUP))
            e |= POLL_ERR;
        out[i].events = e;
    }
    return n;
}
poll_waker::~poll_waker()
{
    close();
}
int poll_waker::open()
{
    // Non-blocking, so drain() with no wake pending returns at once instead of hanging.
    fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd < 0 ? -1 : 0;
}
void poll_waker::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}
void poll_waker::wake()
{
    uint64_t one = 1;
    ssize_t r = write(fd, &one, sizeof one);
    (void)r;
}
void poll_waker::drain()
{
    uint64_t v;
    // One read zeroes the counter, so three wakes need one drain.
    ssize_t r = read(fd, &v, sizeof v);
    (void)r;
}
int platform_set_nonblocking(socket_t s)
{
    int fl = fcntl(s, F_GETFL, 0);
    return fl < 0 || fcntl(s, F_SETFL, fl | O_NONBLOCK) < 0 ? -1 : 0;
}
bool platform_would_block(int code)
{
    return code == EAGAIN || code == EWOULDBLOCK;
}
uint64_t platform_raise_fd_limit()
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0)
        return 1024;
    // Lifts the soft limit to the hard one: 1024 of 4096 becomes 4096, or stays 1024 when
    // setrlimit() refuses.
    if (r.rlim_cur < r.rlim_max) {
        rlimit n = r;
        n.rlim_cur = r.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &n) == 0)
            r = n;
    }
    return r.rlim_cur;
}
int64_t platform_now_ms()
{
    using namespace std::chrono;
    // A steady clock has no calendar meaning; use differences only.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
uint32_t platform_cpu_count()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1u : static_cast<uint32_t>(n);
}
