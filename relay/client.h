// relay/client.h - client_connection: one client of the relay, owned by one event loop
// from accept to close. Only that loop reads, parses and writes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "relay/room.h"
#include "tls/session.h"
#include "websocket/ws_session.h"

// Where the connection stands.
enum class client_phase : uint8_t {
    detecting, // nothing (or too little) received yet: receives as raw meanwhile
    tls_handshake,
    http_request, // an HTTP request is arriving
    relaying,     // raw, TLS, WebSocket or WebSocket over TLS, decided
    answering,    // an HTTP answer or a refusal goes out, then the connection ends
    closing,      // the goodbye went out; waiting for the client to end, or the deadline
};

// How relayed messages are framed for this receiver.
enum class client_framing : uint8_t {
    raw,  // the payload bytes as they are
    ws13, // RFC 6455 frames
    ws76, // draft-76: 0x00 text 0xFF; binary is not sent
};

struct client_connection {
    socket_t fd = INVALID_SOCK;
    sock_addr peer;
    char peer_text[SOCK_ADDR_TEXT + 16] = {}; // "127.0.0.1:50412", "[::1]:50412"
    uint32_t slot = UINT32_MAX;               // place among the clients, shown as server_NN
    bool address_claimed = false;             // counted against --max-per-ip
    client_phase phase = client_phase::detecting;
    client_framing framing = client_framing::raw;
    bool tls = false;
    bool announced = false;                // its "working" line was printed
    const char *announced_label = nullptr; // with this kind
    bool said = false;                     // a line about it was printed: its end gets one
    bool counted = false;                  // counted among the relaying clients of its kind
    bool over_capacity = false;            // accepted while full: only HTTP is answered
    int64_t accepted_ms = 0;
    int64_t deadline_ms = 0; // the current phase must end by then; 0: no deadline

    std::unique_ptr<tls_session> session;
    std::unique_ptr<ws_session> ws;

    // Bytes received and not yet handled: rbuf[0, rlen); decoding resumes at rpos. rbuf is
    // the client's own buffer of the read size (home), or, while a relayed block is handled,
    // the loop's wide buffer; what a block leaves over goes back home, or to spill when it
    // is more than home holds (a message that waits for room in the log).
    uint8_t *rbuf = nullptr;
    uint8_t *home = nullptr;
    std::vector<uint8_t> spill;
    uint64_t rlen = 0;
    uint64_t rpos = 0;
    bool read_paused = false; // a message waits for room in the log: nothing more is read
    bool peer_closed = false;

    // A WebSocket message being collected until it is whole.
    std::vector<uint8_t> message;
    uint8_t message_opcode = 0;
    bool message_open = false;
    // The raw bytes kept back because they start a character the next block completes;
    // they go out on their own at carry_deadline_ms if no block comes.
    uint64_t carry = 0;
    int64_t carry_deadline_ms = 0;

    // A message the log had no room for; it goes first when room comes.
    const uint8_t *pending_data = nullptr;
    uint64_t pending_size = 0;
    uint8_t pending_opcode = 0;
    bool pending = false;
    bool pending_from_message = false; // pending_data points into message

    // Output: the room's records from the member's cursor, with control bytes (handshake
    // replies, pongs, close frames) put in between records.
    room_member member;
    uint64_t record_sent = 0; // framed bytes of the record at the cursor already sent
    std::string control;      // sent before the next record
    uint64_t control_sent = 0;
    bool close_when_sent = false; // a close reply or refusal: end once control is out
    bool want_out = false;        // waiting for the socket to take more
    uint32_t interest = 0;        // what the poller watches now

    // An HTTP answer: head, then body (static bytes or owned), then the end.
    std::string answer;
    const uint8_t *answer_body = nullptr;
    uint64_t answer_body_size = 0;
    uint64_t answer_sent = 0;

    // The stop's goodbye: after everything up to goodbye_at, a close frame (WebSocket),
    // a close_notify (TLS) and a FIN.
    bool goodbye = false;
    uint64_t goodbye_at = 0;
    bool goodbye_sent = false;

    bool closed = false; // the loop frees it at the end of this round
};
