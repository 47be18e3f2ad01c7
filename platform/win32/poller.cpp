// platform/win32/poller.cpp - the event loop's poller over WSAPoll, and its waker over a
// connected loopback socket pair.
//
// Windows has epoll's counterpart only for overlapped I/O (completion ports), which works
// by completed operations rather than readiness. WSAPoll gives readiness as poll() does,
// over an array the poller keeps: each wait looks at every socket, which is what the
// Windows build, a development and small-scale one, can afford.
#include "platform/poller.h"

#include "platform/win32/socket_error.h"
#include "platform/win32/socket_handle.h"

#include <algorithm>
#include <functional>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include <winsock2.h>
#include <ws2tcpip.h>

// The sockets in WSAPoll's array, their data at the same index, and where each socket
// sits, so that remove() swaps an entry into the gap instead of moving the rest.
//
// WSAPoll reports a peer's orderly end (POLLHUP) whatever a socket asked for, on every
// wait, where epoll shows that end only to a reader. A socket that saw its end and asks for
// nothing would so end every wait at once, and a loop that stopped reading a client (its
// source paused, or its last bytes waiting for room in the log) would spin until it reads
// again. Such a socket is parked: it sits after the first `active` entries, which are all
// that WSAPoll is given, until modify() asks for a direction again and the end is reported
// to it there.
struct poller::state {
    std::vector<WSAPOLLFD> fds;
    std::vector<void *> data;
    std::vector<uint8_t> ended; // the peer's orderly end was seen
    std::unordered_map<SOCKET, size_t> index;
    size_t active = 0; // entries [0, active) are polled, the rest parked
    size_t next = 0;   // where the next wait starts collecting reports, so none is starved

    void swap_entries(size_t a, size_t b)
    {
        if (a == b)
            return;
        std::swap(fds[a], fds[b]);
        std::swap(data[a], data[b]);
        std::swap(ended[a], ended[b]);
        index[fds[a].fd] = a;
        index[fds[b].fd] = b;
    }
    void park(size_t i)
    {
        if (i >= active)
            return;
        swap_entries(i, active - 1);
        active--;
    }
    void unpark(size_t i)
    {
        if (i < active)
            return;
        swap_entries(i, active);
        active++;
    }
};

namespace
{

SOCKET raw(socket_t s)
{
    return static_cast<SOCKET>(s);
}

int failed(int code)
{
    set_socket_error(code);
    return -1;
}

// WSAPoll rejects POLLPRI, and POLLERR, POLLHUP and POLLNVAL are reported unasked.
SHORT to_wsapoll(uint32_t events)
{
    SHORT e = 0;
    if (events & POLL_IN)
        e |= POLLRDNORM;
    if (events & POLL_OUT)
        e |= POLLWRNORM;
    return e;
}

// Windows reports a connection that ended as POLLHUP (or POLLERR) without the direction
// that would read or write it, where Linux reports readable too; the asked directions are
// added so the loop's handlers meet the end as they do on Linux. POLLNVAL (a socket closed
// without its removal) counts as an error.
uint32_t from_wsapoll(SHORT revents, SHORT asked)
{
    uint32_t events = 0;
    if (revents & (POLLRDNORM | POLLRDBAND))
        events |= POLL_IN;
    if (revents & POLLWRNORM)
        events |= POLL_OUT;
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
        events |= POLL_ERR;
        if (asked & POLLRDNORM)
            events |= POLL_IN;
        if (asked & POLLWRNORM)
            events |= POLL_OUT;
    }
    return events;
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
    impl = new (std::nothrow) state;
    if (!impl)
        return failed(WSAENOBUFS);
    return 0;
}

void poller::close()
{
    if (!impl)
        return;
    state *s = impl;
    impl = nullptr;
    delete s;
}

int poller::add(socket_t s, uint32_t events, void *data)
{
    if (!impl)
        return failed(WSAEINVAL);
    if (impl->index.count(raw(s)) != 0)
        return failed(WSAEINVAL); // epoll says EEXIST
    WSAPOLLFD fd{};
    fd.fd = raw(s);
    fd.events = to_wsapoll(events);
    impl->fds.push_back(fd);
    impl->data.push_back(data);
    impl->ended.push_back(0);
    impl->index.emplace(raw(s), impl->fds.size() - 1);
    impl->unpark(impl->fds.size() - 1);
    return 0;
}

int poller::modify(socket_t s, uint32_t events, void *data)
{
    if (!impl)
        return failed(WSAEINVAL);
    auto it = impl->index.find(raw(s));
    if (it == impl->index.end())
        return failed(WSAENOTSOCK); // epoll says ENOENT
    const size_t i = it->second;
    impl->fds[i].events = to_wsapoll(events);
    impl->data[i] = data;
    if (impl->fds[i].events == 0 && impl->ended[i])
        impl->park(i);
    else
        impl->unpark(i);
    return 0;
}

int poller::remove(socket_t s)
{
    if (!impl)
        return failed(WSAEINVAL);
    auto it = impl->index.find(raw(s));
    if (it == impl->index.end())
        return failed(WSAENOTSOCK);
    impl->park(it->second);
    impl->swap_entries(impl->index[raw(s)], impl->fds.size() - 1);
    impl->index.erase(raw(s));
    impl->fds.pop_back();
    impl->data.pop_back();
    impl->ended.pop_back();
    return 0;
}

int poller::remove_and_close(socket_t s)
{
    remove(s);
    return platform_closesocket(s);
}

int poller::wait(poll_event *out, int max, int timeout_ms)
{
    if (!impl || !out || max <= 0)
        return failed(WSAEINVAL);
    std::vector<WSAPOLLFD> &fds = impl->fds;
    const size_t count = impl->active;
    if (count == 0) {
        // WSAPoll fails on an empty array; nothing can be reported, so only the time passes.
        Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
        return 0;
    }
    int ready = WSAPoll(fds.data(), static_cast<ULONG>(count), timeout_ms < 0 ? -1 : timeout_ms);
    if (ready == SOCKET_ERROR)
        return failed(WSAGetLastError());
    int n = 0;
    size_t start = impl->next % count;
    std::vector<size_t> to_park;
    for (size_t k = 0; k < count && n < max && ready > 0; k++) {
        size_t i = (start + k) % count;
        const SHORT revents = fds[i].revents;
        if (revents == 0)
            continue;
        ready--;
        if ((revents & POLLHUP) && !(revents & (POLLERR | POLLNVAL))) {
            impl->ended[i] = 1;
            if (fds[i].events == 0) {
                to_park.push_back(i);
                continue;
            }
        }
        out[n].data = impl->data[i];
        out[n].events = from_wsapoll(revents, fds[i].events);
        n++;
        impl->next = i + 1;
    }
    // Highest first: parking swaps an entry with the last active one, which then lies above
    // every index still to come.
    std::sort(to_park.begin(), to_park.end(), std::greater<size_t>());
    for (size_t i : to_park)
        impl->park(i);
    return n;
}

// The waker's two ends: a loopback connection whose read end the poller watches. A
// waker's listening socket lives only until its own connection is accepted, and a
// connection from anyone else is refused by comparing addresses.

poll_waker::~poll_waker()
{
    close();
}

namespace
{

// The local address of s, or an all-zero one.
sockaddr_in local_address(SOCKET s)
{
    sockaddr_in a{};
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    return a;
}

void close_quietly(SOCKET s)
{
    if (s != INVALID_SOCKET)
        closesocket(s);
}

// A connected pair on 127.0.0.1 into reader and writer; 0, or the failing call's code.
int connect_loopback_pair(SOCKET &reader, SOCKET &writer)
{
    reader = INVALID_SOCKET;
    writer = INVALID_SOCKET;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET && WSAGetLastError() == WSANOTINITIALISED) {
        WSADATA data; // code without the entry point (tests, tools) starts the library here
        if (WSAStartup(MAKEWORD(2, 2), &data) == 0)
            listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    }
    if (listener == INVALID_SOCKET)
        return WSAGetLastError();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int code = 0;
    if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listener, 1) != 0) {
        code = WSAGetLastError();
        closesocket(listener);
        return code;
    }
    a = local_address(listener);
    writer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (writer == INVALID_SOCKET ||
        connect(writer, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        code = WSAGetLastError();
        close_quietly(writer);
        closesocket(listener);
        writer = INVALID_SOCKET;
        return code;
    }
    sockaddr_in mine = local_address(writer);
    for (;;) {
        sockaddr_in peer{};
        int len = sizeof peer;
        reader = accept(listener, reinterpret_cast<sockaddr *>(&peer), &len);
        if (reader == INVALID_SOCKET) {
            code = WSAGetLastError();
            break;
        }
        if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr)
            break;
        closesocket(reader); // another program's connection got there first
    }
    closesocket(listener);
    if (reader == INVALID_SOCKET) {
        closesocket(writer);
        writer = INVALID_SOCKET;
        return code;
    }
    return 0;
}

} // namespace

int poll_waker::open()
{
    if (valid)
        return 0;
    SOCKET reader = INVALID_SOCKET;
    SOCKET writer = INVALID_SOCKET;
    int code = connect_loopback_pair(reader, writer);
    if (code != 0)
        return failed(code);
    // Both ends non-blocking: a drain stops when the bytes are gone, and a wake never
    // waits. No delay for the one-byte sends: Nagle would hold a wake until the previous
    // one's acknowledgement.
    u_long on = 1;
    int nodelay = 1;
    if (ioctlsocket(reader, FIONBIO, &on) != 0 || ioctlsocket(writer, FIONBIO, &on) != 0 ||
        setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&nodelay),
                   sizeof nodelay) != 0) {
        code = WSAGetLastError();
        closesocket(reader);
        closesocket(writer);
        return failed(code);
    }
    SetHandleInformation(socket_handle(reader), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(socket_handle(writer), HANDLE_FLAG_INHERIT, 0);
    read_end = static_cast<socket_t>(reader);
    write_end = static_cast<socket_t>(writer);
    pending.store(0);
    valid = 1;
    return 0;
}

void poll_waker::close()
{
    if (!valid)
        return;
    valid = 0;
    closesocket(raw(read_end));
    closesocket(raw(write_end));
    read_end = INVALID_SOCK;
    write_end = INVALID_SOCK;
}

socket_t poll_waker::handle() const
{
    return read_end;
}

// Only the first wake since the last drain sends its byte; the others find one in flight,
// so at most one byte is ever on its way. A failed send (only a broken pair fails) lets the
// next wake try again.
void poll_waker::wake()
{
    if (pending.exchange(1) != 0)
        return;
    const char byte = 1;
    if (send(raw(write_end), &byte, 1, 0) != 1)
        pending.store(0);
}

// The byte is read before the flag is cleared. A wake while the flag is still set sends
// nothing, and its work is taken by the loop right after this drain; a wake after the
// clear sends a byte that the next wait reports. Clearing first instead could read that
// later byte here and leave the flag set with nothing in flight: every later wake lost.
void poll_waker::drain()
{
    char bytes[64];
    while (recv(raw(read_end), bytes, sizeof bytes, 0) > 0) {
    }
    pending.store(0);
}
