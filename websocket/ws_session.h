// websocket/ws_session.h - ws_session: the WebSocket state of one connection: the opening
// handshake (version 13 and the older draft-76) and the decoder of client frames; beside it
// the server frame headers and the UTF-8 checks that decide text or binary.
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint64_t WS_HEADER_SIZE = 2048; // the handshake response buffer, NUL included
constexpr uint64_t WS_FRAME_ROOM = 10;    // longest server frame header, kept before a payload
constexpr uint64_t WS_DRAFT76_BODY = 8;   // draft-76 requests carry 8 bytes after the headers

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

constexpr uint64_t WS_CONTROL_MAX = 125;               // longest control frame payload
constexpr uint64_t WS_REPLY_SIZE = 2 + WS_CONTROL_MAX; // longest control frame the server sends

// Close status codes the server sends.
constexpr uint16_t WS_CLOSE_NORMAL = 1000;
constexpr uint16_t WS_CLOSE_GOING_AWAY = 1001;     // the server stops
constexpr uint16_t WS_CLOSE_PROTOCOL_ERROR = 1002; // the client broke the framing rules
constexpr uint16_t WS_CLOSE_INVALID_DATA = 1007;   // a text message that is not UTF-8

// UTF-8 checked piece by piece: complete characters, no overlong forms, no surrogates,
// nothing above U+10FFFF.
struct utf8_check {
    uint8_t need = 0;  // continuation bytes still expected
    uint8_t lo = 0x80; // range of the next continuation byte
    uint8_t hi = 0xBF;
    uint8_t bad = 0;
    void feed(const uint8_t *p, uint64_t n);
    // Everything fed so far is valid UTF-8 that ends on a character boundary.
    bool valid() const
    {
        return !bad && need == 0;
    }
};

class ws_session
{
  public:
    uint8_t saved_byte = 0;          // next frame's first byte, overwritten by the NUL
    std::atomic<uint8_t> enabled{0}; // WebSocket framing in both directions
    uint8_t partial = 0;             // the last decode() found an incomplete frame
    uint8_t more_frames = 0;         // bytes follow the frame just decoded, from next_frame on
    uint8_t fragmented = 0;          // a fragmented message is in progress
    uint8_t *next_frame = nullptr;   // where the next frame starts when more_frames is set
    // What the last result >= 0 of decode() was. A piece is what the caller relays: bytes
    // of a message, or an empty piece that ends one (an empty message, an empty last
    // fragment). A frame that brings nothing to relay and does not end its message (an
    // empty first or middle fragment, the header of a frame that goes on in pieces) is no
    // piece, like a ping: the next piece then counts as the first.
    //   piece_data   1: the result (> 0, or 0 with piece_final) is a piece to relay; 0:
    //                nothing to relay (a control frame, or a frame as above).
    //   piece_first  1: the piece is the first of its message, so a message starts here.
    //   piece_final  1: the piece is the last of its message; an empty message is one
    //                piece with piece_first, piece_final and a result of 0.
    //   msg_text     1: the message is text (opcode 1, or any draft-76 message), checked
    //                as UTF-8 over all its pieces; 0: binary. A piece of a text message
    //                that ends with the frame (or the draft-76 message) ends on a character
    //                boundary unless another fragment follows; a piece of a larger frame
    //                may end inside a character (see stream_held).
    uint8_t piece_data = 0;
    uint8_t piece_first = 0;
    uint8_t piece_final = 0;
    uint8_t msg_text = 0;
    uint8_t message_open = 0; // a piece of the current message was reported, not its last
    utf8_check text_check;    // the text message in progress, over every byte reported
    // An incomplete text frame is checked as far as it has arrived, so that a message fails
    // at its first invalid byte: the check over the first incomplete_checked payload bytes.
    utf8_check incomplete_check;
    uint64_t incomplete_checked = 0;
    // A frame larger than the read buffer is relayed in pieces as it arrives: payload bytes
    // still to come, its key and the key position of the next byte, and whether it is the
    // last frame of its message. Draft-76: stream76 while inside such a message; its pieces
    // end on character boundaries by themselves: the bytes of a cut character are left at
    // next_frame (more_frames set), come back as an incomplete block (partial) and start
    // the next piece once the next read has completed them.
    uint64_t read_capacity = 0; // bytes the reader can ever hold; 0: never stream
    uint64_t stream_left = 0;
    uint8_t stream_key[4] = {};
    uint8_t stream_pos = 0;
    uint8_t stream_fin = 0;
    uint8_t stream76 = 0;
    // Payload bytes at the start of the next block that the caller kept from the previous
    // piece (the start of a character it cut: utf8_open_tail() of a text piece while
    // stream_left > 0), already unmasked, counted and checked.
    uint8_t stream_held = 0;
    // A control frame to send back (a pong, or the close reply), reported instead of sent:
    // the caller puts it into the connection's output queue so that it never lands inside
    // another frame. reply_size 0: none.
    uint8_t reply[WS_REPLY_SIZE] = {};
    uint8_t reply_size = 0;
    std::atomic<uint32_t> version{0}; // 0 none or closed, 1-12 draft-76, 13+ RFC 6455

    // Answers an opening request of length bytes (the request line, headers, blank line,
    // and for draft-76 its 8-byte body) into response (WS_HEADER_SIZE bytes): the
    // 101 response, or a refusal (400 malformed or missing headers, 403 an origin the policy
    // does not allow, 426 another version) with answer saying which. Returns the length to
    // send, 0 when nothing can be answered (the proof value cannot be computed). Sets version
    // (13 or 8) only when the request is accepted.
    int64_t handshake(const uint8_t *request, int64_t length, char *response,
                      const ws_policy &policy, ws_answer &answer);
    // The same for tests and tools: any origin allowed; the length of a 101 or 0.
    int64_t handshake(const uint8_t *request, int64_t length, char *response);
    int64_t handshake_76(const uint8_t *request, int64_t length, char *response,
                         const http_request &r, const ws_policy &policy, ws_answer &answer);

    // Clears the framing state for a new session (before the handshake).
    void reset_framing();

    // Decodes the frame at data (len >= 1 bytes; the byte after them must be writable).
    //   > 0  payload bytes at *payload, unmasked, a NUL written after them: a whole frame,
    //        or a piece of one larger than read_capacity. The piece_* flags and msg_text
    //        tell what it belongs to. When more_frames is set, the next call goes to
    //        next_frame with len reduced by what lay before it.
    //   == 0 with piece_data: an empty piece that ends its message (see piece_data).
    //        Otherwise nothing to relay: a ping (its pong waits in reply), a pong, an empty
    //        fragment that does not end its message, or the header of a large frame whose
    //        payload comes with the next reads. Go on as after a payload either way.
    //   len with partial set: the frame is incomplete; keep the bytes and call again with more.
    //   < 0  the session is over or broke the protocol: end the connection, after sending
    //        what reply holds.
    //        -8 the session is over (a valid close frame, answered with status 1000 in
    //           reply; draft-76 0x00 0xFF; or version already 0); -7 a text message or a
    //           close reason that is not UTF-8: an invalid byte, or a message that ends
    //           inside a character (status 1007 in reply; draft-76 gets no reply), found
    //           at the first invalid byte, also inside a frame still incomplete; -2 a
    //           continuation without a fragmented message; -1 RSV bits, a reserved opcode,
    //           an unmasked frame, a data frame inside a fragmented message, a control
    //           frame without FIN or over 125 bytes, a close frame of 1 byte or with a
    //           status a client may not send (each answered with status 1002 in reply), or
    //           a draft-76 block that does not start with 0x00.
    //        A piece that fails returns no payload: nothing of it is relayed.
    int64_t decode(uint8_t *data, uint64_t len, uint8_t **payload);

  private:
    int64_t protocol_error(int64_t result);
    int64_t fail(int64_t result, uint16_t status);
    void report_piece(uint8_t final);
    bool incomplete_text_ok(uint8_t starts, const uint8_t *p, uint64_t n, const uint8_t *key);
    int64_t decode_76(uint8_t *data, uint64_t len, uint8_t **payload);
    int64_t stream_piece(uint8_t *data, uint64_t len, uint8_t **payload);
};

// Writes the server frame header for len payload bytes with this opcode (FIN set, no
// mask) into out (at least WS_FRAME_ROOM bytes); its length, 2, 4 or 10.
uint64_t ws_frame_header(uint8_t *out, uint8_t opcode, uint64_t len);
// A close frame with this status into out (4 bytes); its length.
uint64_t ws_close_frame(uint8_t *out, uint16_t status);

// True when the n bytes are valid UTF-8 on their own.
bool utf8_valid(const uint8_t *p, uint64_t n);
// Bytes at the end of p[0, n) that begin a character and are a correct start of it, but
// not all of it (0 to 3): a text piece cut there keeps them for the next piece.
uint32_t utf8_open_tail(const uint8_t *p, uint64_t n);
