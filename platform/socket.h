// platform/socket.h - non-blocking TCP sockets for the listener and the connections it
// accepts, IPv4 and IPv6.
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

constexpr int SOCK_STREAM_TYPE = 1; // SOCK_STREAM
constexpr int SOCK_PROTO_TCP = 6;   // IPPROTO_TCP

// An IPv4 or IPv6 address: the listening address and the peers it accepts.
struct sock_addr {
    uint8_t family = 4;     // 4 or 6
    uint8_t bytes[16] = {}; // the address in network order; IPv4 uses the first 4
    uint16_t port = 0;      // network byte order
    uint32_t scope = 0;     // IPv6 interface index, 0 for none
};
constexpr uint64_t SOCK_ADDR_TEXT = 64; // bytes that hold any address's text with its NUL

enum class sock_option {
    rcvbuf,    // SOL_SOCKET SO_RCVBUF, bytes
    sndbuf,    // SOL_SOCKET SO_SNDBUF, bytes
    nodelay,   // IPPROTO_TCP TCP_NODELAY, 0/1
    reuseaddr, // SOL_SOCKET SO_REUSEADDR, 0/1
    keepalive, // SOL_SOCKET SO_KEEPALIVE, 0/1
    keepidle,  // IPPROTO_TCP idle time before the first probe, seconds
    keepintvl, // IPPROTO_TCP seconds between probes
    keepcnt,   // IPPROTO_TCP probes before the connection is dropped
};

// Readies the process for sockets: 0, or an error code (the library is then released
// again). POSIX needs no library and only sets the process to ignore SIGPIPE; Windows starts
// its socket library at version 2.2 and fails when the system grants another.
int platform_net_start();

// The system call behind each operation as error reports print it: every platform names the
// calls it really makes, so a report names a call that ran on this system.
extern const char *const SOCK_CALL_NET_START; // platform_net_start()

// The last socket error of this thread.
int platform_socket_error();

// A recv, send or accept on a non-blocking socket that had nothing to do: try again when
// the poller reports the socket ready.
bool platform_would_block(int code);
// The account lacks the right for the call: a port below 1024 without privilege.
bool platform_is_permission_denied(int code);

// An accept() failure that a later call may not meet: out of descriptors, buffers or
// memory, or a network error of the pending connection. Anything else (the listening
// socket is unusable) cannot clear.
bool platform_accept_may_clear(int code);

// Each returns what its BSD namesake returns (-1 on failure, with the code in
// platform_socket_error()).
int platform_listen(socket_t s, int backlog);
// Bytes received, 0 when the peer closed in order, -1 on failure.
int64_t platform_recv(socket_t s, void *buf, uint64_t len);
// Ends the sending direction only (the peer reads an orderly end after what was sent),
// leaving receives working.
int platform_shutdown_send(socket_t s);
int platform_closesocket(socket_t s);
int platform_set_option(socket_t s, sock_option opt, int value);
// Whether a socket accept() gives carries the options set on its listening socket (no-delay,
// keep-alive and its timings, buffer sizes): Linux copies them, so set once on the listener
// they cost nothing per connection; elsewhere each accepted socket gets its own calls.
extern const bool SOCK_ACCEPT_INHERITS_OPTIONS;
// Makes every later call on s return at once: one that would wait fails with a code for
// which platform_would_block() is true. 0, or -1.
int platform_set_nonblocking(socket_t s);

// A socket for the address's family, or INVALID_SOCK. For the IPv6 address "::" it also
// takes IPv4 connections (dual stack); any other IPv6 address only its own family.
socket_t platform_socket_for(const sock_addr &a, int type, int protocol);
int platform_bind_to(socket_t s, const sock_addr &a);
// accept() that gives the peer of either family; an IPv4 peer of a dual-stack socket
// comes back as an IPv4 address. The socket it gives is already non-blocking.
socket_t platform_accept_from(socket_t s, sock_addr &peer);
// An IPv4 or IPv6 literal (no name lookup, no port) into a; 0, or -1 for anything else.
int platform_parse_address(const char *text, sock_addr &a);
// The address's text without its port ("127.0.0.1", "::1") into text (SOCK_ADDR_TEXT
// bytes); 0, or -1 with an empty text.
int platform_address_text(const sock_addr &a, char *text, uint64_t size);

uint16_t platform_htons(uint16_t v);
uint16_t platform_ntohs(uint16_t v);

// One piece of a gathered send.
struct sock_buf {
    const uint8_t *data;
    uint64_t size;
};
constexpr uint32_t SOCK_BUFS_MAX = 192; // pieces one platform_sendv() takes
// Sends the pieces in order with one call that never waits: bytes sent (possibly fewer
// than all), or -1 (platform_socket_error() tells; would-block when nothing fit).
int64_t platform_sendv(socket_t s, const sock_buf *bufs, uint32_t count);
