// relay/client.cpp - connect mode: every slot opens one connection to the remote address.
#include "relay/socket.h"

#include "relay/task.h"

int G_SOCKET::run_client()
{
    return -1;
}

int G_SOCKET::new_client(uint32_t i)
{
    (void)i;
    return -1;
}

void G_TASK::work_client_body()
{
}
