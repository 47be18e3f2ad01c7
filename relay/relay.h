// relay/relay.h - the relay loop for a connection whose first bytes are already in hand,
// delivery from outside the slots, and the goodbye on stop.
#pragma once

#include <cstdint>

#include "relay/task.h"

class G_SOCKET;

// The relay loop of G_TASK::relay() for a connection that already holds pending bytes at
// the start of its read buffer (data that arrived with the WebSocket opening request, or
// a TLS client's first block): they are relayed, or decoded, before the first read.
// Returns what relay() returns.
int relay_from(G_TASK &t, uint64_t pending);

// A source outside this relay's slots (another relay of the same room): the payload is
// handed to every slot in its relay loop exactly as a local source's payload would be,
// skipping none: framed for each receiver, text when the bytes are valid UTF-8, waiting
// while a receiver's queue is full (at most until that receiver is disconnected as too
// slow). A payload longer than one read (the packet length - 1) goes in several pieces,
// cut between characters when it is text; each piece reaches WebSocket receivers as a
// message of its own. Any thread.
void relay_deliver(const uint8_t *data, uint64_t size);

// Called with each payload read from a local client, on that client's reader thread,
// before the payload is handed to the other slots: a raw or TLS block as it was read, a
// WebSocket message whole, or, when it is larger than one read, in the pieces it is relayed
// in (a text piece never ends inside a character while its frame goes on). The bytes are
// valid during the call only. Set before the server starts; null (the default) calls
// nothing. Payloads of relay_deliver() are not observed.
using relay_observer_fn = void (*)(const uint8_t *data, uint64_t size);
void relay_set_observer(relay_observer_fn observer);

// The stop's goodbye: every relaying client of the engine gets, after what is already queued for it, a
// close frame with status 1001 (WebSocket), a close_notify (TLS) and a FIN. Returns once
// they went out or after at most 400 ms; the caller then shuts every connection down.
void relay_goodbye_all(G_SOCKET &e);
