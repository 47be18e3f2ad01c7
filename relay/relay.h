// relay/relay.h - the relay loop for a connection whose first bytes are already in hand.
#pragma once

#include <cstdint>

#include "relay/task.h"

// The relay loop of G_TASK::relay() for a connection that already holds pending bytes at
// the start of its read buffer (data that arrived with the WebSocket opening request, or
// a TLS client's first block): they are relayed, or decoded, before the first read.
// Returns what relay() returns.
int relay_from(G_TASK &t, uint64_t pending);
