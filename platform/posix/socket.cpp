// platform/posix/socket.cpp - non-blocking TCP sockets over BSD sockets.
//
// Error codes are errno values, kept per thread like errno itself. Calls interrupted by
// a signal are retried, so callers never see EINTR.
#include "platform/socket.h"

#include "platform/posix/socket_error.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

const int SOCK_ERR_CONNABORTED = ECONNABORTED;
const int SOCK_ERR_CONNRESET = ECONNRESET;

namespace
{

thread_local int last_error = 0;

// Records errno as this thread's socket error and passes the failed result on.
template <typename R> R failed(R result)
{
    last_error = errno;
    return result;
}

// The socket address of a; returns its length.
socklen_t to_storage(const sock_addr &a, sockaddr_storage &ss)
{
    memset(&ss, 0, sizeof ss);
    if (a.family == 6) {
        sockaddr_in6 *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        v6->sin6_family = AF_INET6;
        memcpy(&v6->sin6_addr, a.bytes, 16);
        v6->sin6_port = a.port;
        v6->sin6_scope_id = a.scope;
        return sizeof(sockaddr_in6);
    }
    sockaddr_in *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    v4->sin_family = AF_INET;
    memcpy(&v4->sin_addr, a.bytes, 4);
    v4->sin_port = a.port;
    return sizeof(sockaddr_in);
}

// An IPv4 peer of a dual-stack socket arrives as ::ffff:a.b.c.d; it is kept as IPv4, so
// the same client has one address whichever socket it reached.
void from_storage(const sockaddr_storage &ss, sock_addr &a)
{
    a = sock_addr{};
    if (ss.ss_family == AF_INET6) {
        const sockaddr_in6 *v6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
        a.port = v6->sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            memcpy(a.bytes, reinterpret_cast<const uint8_t *>(&v6->sin6_addr) + 12, 4);
            return;
        }
        a.family = 6;
        memcpy(a.bytes, &v6->sin6_addr, 16);
        a.scope = v6->sin6_scope_id;
        return;
    }
    const sockaddr_in *v4 = reinterpret_cast<const sockaddr_in *>(&ss);
    memcpy(a.bytes, &v4->sin_addr, 4);
    a.port = v4->sin_port;
}

int set_int(socket_t s, int level, int name, int value)
{
    if (setsockopt(s, level, name, &value, sizeof value) != 0)
        return failed(-1);
    return 0;
}

} // namespace

void set_socket_error(int code)
{
    last_error = code;
}

// No socket library to start on POSIX: this never fails, so its name is never printed.
const char *const SOCK_CALL_NET_START = "signal(SIGPIPE, SIG_IGN)";

int platform_net_start()
{
    // A peer that resets while we write must end that connection, not the process:
    // sends pass MSG_NOSIGNAL, and SIGPIPE is ignored for the TLS library's writes too.
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

int platform_socket_error()
{
    return last_error;
}

bool platform_would_block(int code)
{
    return code == EAGAIN || code == EWOULDBLOCK;
}

bool platform_is_permission_denied(int code)
{
    return code == EACCES || code == EPERM;
}

bool platform_accept_may_clear(int code)
{
    switch (code) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
        return true;
    }
    return false;
}

int platform_listen(socket_t s, int backlog)
{
    if (listen(s, backlog) != 0)
        return failed(-1);
    return 0;
}

socket_t platform_socket_for(const sock_addr &a, int type, int protocol)
{
    int kind = type == SOCK_STREAM_TYPE ? SOCK_STREAM : type;
    socket_t s = socket(a.family == 6 ? AF_INET6 : AF_INET, kind | SOCK_CLOEXEC, protocol);
    if (s < 0)
        return failed(INVALID_SOCK);
    if (a.family != 6)
        return s;
    static const uint8_t any[16] = {};
    int v6_only = memcmp(a.bytes, any, 16) == 0 ? 0 : 1;
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only) != 0) {
        int code = errno;
        close(s);
        errno = code;
        return failed(INVALID_SOCK);
    }
    return s;
}

int platform_bind_to(socket_t s, const sock_addr &a)
{
    sockaddr_storage ss;
    socklen_t len = to_storage(a, ss);
    if (bind(s, reinterpret_cast<sockaddr *>(&ss), len) != 0)
        return failed(-1);
    return 0;
}

socket_t platform_accept_from(socket_t s, sock_addr &peer)
{
    for (;;) {
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        socket_t c =
            accept4(s, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) {
            from_storage(ss, peer);
            return c;
        }
        if (errno != EINTR)
            return failed(INVALID_SOCK);
    }
}

int platform_parse_address(const char *text, sock_addr &a)
{
    a = sock_addr{};
    if (!text)
        return -1;
    if (inet_pton(AF_INET, text, a.bytes) == 1)
        return 0;
    if (inet_pton(AF_INET6, text, a.bytes) == 1) {
        a.family = 6;
        return 0;
    }
    a = sock_addr{};
    return -1;
}

int platform_address_text(const sock_addr &a, char *text, uint64_t size)
{
    if (!text || size == 0)
        return -1;
    if (inet_ntop(a.family == 6 ? AF_INET6 : AF_INET, a.bytes, text,
                  static_cast<socklen_t>(size)) != nullptr)
        return 0;
    text[0] = 0;
    return -1;
}

int64_t platform_recv(socket_t s, void *buf, uint64_t len)
{
    for (;;) {
        ssize_t n = recv(s, buf, static_cast<size_t>(len), 0);
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return failed<int64_t>(-1);
    }
}

int platform_shutdown_send(socket_t s)
{
    if (shutdown(s, SHUT_WR) != 0)
        return failed(-1);
    return 0;
}

int platform_closesocket(socket_t s)
{
    // Linux releases the descriptor even when close() is interrupted; never retry it.
    if (close(s) != 0 && errno != EINTR)
        return failed(-1);
    return 0;
}

int platform_set_option(socket_t s, sock_option opt, int value)
{
    switch (opt) {
    case sock_option::rcvbuf:
        return set_int(s, SOL_SOCKET, SO_RCVBUF, value);
    case sock_option::sndbuf:
        return set_int(s, SOL_SOCKET, SO_SNDBUF, value);
    case sock_option::nodelay:
        return set_int(s, IPPROTO_TCP, TCP_NODELAY, value);
    case sock_option::reuseaddr:
        return set_int(s, SOL_SOCKET, SO_REUSEADDR, value);
    case sock_option::keepalive:
        return set_int(s, SOL_SOCKET, SO_KEEPALIVE, value);
    case sock_option::keepidle:
        return set_int(s, IPPROTO_TCP, TCP_KEEPIDLE, value);
    case sock_option::keepintvl:
        return set_int(s, IPPROTO_TCP, TCP_KEEPINTVL, value);
    case sock_option::keepcnt:
        return set_int(s, IPPROTO_TCP, TCP_KEEPCNT, value);
    }
    errno = EINVAL;
    return failed(-1);
}

// The accepted socket is a clone of the listening one, its TCP and socket options included.
const bool SOCK_ACCEPT_INHERITS_OPTIONS = true;

int platform_set_nonblocking(socket_t s)
{
    int flags = fcntl(s, F_GETFL);
    if (flags < 0)
        return failed(-1);
    if ((flags & O_NONBLOCK) != 0)
        return 0;
    if (fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0)
        return failed(-1);
    return 0;
}

uint16_t platform_htons(uint16_t v)
{
    return htons(v);
}

uint16_t platform_ntohs(uint16_t v)
{
    return ntohs(v);
}

int64_t platform_sendv(socket_t s, const sock_buf *bufs, uint32_t count)
{
    iovec iov[SOCK_BUFS_MAX];
    if (count > SOCK_BUFS_MAX)
        count = SOCK_BUFS_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<uint8_t *>(bufs[i].data);
        iov[i].iov_len = static_cast<size_t>(bufs[i].size);
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = count;
    for (;;) {
        const ssize_t n = sendmsg(s, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        return failed<int64_t>(-1);
    }
}
