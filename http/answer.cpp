// http/answer.cpp - routing of plain HTTP requests to the embedded page, the health check
// and the metrics text.
#include "http/answer.h"

#include "http/metrics.h"
#include "http/page.h"
#include "http/policy.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace
{

// Every answer closes the connection and is never cached: the metrics change by the
// second, and a page served from a development relay should not outlive it in a cache.
// The page may load only its own files and connect only back to the relay.
void make_head(http_reply &out, const char *content_type, uint64_t length, const char *extra)
{
    const int n = snprintf(out.head, sizeof out.head,
                           "HTTP/1.1 %u %s\r\n"
                           "Content-Type: %s\r\n"
                           "Content-Length: %llu\r\n"
                           "Cache-Control: no-store\r\n"
                           "X-Content-Type-Options: nosniff\r\n"
                           "%s"
                           "Connection: close\r\n\r\n",
                           static_cast<unsigned>(out.status), http_reason(out.status), content_type,
                           static_cast<unsigned long long>(length), extra);
    out.head_length = n > 0 && static_cast<uint64_t>(n) < sizeof out.head ? n : 0;
}

const char PAGE_POLICY[] = "Content-Security-Policy: default-src 'self'; connect-src 'self' ws: "
                           "wss:; frame-ancestors 'none'\r\n";

const uint8_t OK_BODY[] = "ok\n";

} // namespace

void http_plain_reply(uint16_t status, const char *text, http_reply &out)
{
    out = http_reply{};
    out.status = status;
    out.body = reinterpret_cast<const uint8_t *>(text);
    out.body_length = strlen(text);
    make_head(out, "text/plain; charset=utf-8", out.body_length,
              status == 405   ? "Allow: GET, HEAD\r\n"
              : status == 503 ? "Retry-After: 5\r\n"
                              : "");
}

int http_answer(const http_request &r, const sock_addr &peer, const relay_config &c,
                http_reply &out, char *scratch, uint64_t scratch_size)
{
    const uint16_t refused = http_policy(r, peer, c);
    if (refused == 421) {
        http_plain_reply(421,
                         "misdirected request: the relay answers to its IP address, "
                         "localhost and its --server-name\n",
                         out);
        return 0;
    }
    if (refused != 0) {
        http_plain_reply(refused,
                         "forbidden: /metrics answers this host and the "
                         "--metrics-allow networks\n",
                         out);
        return 0;
    }
    const bool head = r.method == "HEAD";
    if (r.method != "GET" && !head) {
        http_plain_reply(405, "method not allowed: the relay answers GET and HEAD\n", out);
        return 0;
    }
    std::string_view path = r.target.substr(0, r.target.find('?'));
    if (path == "/")
        path = "/index.html";

    out = http_reply{};
    if (path == "/healthz") {
        out.status = 200;
        out.body = OK_BODY;
        out.body_length = sizeof OK_BODY - 1;
        make_head(out, "text/plain; charset=utf-8", out.body_length, "");
    } else if (path == "/metrics") {
        // Until an engine sets the clients it allows, the configured count is that limit.
        int64_t unset = 0;
        g_metrics.clients_max.compare_exchange_strong(unset, c.connections);
        const int64_t n = g_metrics.render(scratch, scratch_size, c.nats != nullptr);
        if (n < 0)
            return -1;
        out.status = 200;
        out.body = reinterpret_cast<const uint8_t *>(scratch);
        out.body_length = static_cast<uint64_t>(n);
        make_head(out, "text/plain; version=0.0.4; charset=utf-8", out.body_length, "");
    } else {
        for (uint32_t i = 0; i < WEB_ASSET_COUNT; ++i) {
            if (path != WEB_ASSETS[i].path)
                continue;
            out.status = 200;
            out.body = WEB_ASSETS[i].data;
            out.body_length = WEB_ASSETS[i].size;
            make_head(out, WEB_ASSETS[i].content_type, out.body_length, PAGE_POLICY);
            break;
        }
        if (out.status == 0) {
            http_plain_reply(404, "not found: try / for the demo page, /healthz or /metrics\n",
                             out);
        }
    }
    if (head)
        out.body = nullptr; // the head says how long the body would be; none follows
    return 0;
}
