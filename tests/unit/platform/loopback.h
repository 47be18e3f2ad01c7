// tests/unit/platform/loopback.h - connections on the loopback interface for the platform
// tests. The listening side is made with the relay's own calls; the client side, which the
// relay never makes, and the abortive close that lets a test reset a connection use the
// system's calls here. Portable: the Windows build's platform tests include it too.
#pragma once

#include "platform/socket.h"

#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace loopback
{

// The system's form of a; its length.
inline socklen_t to_system(const sock_addr &a, sockaddr_storage &ss)
{
    memset(&ss, 0, sizeof ss);
    if (a.family == 6) {
        sockaddr_in6 *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        v6->sin6_family = AF_INET6;
        memcpy(&v6->sin6_addr, a.bytes, 16);
        v6->sin6_port = a.port;
        return sizeof(sockaddr_in6);
    }
    sockaddr_in *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    v4->sin_family = AF_INET;
    memcpy(&v4->sin_addr, a.bytes, 4);
    v4->sin_port = a.port;
    return sizeof(sockaddr_in);
}

// A listening socket on address ("127.0.0.1", "::1") and a port the system picks, with its
// address and port in at; INVALID_SOCK when any step fails.
inline socket_t listen_on(sock_addr &at, const char *address = "127.0.0.1")
{
    if (platform_parse_address(address, at) != 0)
        return INVALID_SOCK;
    socket_t s = platform_socket_for(at, SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
    if (s == INVALID_SOCK)
        return s;
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (platform_bind_to(s, at) != 0 || platform_listen(s, 8) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        platform_closesocket(s);
        return INVALID_SOCK;
    }
    at.port = ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                       : reinterpret_cast<sockaddr_in *>(&ss)->sin_port;
    return s;
}

// A blocking client socket connected to at, or INVALID_SOCK.
inline socket_t connect_to(const sock_addr &at)
{
    sockaddr_storage ss;
    const socklen_t len = to_system(at, ss);
    socket_t c = socket(ss.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (c == INVALID_SOCK)
        return c;
    if (connect(c, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        platform_closesocket(c);
        return INVALID_SOCK;
    }
    return c;
}

// The next close of s resets the connection instead of ending it in order: 0, or -1.
inline int reset_on_close(socket_t s)
{
    linger l;
    l.l_onoff = 1;
    l.l_linger = 0;
    return setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&l), sizeof l) == 0
               ? 0
               : -1;
}

// n bytes with the relay's own send (one call that never waits): as platform_sendv().
inline int64_t send_bytes(socket_t s, const void *data, uint64_t n)
{
    const sock_buf piece = {static_cast<const uint8_t *>(data), n};
    return platform_sendv(s, &piece, 1);
}

} // namespace loopback
