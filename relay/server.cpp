// relay/server.cpp - listen mode: the listening socket, the accept loop of every slot with
// its protocol detection, and the stop on a signal.
#include "relay/socket.h"

#include "relay/task.h"

int G_SOCKET::run_server()
{
    return -1;
}

int G_TASK::work_server()
{
    return 0;
}

void set_socket_options(socket_t s)
{
    (void)s;
}

void set_keepalive(socket_t s)
{
    (void)s;
}

void request_stop(const char *signal_name)
{
    (void)signal_name;
}
