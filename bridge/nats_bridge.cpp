// bridge/nats_bridge.cpp - the NATS connection of the bridge: settings, state lines, publishing
// with splitting, delivery of the room's messages and the counting of losses.
//
// The library runs its own threads: one reads the socket, one calls the connection
// callbacks (connected, lost, reconnected), one per subscription calls on_message in the
// order the messages arrived. The relay's readers call publish() on theirs.
#include "bridge/nats_bridge.h"

#include "console/console.h"
#include "http/metrics.h"

#include <nats/nats.h>

#include <chrono>
#include <cstring>

namespace
{

constexpr const char *SUBJECT_PREFIX = "polyrelay.room.";

int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool is_room_char(char ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '_';
}

// One seed: "nats://" or "tls://", a host, ':', a port of 1 to 65535. No user or path:
// credentials come from --nats-creds, not from the URL that the console prints.
bool seed_valid(const char *begin, const char *end)
{
    const size_t length = static_cast<size_t>(end - begin);
    if (length == 0 || length >= BRIDGE_URL_MAX)
        return false;
    const char *host = nullptr;
    if (length > 7 && memcmp(begin, "nats://", 7) == 0)
        host = begin + 7;
    else if (length > 6 && memcmp(begin, "tls://", 6) == 0)
        host = begin + 6;
    if (!host)
        return false;
    const char *colon = nullptr;
    for (const char *p = host; p < end; ++p) {
        if (*p == '@' || *p == '/' || *p == ' ')
            return false;
        if (*p == ':')
            colon = p;
    }
    if (!colon || colon == host || colon + 1 == end)
        return false;
    uint32_t port = 0;
    for (const char *p = colon + 1; p < end; ++p) {
        if (*p < '0' || *p > '9' || port > 65535)
            return false;
        port = port * 10 + static_cast<uint32_t>(*p - '0');
    }
    return port >= 1 && port <= 65535;
}

// One state line of the bridge, whole.
void bridge_print(const char *text)
{
    print_text("%s", text);
}

void connected_cb(natsConnection *, void *closure)
{
    static_cast<nats_bridge *>(closure)->on_connected(false);
}

void reconnected_cb(natsConnection *, void *closure)
{
    static_cast<nats_bridge *>(closure)->on_connected(true);
}

void disconnected_cb(natsConnection *, void *closure)
{
    static_cast<nats_bridge *>(closure)->on_lost();
}

void closed_cb(natsConnection *which, void *closure)
{
    static_cast<nats_bridge *>(closure)->on_closed(which);
}

void message_cb(natsConnection *, natsSubscription *, natsMsg *msg, void *closure)
{
    const char *data = natsMsg_GetData(msg);
    const int size = natsMsg_GetDataLength(msg);
    if (data && size > 0)
        static_cast<nats_bridge *>(closure)->on_message(reinterpret_cast<const uint8_t *>(data),
                                                        static_cast<uint64_t>(size));
    natsMsg_Destroy(msg);
}

void error_cb(natsConnection *, natsSubscription *, natsStatus err, void *closure)
{
    if (err == NATS_SLOW_CONSUMER)
        static_cast<nats_bridge *>(closure)->on_slow_consumer();
}

// A failed library call: what was called, the status text and the library's detail.
void report_status(const char *call, natsStatus s)
{
    const char *detail = nats_GetLastError(nullptr);
    print_text("!! bridge %s: %s%s%s\n", call, natsStatus_GetText(s), detail && *detail ? ": " : "",
               detail && *detail ? detail : "");
}

} // namespace

bool bridge_room_valid(const char *room)
{
    if (!room || !*room)
        return false;
    size_t n = 0;
    for (; room[n] != '\0'; ++n) {
        if (n >= BRIDGE_ROOM_MAX || !is_room_char(room[n]))
            return false;
    }
    return true;
}

int bridge_urls_valid(const char *urls)
{
    if (!urls || !*urls)
        return -1;
    size_t count = 0;
    const char *begin = urls;
    for (;;) {
        const char *end = strchr(begin, ',');
        if (!end)
            end = begin + strlen(begin);
        if (++count > BRIDGE_URLS_MAX || !seed_valid(begin, end))
            return -1;
        if (*end == '\0')
            return 0;
        begin = end + 1;
    }
}

uint64_t bridge_cut(const uint8_t *data, uint64_t size, uint64_t limit)
{
    if (size <= limit)
        return size;
    // A continuation byte (10xxxxxx) at the cut would start the next piece inside a
    // character: end this piece before that character's lead byte instead, at most three
    // bytes back. Binary data may have no lead byte there; then the cut stays at limit.
    for (uint64_t back = 0; back <= 3 && back < limit; ++back) {
        if ((data[limit - back] & 0xC0) != 0x80)
            return limit - back;
    }
    return limit;
}

nats_bridge::~nats_bridge()
{
    stop();
}

int nats_bridge::start(const bridge_settings &s, bridge_deliver_fn deliver_to)
{
    if (bridge_urls_valid(s.urls) != 0) {
        print_text("!! bridge --nats %s: expected nats://host:port or tls://host:port, up to %u "
                   "separated by commas\n",
                   s.urls ? s.urls : "", static_cast<unsigned>(BRIDGE_URLS_MAX));
        return -1;
    }
    if (!bridge_room_valid(s.room)) {
        print_text("!! bridge --room %s: expected 1 to %u letters, digits, - and _\n",
                   s.room ? s.room : "", static_cast<unsigned>(BRIDGE_ROOM_MAX));
        return -1;
    }
    deliver = deliver_to;
    format_text(room, sizeof room, "%s", s.room);
    format_text(subject, sizeof subject, "%s%s", SUBJECT_PREFIX, s.room);
    if (format_text(seeds, sizeof seeds, "%s", s.urls) < 0)
        format_text(seeds, sizeof seeds, "%s", "(seeds)");

    // The seeds as the library wants them: an array of texts.
    char list[BRIDGE_URLS_MAX][BRIDGE_URL_MAX];
    const char *servers[BRIDGE_URLS_MAX];
    int count = 0;
    for (const char *begin = s.urls; count < static_cast<int>(BRIDGE_URLS_MAX);) {
        const char *end = strchr(begin, ',');
        const size_t n = end ? static_cast<size_t>(end - begin) : strlen(begin);
        memcpy(list[count], begin, n);
        list[count][n] = '\0';
        servers[count] = list[count];
        ++count;
        if (!end)
            break;
        begin = end + 1;
    }

    library_open = 1; // the first call opens the library; stop() closes it
    tls_loaded = s.ca || strstr(s.urls, "tls://") ? 1 : 0;
    natsStatus st = natsOptions_Create(&opts);
    if (st != NATS_OK) {
        report_status("natsOptions_Create()", st);
        return -1;
    }
    opts_valid = 1;
    struct step {
        const char *call;
        natsStatus status;
    };
    const step steps[] = {
        {"natsOptions_SetServers()", natsOptions_SetServers(opts, servers, count)},
        // The seeds are tried in the order given, so each relay prefers its own node.
        {"natsOptions_SetNoRandomize()", natsOptions_SetNoRandomize(opts, true)},
        {"natsOptions_SetNoEcho()", natsOptions_SetNoEcho(opts, true)},
        // Each publish goes out at once instead of waiting for the library's flusher, which
        // holds a message up to about a millisecond per hop.
        {"natsOptions_SetSendAsap()", natsOptions_SetSendAsap(opts, true)},
        {"natsOptions_SetName()", natsOptions_SetName(opts, "polyrelay")},
        {"natsOptions_SetTimeout()", natsOptions_SetTimeout(opts, BRIDGE_CONNECT_TIMEOUT_MS)},
        {"natsOptions_SetMaxReconnect()", natsOptions_SetMaxReconnect(opts, -1)},
        {"natsOptions_SetReconnectWait()",
         natsOptions_SetReconnectWait(opts, BRIDGE_RECONNECT_WAIT_MS)},
        {"natsOptions_SetReconnectBufSize()",
         natsOptions_SetReconnectBufSize(opts, BRIDGE_BUFFER_BYTES)},
        {"natsOptions_SetMaxPendingMsgs()",
         natsOptions_SetMaxPendingMsgs(opts, BRIDGE_PENDING_MESSAGES)},
        {"natsOptions_SetRetryOnFailedConnect()",
         natsOptions_SetRetryOnFailedConnect(opts, true, connected_cb, this)},
        {"natsOptions_SetReconnectedCB()",
         natsOptions_SetReconnectedCB(opts, reconnected_cb, this)},
        {"natsOptions_SetDisconnectedCB()",
         natsOptions_SetDisconnectedCB(opts, disconnected_cb, this)},
        {"natsOptions_SetErrorHandler()", natsOptions_SetErrorHandler(opts, error_cb, this)},
        {"natsOptions_SetClosedCB()", natsOptions_SetClosedCB(opts, closed_cb, this)},
    };
    for (const step &one : steps) {
        if (one.status != NATS_OK) {
            report_status(one.call, one.status);
            stop();
            return -1;
        }
    }
    if (s.ca) {
        st = natsOptions_LoadCATrustedCertificates(opts, s.ca);
        if (st != NATS_OK) {
            print_text("!! bridge --nats-ca %s\n", s.ca);
            report_status("natsOptions_LoadCATrustedCertificates()", st);
            stop();
            return -1;
        }
    }
    if (s.creds) {
        st = natsOptions_SetUserCredentialsFromFiles(opts, s.creds, nullptr);
        if (st != NATS_OK) {
            print_text("!! bridge --nats-creds %s\n", s.creds);
            report_status("natsOptions_SetUserCredentialsFromFiles()", st);
            stop();
            return -1;
        }
    }

    st = natsConnection_Connect(&nc, opts);
    if (st != NATS_OK && st != NATS_NOT_YET_CONNECTED) {
        report_status("natsConnection_Connect()", st);
        stop();
        return -1;
    }
    nc_valid = 1;
    // The subscription is made at once also while no server is reachable: the library
    // sends it on connection.
    st = natsConnection_Subscribe(&sub, nc, subject, message_cb, this);
    if (st == NATS_CONNECTION_CLOSED) {
        on_closed(nc); // closed already: given up, or tried again (on_closed())
        return 0;
    }
    if (st != NATS_OK) {
        report_status("natsConnection_Subscribe()", st);
        stop();
        return -1;
    }
    sub_valid = 1;
    if (natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED) {
        on_connected(false);
        return 0;
    }
    char text[BRIDGE_URL_MAX * 2 + BRIDGE_ROOM_MAX + 128];
    format_text(text, sizeof text,
                "!! bridge cannot reach %s room %s  relaying locally, retrying every %lld ms\n",
                seeds, room, static_cast<long long>(BRIDGE_RECONNECT_WAIT_MS));
    bridge_print(text);
    return 0;
}

void nats_bridge::remember_url()
{
    natsConnection *c = current();
    if (natsConnection_GetConnectedUrl(c, url, sizeof url) != NATS_OK || !url[0])
        format_text(url, sizeof url, "%s", "(unknown)");
    const int64_t limit = natsConnection_GetMaxPayload(c);
    if (limit > 0)
        max_payload = static_cast<uint64_t>(limit);
}

void nats_bridge::line_state(const char *prefix, const char *what)
{
    char text[BRIDGE_URL_MAX + BRIDGE_ROOM_MAX + 96];
    format_text(text, sizeof text, "%s bridge %s %s room %s\n", prefix, what, url, room);
    bridge_print(text);
}

void nats_bridge::on_connected(bool again)
{
    if (closing)
        return;
    remember_url();
    ever_connected = 1;
    g_metrics.bridge_connected = 1;
    if (again)
        g_metrics.bridge_reconnects++;
    line_state("::", again ? "reconnected" : "connected");
    report_drops(true); // what could not be kept while no server took it
}

void nats_bridge::on_lost()
{
    if (closing)
        return;
    g_metrics.bridge_connected = 0;
    char text[BRIDGE_URL_MAX + BRIDGE_ROOM_MAX + 128];
    format_text(text, sizeof text,
                "!! bridge lost %s room %s  reconnecting; up to %d bytes are kept meanwhile\n", url,
                room, BRIDGE_BUFFER_BYTES);
    bridge_print(text);
}

natsConnection *nats_bridge::current() const
{
    natsConnection *c = fresh.load();
    return c ? c : nc;
}

// The library gives up only on what retrying cannot mend: a server certificate that does
// not verify, credentials refused again and again. The relay goes on for its own clients.
// A first connection closed before it ever connected may have failed only its first
// handshake (a server busy or restarting): that one is tried again from scratch.
void nats_bridge::on_closed(natsConnection *which)
{
    if (closing)
        return;
    const char *detail = nullptr;
    const natsStatus st = natsConnection_GetLastError(which, &detail);
    if (which == nc && !ever_connected && st == NATS_NO_SERVER) {
        std::lock_guard<std::mutex> hold(retry_lock);
        if (!retrier.joinable() && !closing)
            retrier = std::thread(&nats_bridge::retry_first_connection, this);
        return;
    }
    report_closed(st, detail);
}

void nats_bridge::report_closed(int code, const char *detail)
{
    const auto st = static_cast<natsStatus>(code);
    if (given_up.exchange(1))
        return;
    g_metrics.bridge_connected = 0;
    const char *status = natsStatus_GetText(st);
    // The detail often repeats the status text; then once is enough.
    if (detail && (!*detail || strcmp(detail, status) == 0))
        detail = nullptr;
    char text[BRIDGE_URL_MAX * 2 + BRIDGE_ROOM_MAX + 512];
    format_text(text, sizeof text,
                "!! bridge gave up on %s room %s  %s%s%s; relaying locally only\n", seeds, room,
                status, detail ? ": " : "", detail ? detail : "");
    bridge_print(text);
}

// Connects without the library's retry of a first connection, so that each attempt's own
// status tells a refusal (TLS, credentials) from a server that was not there or not ready.
void nats_bridge::retry_first_connection()
{
    // Every connection takes its own copy of the options: the first keeps its retries.
    natsOptions_SetRetryOnFailedConnect(opts, false, nullptr, nullptr);
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(retry_lock);
            retry_wake.wait_for(hold, std::chrono::milliseconds(BRIDGE_RECONNECT_WAIT_MS),
                                [this] { return closing.load() != 0; });
        }
        if (closing)
            break;
        natsConnection *c = nullptr;
        const natsStatus st = natsConnection_Connect(&c, opts);
        if (st == NATS_OK) {
            natsSubscription *s = nullptr;
            if (natsConnection_Subscribe(&s, c, subject, message_cb, this) != NATS_OK) {
                natsConnection_Destroy(c);
                continue;
            }
            fresh_sub = s;
            fresh = c;
            on_connected(false);
            break;
        }
        const bool unreached = st == NATS_NO_SERVER || st == NATS_IO_ERROR || st == NATS_TIMEOUT ||
                               st == NATS_CONNECTION_CLOSED || st == NATS_STALE_CONNECTION;
        if (!unreached) {
            // Refused (TLS, credentials) or unusable here (an unreadable credentials file).
            report_closed(st, nats_GetLastError(nullptr));
            break;
        }
    }
}

void nats_bridge::on_message(const uint8_t *data, uint64_t size)
{
    g_metrics.bridge_received++;
    if (!closing && deliver)
        deliver(data, size);
    if (slow)
        check_slow();
}

void nats_bridge::on_slow_consumer()
{
    slow = 1;
}

// Runs on the subscription's thread while an episode lasts: adds what the library dropped
// since the last look, reports at most once an interval, and in full once the messages
// waiting have been worked off (the episode is over).
void nats_bridge::check_slow()
{
    natsSubscription *from = fresh_sub.load();
    if (!from)
        from = sub;
    int64_t total = 0;
    if (natsSubscription_GetDropped(from, &total) == NATS_OK && total > seen_dropped) {
        dropped_in += static_cast<uint64_t>(total - seen_dropped);
        g_metrics.bridge_dropped += static_cast<uint64_t>(total - seen_dropped);
        seen_dropped = total;
    }
    int messages = 0;
    int bytes = 0;
    const bool drained =
        natsSubscription_GetPending(from, &messages, &bytes) != NATS_OK || messages == 0;
    if (drained)
        slow = 0;
    report_drops(drained);
}

void nats_bridge::publish(const uint8_t *data, uint64_t size)
{
    if (!nc_valid || closing)
        return;
    uint64_t limit = max_payload.load();
    if (limit == 0)
        limit = size; // not yet connected: the library refuses or keeps it whole
    while (size > 0) {
        const uint64_t n = bridge_cut(data, size, limit);
        const natsStatus st = natsConnection_Publish(current(), subject, data, static_cast<int>(n));
        if (st == NATS_OK) {
            g_metrics.bridge_published++;
        } else {
            dropped_out++;
            g_metrics.bridge_dropped++;
            report_drops(false);
        }
        data += n;
        size -= n;
    }
}

// One line per kind of loss with the count since its last line. Unforced, a line comes at
// most once an interval, so a long outage does not flood the console; the rest is summed
// into the next line (at the latest the one of the reconnection, or of stop()).
void nats_bridge::report_drops(bool force)
{
    const int64_t now = now_ms();
    int64_t last = last_report_ms.load();
    if (!force && last != 0 && now - last < BRIDGE_REPORT_INTERVAL_MS)
        return;
    struct kind {
        std::atomic<uint64_t> &total;
        std::atomic<uint64_t> &reported;
        const char *why;
    };
    kind kinds[] = {
        {dropped_out, reported_out, "published while no server took them and the buffer was full"},
        {dropped_in, reported_in, "from the room while the local clients fell behind"},
    };
    for (kind &k : kinds) {
        uint64_t seen = k.reported.load();
        const uint64_t total = k.total.load();
        if (total == seen || !k.reported.compare_exchange_strong(seen, total))
            continue; // nothing new, or another thread is reporting it
        last_report_ms = now;
        char text[BRIDGE_ROOM_MAX + 160];
        format_text(text, sizeof text, "!! bridge dropped %llu messages room %s  %s\n",
                    static_cast<unsigned long long>(total - seen), room, k.why);
        bridge_print(text);
    }
}

void nats_bridge::stop()
{
    if (closing.exchange(1))
        return;
    const bool had_connection = nc_valid;
    {
        std::lock_guard<std::mutex> hold(retry_lock);
        retry_wake.notify_all();
    }
    if (retrier.joinable())
        retrier.join();
    if (natsConnection *c = fresh.exchange(nullptr)) {
        natsConnection_Close(c);
        natsSubscription_Destroy(fresh_sub.exchange(nullptr));
        natsConnection_Destroy(c);
    }
    if (nc_valid)
        natsConnection_Close(nc);
    if (sub_valid) {
        sub_valid = 0;
        natsSubscription_Destroy(sub);
        sub = nullptr;
    }
    if (nc_valid) {
        nc_valid = 0;
        natsConnection_Destroy(nc);
        nc = nullptr;
    }
    if (opts_valid) {
        opts_valid = 0;
        natsOptions_Destroy(opts);
        opts = nullptr;
    }
    g_metrics.bridge_connected = 0;
    // The library's threads hold references until they have returned; after this no
    // callback runs any more. Bounded, so that a stop never hangs on the library.
    if (library_open) {
        natsStatus st = nats_CloseAndWait(BRIDGE_CLOSE_WAIT_MS);
        if (st != NATS_OK)
            report_status("nats_CloseAndWait()", st);
    }
    if (!had_connection)
        return;
    report_drops(true);
    char text[BRIDGE_ROOM_MAX + 160];
    format_text(text, sizeof text,
                ":: bridge closed room %s  published %llu, received %llu, dropped %llu\n", room,
                static_cast<unsigned long long>(g_metrics.bridge_published.load()),
                static_cast<unsigned long long>(g_metrics.bridge_received.load()),
                static_cast<unsigned long long>(dropped_out.load()) + dropped_in.load());
    bridge_print(text);
}
