// http/answer.h - the relay's answers to plain HTTP requests on its port: the demo page,
// /healthz, /metrics, and 404 / 405 for everything else. The connection is closed after
// the answer; nothing of it is ever relayed.
#pragma once

#include <cstdint>

#include "config/config.h"
#include "http/request.h"
#include "platform/socket.h"

constexpr uint64_t HTTP_HEAD_SIZE = 1024; // bytes of a response's status line and headers

struct http_reply {
    uint16_t status = 0;
    char head[HTTP_HEAD_SIZE] = {}; // status line, headers, blank line
    uint64_t head_length = 0;
    const uint8_t *body = nullptr; // static page bytes or the caller's scratch; null for HEAD
    uint64_t body_length = 0;
};

// The reply to request r from peer, which is not a WebSocket upgrade, under the relay's
// configuration c: 421 for a Host that names another server, 403 for /metrics from an
// address that may not read it (http_policy), else the page, the health check or the
// metrics. scratch (scratch_size bytes) holds a body made on the spot (the metrics text).
// 0, or -1 when the reply cannot be made (the metrics text does not fit the scratch).
int http_answer(const http_request &r, const sock_addr &peer, const relay_config &c,
                http_reply &out, char *scratch, uint64_t scratch_size);

// A reply with a short plain-text body (400 and the like) into out.
void http_plain_reply(uint16_t status, const char *text, http_reply &out);
