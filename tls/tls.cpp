// tls/tls.cpp - g_tls_t: plain or TLS transport of one connection.
#include "tls/tls.h"

g_tls_t::g_tls_t()
{
    platform_event_make(ssl_lock, ssl_lock_valid, true);
    platform_event_make(send_lock, send_lock_valid, true);
}

g_tls_t::~g_tls_t()
{
    platform_event_release(ssl_lock, ssl_lock_valid);
    platform_event_release(send_lock, send_lock_valid);
    close_abort = 1;
    close();
}

int g_tls_t::tls_open()
{
    return -1;
}

int g_tls_t::tls_accept()
{
    return -1;
}

int64_t g_tls_t::recv(uint8_t *buffer, uint64_t size)
{
    (void)buffer;
    (void)size;
    return -1;
}

int64_t g_tls_t::send(const uint8_t *data, uint64_t size)
{
    (void)data;
    (void)size;
    return -1;
}

void g_tls_t::close()
{
    socket_t s = so.exchange(INVALID_SOCK);
    if (s == INVALID_SOCK)
        return;
    platform_shutdown_both(s);
    platform_closesocket(s);
}
