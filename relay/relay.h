// relay/relay.h - the room's messages from outside this relay (the NATS bridge) and the
// observer that sees every local message.
#pragma once

#include <cstdint>

// A message from another relay of the room: written to the log as one more source, for
// every local client. Like any source it waits only while every local receiver is
// behind; a receiver far behind the fastest is dropped instead. Any thread.
void relay_deliver(const uint8_t *data, uint64_t size);

// Called with every message a local client relays, on that client's loop, after it went
// into the log. The bytes are valid during the call only. Set before the run.
using relay_observer_fn = void (*)(const uint8_t *data, uint64_t size);
void relay_set_observer(relay_observer_fn observer);

// Hands a message that went into the log to the observer, if one is set (the loops).
void relay_observe(const uint8_t *data, uint64_t size);
// An observer is set.
bool relay_observed();
