// websocket/ws.h - G_WS: the WebSocket state of one connection: opening handshake
// (version 13 and the older draft-76), the decoder of client frames and the encoder of
// server frames.
#pragma once

#include <atomic>
#include <cstdint>

#include "crypto/crypt.h"
#include "tls/tls.h"

constexpr uint64_t WS_HEADER_SIZE = 2048;  // the handshake response buffer, NUL included
constexpr uint64_t WS_FRAME_ROOM = 10;     // longest server frame header, kept before a payload

struct http_request;

// Who may open a WebSocket: the request's Origin against the relay's own page and a list.
struct ws_policy {
    const char *const *origins = nullptr; // allowed besides the own page; "*" allows any
    uint32_t origin_count = 0;
    bool is_tls = false;     // the request came over TLS: the own page is https://
    bool own_origin = true;  // the relay's own page may connect
    bool any_origin = false; // every origin may connect
};

// What the handshake answered: 101, or the refusal with its reason for the console.
struct ws_answer {
    uint16_t status = 0;         // 101, 400, 403 or 426; 0 when nothing can be answered
    bool origin_refused = false; // 403 for the origin
    char reason[256] = {};       // why it was refused, one line
};

class G_WS {
  public:
    G_CRYPT crypt;                    // the slot's hasher, used during handshake() only
    uint8_t saved_byte = 0;           // next frame's first byte, overwritten by the NUL
    std::atomic<uint8_t> enabled{0};  // WebSocket framing in both directions
    uint8_t partial = 0;              // the last decrypt() found an incomplete frame
    uint8_t more_frames = 0;          // bytes follow the frame just decoded
    uint8_t fragmented = 0;           // a fragmented message is in progress
    uint32_t frame_type = 1;          // outgoing opcode: 1 text, 2 binary
    int32_t utf8_pending = 3;         // continuation bytes still expected, negative: invalid
    uint32_t utf8_resync = 1;         // the outgoing stream may still begin inside a character
    std::atomic<uint32_t> version{0};  // 0 none or closed, 1-12 draft-76, 13+ RFC 6455
    g_tls_t tls;                       // the connection's transport

    // Answers an opening request of length bytes (the request line, headers, blank line,
    // and for draft-76 its 8-byte body) into c_header_server (WS_HEADER_SIZE bytes): the
    // 101 response, or a refusal (400 malformed or missing headers, 403 an origin the policy
    // does not allow, 426 another version) with answer saying which. Returns the length to
    // send, 0 when nothing can be answered (the proof value cannot be computed). Sets version
    // (13 or 8) only when the request is accepted.
    int64_t handshake(const uint8_t *request, int64_t length, char *c_header_server,
                      const ws_policy &policy, ws_answer &answer);
    // The same for tests and tools: any origin allowed; the length of a 101 or 0.
    int64_t handshake(const uint8_t *request, int64_t length, char *c_header_server);
    int64_t handshake_76(const uint8_t *request, int64_t length, char *c_header_server,
                         const http_request &r, const ws_policy &policy, ws_answer &answer);

    // Decodes the frame at data (len >= 1 bytes; the byte after them must be writable).
    //   > 0  a complete frame: *payload, that many bytes (draft-76: payload length + 1,
    //        the NUL that replaced the 0xFF counted). The next frame starts at *payload + n;
    //        more_frames says whether bytes follow in this block.
    //   == 0 a frame was consumed that carries nothing to relay (a ping,
    //        answered with a pong; a pong; an empty message). *payload points where the
    //        next frame starts, more_frames as for data frames: go on.
    //   len with partial set: the frame is incomplete; keep the bytes and call again with more.
    //   < 0  the session is over or broke the protocol: end the connection.
    //        -8 the session is over (close frame answered with status 1000, draft-76
    //           0x00 0xFF, or version already 0); -2 a continuation without a fragmented
    //           message; -1 RSV bits, a reserved opcode, a control frame without FIN or
    //           over 125 bytes, or a draft-76 block that does not start with 0x00.
    // Pongs and the close reply go out through tls.send() on the calling (reader) thread.
    int64_t decrypt(uint8_t *data, uint64_t len, uint8_t **payload);

    // Frames len payload bytes in place inside dst (capacity bytes). Returns the frame's
    // first byte with len set to the frame length, or null (len unchanged) when nothing
    // can be framed.
    uint8_t *encode(uint8_t *dst, uint64_t capacity, const uint8_t *payload, uint64_t &len);
    // 1 (text) or 2 (binary) for the next frame, by the running classification of the stream.
    uint32_t opcode(const uint8_t *payload, uint64_t n);
};

// RFC 4648 Base64 of length bytes into out (4 * ceil(length / 3) + 1 bytes); characters
// written before the NUL, 0 for a length of 0 or less.
int64_t base64_encode(const uint8_t *in, int64_t length, char *out);
