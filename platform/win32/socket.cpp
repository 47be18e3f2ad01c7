// platform/win32/socket.cpp - non-blocking TCP sockets over Winsock 2.2.
//
// Error codes are WSAGetLastError() values, kept per thread at the failing call, so a
// later library call on the same thread cannot overwrite the code the caller asks for.
#include "platform/socket.h"

#include "platform/win32/socket_error.h"
#include "platform/win32/socket_handle.h"

#include <climits>
#include <cstring>

#include <winsock2.h>
#include <ws2tcpip.h>

// IPPROTO_TCP options the MinGW-w64 headers do not define (values of ws2ipdef.h).
#ifndef TCP_KEEPALIVE
#define TCP_KEEPALIVE 3
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif

const int SOCK_ERR_CONNABORTED = WSAECONNABORTED; // 10053
const int SOCK_ERR_CONNRESET = WSAECONNRESET;     // 10054

static_assert(sizeof(socket_t) == sizeof(SOCKET));

namespace
{

thread_local int last_error = 0;

template <typename R> R failed(R result)
{
    last_error = WSAGetLastError();
    return result;
}

SOCKET raw(socket_t s)
{
    return static_cast<SOCKET>(s);
}

// The socket address of a; returns its length.
int to_storage(const sock_addr &a, sockaddr_storage &ss)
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
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    a = sock_addr{};
    if (ss.ss_family == AF_INET6) {
        const sockaddr_in6 *v6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&v6->sin6_addr);
        a.port = v6->sin6_port;
        if (memcmp(b, mapped, 12) == 0) {
            memcpy(a.bytes, b + 12, 4);
            return;
        }
        a.family = 6;
        memcpy(a.bytes, b, 16);
        a.scope = v6->sin6_scope_id;
        return;
    }
    const sockaddr_in *v4 = reinterpret_cast<const sockaddr_in *>(&ss);
    memcpy(a.bytes, &v4->sin_addr, 4);
    a.port = v4->sin_port;
}

// A failed accept() in the codes Linux gives. Wine fails a connection that the client reset
// before it was accepted with WSAENOTCONN (it cannot read the gone peer's address), or with
// no code at all when the reset comes between its accept and that read (the socket it then
// closes clears the code), where Windows says WSAECONNRESET and Linux hands the socket
// over: that is the peer's reset, and the next connection can still be accepted.
socket_t accept_failed()
{
    const int code = WSAGetLastError();
    if (code == WSAENOTCONN || code == 0)
        WSASetLastError(WSAECONNRESET);
    return failed(INVALID_SOCK);
}

// Winsock takes int lengths; a longer buffer is done in more than one call by the caller.
int clamp_length(uint64_t len)
{
    return len > INT_MAX ? INT_MAX : static_cast<int>(len);
}

int set_int(socket_t s, int level, int name, int value)
{
    if (setsockopt(raw(s), level, name, reinterpret_cast<const char *>(&value), sizeof value) != 0)
        return failed(-1);
    return 0;
}

} // namespace

void set_socket_error(int code)
{
    last_error = code;
}

const char *const SOCK_CALL_NET_START = "WSAStartup(wsa_version_requested, &wsa_data)";

namespace
{
constexpr WORD WSA_VERSION_REQUESTED = MAKEWORD(2, 2);
}

int platform_net_start()
{
    WSADATA wsa_data;
    int rc = WSAStartup(WSA_VERSION_REQUESTED, &wsa_data);
    if (rc != 0) {
        WSACleanup();
        return rc;
    }
    if (wsa_data.wVersion != WSA_VERSION_REQUESTED) {
        WSACleanup();
        return WSAVERNOTSUPPORTED;
    }
    return 0;
}

int platform_socket_error()
{
    return last_error;
}

bool platform_would_block(int code)
{
    return code == WSAEWOULDBLOCK;
}

bool platform_is_permission_denied(int code)
{
    return code == WSAEACCES;
}

bool platform_accept_may_clear(int code)
{
    switch (code) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSAENETDOWN:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAETIMEDOUT:
        return true;
    }
    return false;
}

int platform_listen(socket_t s, int backlog)
{
    if (listen(raw(s), backlog) != 0)
        return failed(-1);
    return 0;
}

socket_t platform_socket_for(const sock_addr &a, int type, int protocol)
{
    int kind = type == SOCK_STREAM_TYPE ? SOCK_STREAM : type;
    SOCKET s = socket(a.family == 6 ? AF_INET6 : AF_INET, kind, protocol);
    if (s == INVALID_SOCKET)
        return failed(INVALID_SOCK);
    SetHandleInformation(socket_handle(s), HANDLE_FLAG_INHERIT, 0);
    if (a.family != 6)
        return static_cast<socket_t>(s);
    static const uint8_t any[16] = {};
    DWORD v6_only = memcmp(a.bytes, any, 16) == 0 ? 0 : 1;
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&v6_only),
                   sizeof v6_only) != 0) {
        int code = WSAGetLastError();
        closesocket(s);
        WSASetLastError(code);
        return failed(INVALID_SOCK);
    }
    return static_cast<socket_t>(s);
}

int platform_bind_to(socket_t s, const sock_addr &a)
{
    sockaddr_storage ss;
    int len = to_storage(a, ss);
    if (bind(raw(s), reinterpret_cast<sockaddr *>(&ss), len) != 0)
        return failed(-1);
    return 0;
}

socket_t platform_accept_from(socket_t s, sock_addr &peer)
{
    sockaddr_storage ss;
    int len = sizeof ss;
    SOCKET c = accept(raw(s), reinterpret_cast<sockaddr *>(&ss), &len);
    if (c == INVALID_SOCKET)
        return accept_failed();
    SetHandleInformation(socket_handle(c), HANDLE_FLAG_INHERIT, 0);
    u_long on = 1;
    if (ioctlsocket(c, FIONBIO, &on) != 0) {
        const int code = WSAGetLastError();
        closesocket(c);
        WSASetLastError(code);
        return failed(INVALID_SOCK);
    }
    from_storage(ss, peer);
    return static_cast<socket_t>(c);
}

int platform_parse_address(const char *text, sock_addr &a)
{
    a = sock_addr{};
    if (!text)
        return -1;
    int v4 = inet_pton(AF_INET, text, a.bytes);
    if (v4 < 0 && WSAGetLastError() == WSANOTINITIALISED) {
        // The command line is read before the entry point starts the library.
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) == 0)
            v4 = inet_pton(AF_INET, text, a.bytes);
    }
    if (v4 == 1)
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
    if (inet_ntop(a.family == 6 ? AF_INET6 : AF_INET, a.bytes, text, static_cast<size_t>(size)) !=
        nullptr)
        return 0;
    text[0] = 0;
    return -1;
}

int64_t platform_recv(socket_t s, void *buf, uint64_t len)
{
    int n = recv(raw(s), static_cast<char *>(buf), clamp_length(len), 0);
    if (n == SOCKET_ERROR)
        return failed<int64_t>(-1);
    return n;
}

int platform_shutdown_send(socket_t s)
{
    if (shutdown(raw(s), SD_SEND) != 0)
        return failed(-1);
    return 0;
}

int platform_closesocket(socket_t s)
{
    if (closesocket(raw(s)) != 0)
        return failed(-1);
    return 0;
}

// Windows promises an accepted socket its listener's properties, but not each TCP option:
// the relay sets them again.
const bool SOCK_ACCEPT_INHERITS_OPTIONS = false;

int platform_set_nonblocking(socket_t s)
{
    u_long on = 1;
    if (ioctlsocket(raw(s), FIONBIO, &on) != 0)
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
        // On Linux the option only lets a restarted server bind while old connections of
        // the port wait out TIME_WAIT. Windows allows that without it, and its SO_REUSEADDR
        // would let the socket take over a port that another program listens on. Its
        // default is what Linux gives: a port in use cannot be bound. SO_EXCLUSIVEADDRUSE
        // would go further and refuse the restart while connections are in TIME_WAIT.
        return 0;
    case sock_option::keepalive:
        return set_int(s, SOL_SOCKET, SO_KEEPALIVE, value);
    case sock_option::keepidle:
        return set_int(s, IPPROTO_TCP, TCP_KEEPALIVE, value);
    case sock_option::keepintvl:
        return set_int(s, IPPROTO_TCP, TCP_KEEPINTVL, value);
    case sock_option::keepcnt:
        return set_int(s, IPPROTO_TCP, TCP_KEEPCNT, value);
    }
    WSASetLastError(WSAEINVAL);
    return failed(-1);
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
    WSABUF pieces[SOCK_BUFS_MAX];
    if (count > SOCK_BUFS_MAX)
        count = SOCK_BUFS_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        // One piece never exceeds what the loops gather (256 KiB), far below ULONG's range.
        pieces[i].buf = reinterpret_cast<CHAR *>(const_cast<uint8_t *>(bufs[i].data));
        pieces[i].len = static_cast<ULONG>(bufs[i].size);
    }
    DWORD sent = 0;
    if (WSASend(raw(s), pieces, count, &sent, 0, nullptr, nullptr) != 0)
        return failed<int64_t>(-1);
    return static_cast<int64_t>(sent);
}
