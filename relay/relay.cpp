// relay/relay.cpp - the data path: the relay loop of a connection, the hand-over of one
// payload to a target slot, and the target's writer loop.
#include "relay/task.h"

int G_TASK::relay()
{
    return 0;
}

bool G_TASK::send_packet(const uint8_t *data, uint64_t size)
{
    (void)data;
    (void)size;
    return false;
}

void G_TASK::work_w_body()
{
}
