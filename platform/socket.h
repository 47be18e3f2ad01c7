// platform/socket.h - TCP sockets, blocking or not: IPv4 everywhere, IPv6 for the listener.
//
// Error codes are the platform's own numbers (errno values on Linux, the socket library's
// codes such as 10054 on Windows); callers compare them only with the named codes below.
// No send ever raises a signal.
#pragma once

#include <cstdint>

#ifdef _WIN32
// Windows sockets are unsigned handles the width of a pointer, ~0 when invalid.
using socket_t = uintptr_t;
constexpr socket_t INVALID_SOCK = ~static_cast<uintptr_t>(0);
#else
using socket_t = int;
constexpr socket_t INVALID_SOCK = -1;
#endif

// Named error codes the engine acts on.
extern const int SOCK_ERR_CONNABORTED; // connection aborted by this host
extern const int SOCK_ERR_CONNRESET;   // connection reset by the peer
extern const int SOCK_ERR_CLOSED;      // the listening socket was shut down under accept()
extern const int SOCK_ERR_TIMEDOUT;    // a receive time-out expired
extern const int SOCK_ERR_CONNREFUSED; // nobody listens at the remote address

constexpr int SOCK_STREAM_TYPE = 1; // SOCK_STREAM
constexpr int SOCK_PROTO_TCP = 6;   // IPPROTO_TCP

// An IPv4 address as the engine keeps it: both fields in network byte order.
struct sock_addr4 {
    uint32_t addr = 0;
    uint16_t port = 0;
};

// An IPv4 or IPv6 address: the listening address and the peers it accepts.
struct sock_addr {
    uint8_t family = 4;     // 4 or 6
    uint8_t bytes[16] = {}; // the address in network order; IPv4 uses the first 4
    uint16_t port = 0;      // network byte order
    uint32_t scope = 0;     // IPv6 interface index, 0 for none
};
constexpr uint64_t SOCK_ADDR_TEXT = 64; // bytes that hold any address's text with its NUL

enum class sock_option {
    rcvbuf,       // SOL_SOCKET SO_RCVBUF, bytes
    sndbuf,       // SOL_SOCKET SO_SNDBUF, bytes
    nodelay,      // IPPROTO_TCP TCP_NODELAY, 0/1
    fastopen,     // IPPROTO_TCP TCP_FASTOPEN, queue length
    reuseaddr,    // SOL_SOCKET SO_REUSEADDR, 0/1
    keepalive,    // SOL_SOCKET SO_KEEPALIVE, 0/1
    keepidle,     // IPPROTO_TCP idle time before the first probe, seconds
    keepintvl,    // IPPROTO_TCP seconds between probes
    keepcnt,      // IPPROTO_TCP probes before the connection is dropped
    rcvtimeo_ms,  // SOL_SOCKET SO_RCVTIMEO, milliseconds, 0 = none
    sndtimeo_ms,  // SOL_SOCKET SO_SNDTIMEO, milliseconds, 0 = none
    linger_abort, // SOL_SOCKET SO_LINGER on with zero time-out when value is 1: close resets
};

// Readies the process for sockets: 0, or an error code (the library is then released
// again). POSIX needs no library and only sets the process to ignore SIGPIPE; Windows starts
// its socket library at version 2.2 and fails when the system grants another.
int platform_net_start();
// Releases what platform_net_start() took; does nothing where it took nothing.
void platform_net_stop();

// The system call behind each operation as error reports print it: every platform names the
// calls it really makes, so a report names a call that ran on this system.
extern const char *const SOCK_CALL_NET_START; // platform_net_start()
extern const char *const SOCK_CALL_SOCKET;    // platform_socket(), platform_socket_for()
extern const char *const SOCK_CALL_BIND;      // platform_bind(), platform_bind_to()
extern const char *const SOCK_CALL_LISTEN;    // platform_listen()
extern const char *const SOCK_CALL_CONNECT;   // platform_connect()
extern const char *const SOCK_CALL_POLL;      // poller::wait()

// The last socket error of this thread.
int platform_socket_error();
// Connection aborted, connection reset, or a broken pipe (on Windows: a send on a socket
// already shut down): a normal end, never reported.
bool platform_is_peer_reset(int code);

// A recv, send or accept on a non-blocking socket that had nothing to do: try again when
// the poller reports the socket ready.
bool platform_would_block(int code);
// The account lacks the right for the call: a port below 1024 without privilege.
bool platform_is_permission_denied(int code);

// An accept() failure that a later call may not meet: out of descriptors, buffers or
// memory, or a network error of the pending connection. Anything else (the listening
// socket is unusable) cannot clear.
bool platform_accept_may_clear(int code);

// Each returns what its BSD namesake returns (-1 / INVALID_SOCK on failure, with the
// code in platform_socket_error()).
socket_t platform_socket(int type, int protocol);
int platform_bind(socket_t s, const sock_addr4 &a);
int platform_listen(socket_t s, int backlog);
socket_t platform_accept(socket_t s, sock_addr4 &peer);
int platform_connect(socket_t s, const sock_addr4 &a);
// Bytes received, 0 when the peer closed in order, -1 on failure (a receive time-out
// fails with SOCK_ERR_TIMEDOUT).
int64_t platform_recv(socket_t s, void *buf, uint64_t len);
int64_t platform_peek(socket_t s, void *buf, uint64_t len);
// One send call: bytes sent (possibly fewer than len), or -1.
int64_t platform_send(socket_t s, const void *buf, uint64_t len);
// One send call that never waits for room in the socket's send buffer: bytes sent
// (possibly fewer than len), 0 when none fit, -1 on failure.
int64_t platform_send_nowait(socket_t s, const void *buf, uint64_t len);
// Sends what fits into the socket's send buffer, waiting up to ms milliseconds for room
// when none is free: bytes sent (possibly fewer than len), 0 when no room came in time, -1
// on failure. With ms 0 it never waits (on Windows it then sends nothing: a per-call
// non-blocking send does not exist there, so such bytes are left to a caller that waits).
int64_t platform_send_wait(socket_t s, const void *buf, uint64_t len, uint32_t ms);
// Waits until the socket's send buffer has room, for at most ms milliseconds: 1 when it
// has (or the socket failed, which the next send reports), 0 when the time ran out, -1 on
// failure of the wait itself.
int platform_wait_writable(socket_t s, uint32_t ms);
int platform_shutdown_both(socket_t s);
// Ends the sending direction only (the peer reads an orderly end after what was sent),
// leaving receives working.
int platform_shutdown_send(socket_t s);
int platform_closesocket(socket_t s);
int platform_set_option(socket_t s, sock_option opt, int value);
// Makes every later call on s return at once: one that would wait fails with a code for
// which platform_would_block() is true. Sockets accepted from a non-blocking listening
// socket need their own call. 0, or -1.
int platform_set_nonblocking(socket_t s);

// A listening socket for the address's family. For the IPv6 address "::" it also takes
// IPv4 connections (dual stack); any other IPv6 address only its own family.
socket_t platform_socket_for(const sock_addr &a, int type, int protocol);
int platform_bind_to(socket_t s, const sock_addr &a);
// accept() that gives the peer of either family; an IPv4 peer of a dual-stack socket
// comes back as an IPv4 address.
socket_t platform_accept_from(socket_t s, sock_addr &peer);
// The address a connected socket's peer has, as platform_accept_from() gives it; 0.0.0.0
// when the socket has none.
sock_addr platform_peer_address(socket_t s);
// An IPv4 or IPv6 literal (no name lookup, no port) into a; 0, or -1 for anything else.
int platform_parse_address(const char *text, sock_addr &a);
// The address's text without its port ("127.0.0.1", "::1") into text (SOCK_ADDR_TEXT
// bytes); 0, or -1 with an empty text.
int platform_address_text(const sock_addr &a, char *text, uint64_t size);

// Dotted IPv4 text to network order; 0xFFFFFFFF for text that is not an address.
uint32_t platform_inet_addr(const char *text);
uint16_t platform_htons(uint16_t v);
uint16_t platform_ntohs(uint16_t v);
// The port a bound socket got (host order), 0 on failure.
uint16_t platform_local_port(socket_t s);

// One piece of a gathered send.
struct sock_buf {
    const uint8_t *data;
    uint64_t size;
};
constexpr uint32_t SOCK_BUFS_MAX = 192; // pieces one platform_sendv() takes
// Sends the pieces in order with one call that never waits: bytes sent (possibly fewer
// than all), or -1 (platform_socket_error() tells; would-block when nothing fit).
int64_t platform_sendv(socket_t s, const sock_buf *bufs, uint32_t count);
