// http/metrics.cpp - the counters and their Prometheus text.
#include "http/metrics.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

// Keeps the relay's running counts in one process-wide object and turns them into Prometheus text
// on request. Events add to atomic slots indexed by enum value or by position in HTTP_STATUSES,
// and render walks the same slots with the matching name tables to write labelled series. The text
// is built by append, directly or through counter and gauge, with one shared write position and a
// success flag that stops further writing after the first piece that does not fit. Process figures
// are not stored: a sampler, either the one set or the default here, is called on each render.
relay_metrics g_metrics;

namespace
{

// Relaxed order is enough because no counter signals that other data is ready: each addition is
// atomic by itself, and nothing is read on the strength of a counter's value.
constexpr std::memory_order RELAXED = std::memory_order_relaxed;

// Indexed by the numeric value of client_kind, so the order must follow the enum. A kind added
// there needs a name here and a larger CLIENT_KINDS; a slot without a name would hold null and
// reach a %s.
const char *const KIND_NAMES[CLIENT_KINDS] = {"raw", "tls", "ws", "wss"};
// Same rule as KIND_NAMES: entry r is the label of the refusal whose value is r, so reordering
// either list alone would count under the wrong reason.
const char *const REFUSAL_NAMES[REFUSALS] = {
    "no_certificate", "tls_handshake", "client_certificate", "tls_only",
    "origin",         "bad_request",   "per_ip_limit",       "full"};

// Taken while the program's statics are made, which is when the process starts to within
// milliseconds: good enough for a start time given in seconds.
const double STARTED_UNIX =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

// Appends one formatted piece at out[at]; false once the text no longer fits. A C
// variadic with the printf attribute, so every format is checked against its arguments.
__attribute__((format(printf, 4, 5))) bool append(char *out, uint64_t size, uint64_t &at,
                                                  const char *format, ...)
{
    // Also keeps size - at below from wrapping round, since both are unsigned.
    if (at >= size)
        return false;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(out + at, size - at, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, without the terminating zero, so a result equal to
    // the room left already means truncation. With size 10 and at 6 there is room for 4: "abc"
    // gives 3 and fits, "abcd" gives 4 and fails. On failure at does not move, though cut-off text
    // may lie behind it.
    if (n < 0 || static_cast<uint64_t>(n) >= size - at)
        return false;
    at += static_cast<uint64_t>(n);
    return true;
}

// Writes a whole series without labels: HELP, TYPE and its one sample. Labelled series write their
// header once through append and then one line per label value.
bool counter(char *out, uint64_t size, uint64_t &at, const char *name, const char *help,
             uint64_t value)
{
    return append(out, size, at, "# HELP %s %s\n# TYPE %s counter\n%s %llu\n", name, help, name,
                  name, static_cast<unsigned long long>(value));
}

bool gauge(char *out, uint64_t size, uint64_t &at, const char *name, const char *help, double value)
{
    // 17 significant digits let a double be read back exactly, which a start time with fractions
    // needs; whole numbers of ordinary size still print without a point, 64 as "64".
    return append(out, size, at, "# HELP %s %s\n# TYPE %s gauge\n%s %.17g\n", name, help, name,
                  name, value);
}

} // namespace

// Fields that cannot be measured are left as the caller passed them, so s should arrive with its
// default -1 values for render to leave those series out.
void metrics_default_process_sample(metrics_process_sample &s)
{
    s.start_time_unix = STARTED_UNIX;
#ifdef __linux__
    // clock() is the CPU time of the whole process where the C library is glibc or musl;
    // elsewhere (Windows) it is wall time, so it is used on Linux only.
    const std::clock_t cpu = std::clock();
    // clock() reports -1 when the time is not available; dividing that would give a small negative
    // number instead of the plain "not known" value.
    if (cpu != static_cast<std::clock_t>(-1))
        s.cpu_seconds = static_cast<double>(cpu) / CLOCKS_PER_SEC;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        long long kib = 0;
        // The blank in the format matches any run of blanks or tabs, so the column padding of the
        // file does not matter. The figure is in units of 1024 bytes: 5120 becomes 5242880.
        if (sscanf(line.c_str(), "VmRSS: %lld kB", &kib) == 1) {
            s.resident_bytes = kib * 1024;
            break;
        }
    }
    // The error_code forms of the constructor and increment report a failure here instead of
    // throwing out of the metrics answer.
    std::error_code failed;
    int64_t fds = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", failed), end; !failed && it != end;
         it.increment(failed))
        ++fds;
    // A listing that broke off halfway would give too low a count, so after an error the field
    // stays unknown.
    if (!failed)
        s.open_fds = fds;
#endif
}

const char *client_kind_name(client_kind k)
{
    // The remainder keeps the index inside the table even for a value cast from outside the enum;
    // a value of 4 would read as entry 0, "raw".
    return KIND_NAMES[static_cast<uint32_t>(k) % CLIENT_KINDS];
}

const char *refusal_name(refusal r)
{
    return REFUSAL_NAMES[static_cast<uint32_t>(r) % REFUSALS];
}

// Must be matched by one client_left with the same kind, or the gauge for that kind drifts for the
// rest of the process.
void relay_metrics::client_joined(client_kind k)
{
    clients[static_cast<uint32_t>(k) % CLIENT_KINDS].fetch_add(1, RELAXED);
}

// The slot is signed, so a leave without its join takes it below 0 instead of wrapping to a huge
// number; render shows such a value as 0.
void relay_metrics::client_left(client_kind k)
{
    clients[static_cast<uint32_t>(k) % CLIENT_KINDS].fetch_sub(1, RELAXED);
}

void relay_metrics::count_refusal(refusal r)
{
    refused[static_cast<uint32_t>(r) % REFUSALS].fetch_add(1, RELAXED);
}

// Finds the slot by searching HTTP_STATUSES, so 404 lands in slot 3. A status not in that list,
// such as 101, is not counted at all.
void relay_metrics::count_response(uint16_t status)
{
    for (uint32_t i = 0; i < HTTP_STATUS_COUNT; ++i) {
        if (HTTP_STATUSES[i] == status) {
            http_responses[i].fetch_add(1, RELAXED);
            return;
        }
    }
}

void relay_metrics::set_clients_max(uint32_t n)
{
    clients_max.store(n, RELAXED);
}

// Passing null brings back the default sampler, since render falls back to it when the pointer is
// null.
void relay_metrics::set_process_sampler(metrics_process_sampler f)
{
    process_sampler.store(f, RELAXED);
}

// Each slot is cleared by its own store, so additions made by other threads meanwhile may survive
// or be wiped. Clients still joined are forgotten, and their later client_left takes the gauge
// below 0. The process sampler is kept.
void relay_metrics::reset()
{
    for (auto &c : clients)
        c.store(0, RELAXED);
    received_bytes.store(0, RELAXED);
    delivered_bytes.store(0, RELAXED);
    connections.store(0, RELAXED);
    slow_receivers_dropped.store(0, RELAXED);
    for (auto &r : refused)
        r.store(0, RELAXED);
    for (auto &h : http_responses)
        h.store(0, RELAXED);
    bridge_connected.store(0, RELAXED);
    bridge_published.store(0, RELAXED);
    bridge_received.store(0, RELAXED);
    bridge_dropped.store(0, RELAXED);
    bridge_reconnects.store(0, RELAXED);
    clients_max.store(0, RELAXED);
}

// Every write is guarded by ok, so after one failure the rest is skipped and the result is -1,
// with partial text left in out. On success the returned length leaves out the terminating zero,
// which needs one byte of room as well.
int64_t relay_metrics::render(char *out, uint64_t size, bool with_bridge) const
{
    if (!out || size == 0)
        return -1;
    uint64_t at = 0;
    bool ok = append(out, size, at,
                     "# HELP polyrelay_build_info The relay's version.\n"
                     "# TYPE polyrelay_build_info gauge\n"
                     "polyrelay_build_info{version=\"%s\"} 1\n",
                     POLYRELAY_VERSION);
    ok = ok && append(out, size, at,
                      "# HELP polyrelay_clients Clients relaying now, by kind.\n"
                      "# TYPE polyrelay_clients gauge\n");
    for (uint32_t k = 0; ok && k < CLIENT_KINDS; ++k) {
        const int64_t v = clients[k].load(RELAXED);
        // A gauge below 0 can arise when clients leave after a reset; it is shown as 0 because a
        // negative number of clients makes no sense to a reader.
        ok = append(out, size, at, "polyrelay_clients{kind=\"%s\"} %lld\n", KIND_NAMES[k],
                    static_cast<long long>(v < 0 ? 0 : v));
    }
    ok = ok && gauge(out, size, at, "polyrelay_clients_max", "Clients allowed at once.",
                     static_cast<double>(clients_max.load(RELAXED)));
    ok = ok && counter(out, size, at, "polyrelay_received_bytes_total",
                       "Payload bytes read from clients.", received_bytes.load(RELAXED));
    ok = ok && counter(out, size, at, "polyrelay_delivered_bytes_total",
                       "Payload bytes handed to receiving clients.", delivered_bytes.load(RELAXED));
    ok = ok && counter(out, size, at, "polyrelay_connections_total",
                       "Connections accepted, of any kind.", connections.load(RELAXED));
    ok = ok && counter(out, size, at, "polyrelay_slow_receivers_dropped_total",
                       "Receivers disconnected for not taking their data.",
                       slow_receivers_dropped.load(RELAXED));
    ok = ok && append(out, size, at,
                      "# HELP polyrelay_refused_total Connections refused, by reason.\n"
                      "# TYPE polyrelay_refused_total counter\n");
    for (uint32_t r = 0; ok && r < REFUSALS; ++r)
        ok = append(out, size, at, "polyrelay_refused_total{reason=\"%s\"} %llu\n",
                    REFUSAL_NAMES[r], static_cast<unsigned long long>(refused[r].load(RELAXED)));
    ok = ok && append(out, size, at,
                      "# HELP polyrelay_http_responses_total HTTP answers, by status.\n"
                      "# TYPE polyrelay_http_responses_total counter\n");
    // Statuses not answered so far are written too, with 0, so each series exists from the first
    // scrape.
    for (uint32_t i = 0; ok && i < HTTP_STATUS_COUNT; ++i)
        ok = append(out, size, at, "polyrelay_http_responses_total{code=\"%u\"} %llu\n",
                    static_cast<unsigned>(HTTP_STATUSES[i]),
                    static_cast<unsigned long long>(http_responses[i].load(RELAXED)));
    if (with_bridge) {
        ok = ok && append(out, size, at,
                          "# HELP polyrelay_bridge_connected 1 while the bridge is connected to a "
                          "NATS server.\n# TYPE polyrelay_bridge_connected gauge\n"
                          "polyrelay_bridge_connected %lld\n",
                          static_cast<long long>(bridge_connected.load(RELAXED)));
        ok = ok && counter(out, size, at, "polyrelay_bridge_published_messages_total",
                           "Messages published to the room.", bridge_published.load(RELAXED));
        ok = ok && counter(out, size, at, "polyrelay_bridge_received_messages_total",
                           "Messages received from the room.", bridge_received.load(RELAXED));
        ok = ok && counter(out, size, at, "polyrelay_bridge_dropped_messages_total",
                           "Messages the bridge knows it lost, published or received.",
                           bridge_dropped.load(RELAXED));
        ok = ok && counter(out, size, at, "polyrelay_bridge_reconnects_total",
                           "Connections to NATS made again after a loss.",
                           bridge_reconnects.load(RELAXED));
    }
    metrics_process_sample p;
    // Loaded once into a local, so the pointer tested for null is the same one that is called even
    // if another thread sets a new sampler in between.
    const metrics_process_sampler sample = process_sampler.load(RELAXED);
    (sample ? sample : metrics_default_process_sample)(p);
    // Written through append because counter() takes whole numbers and CPU time has fractions.
    if (p.cpu_seconds >= 0)
        ok = ok && append(out, size, at,
                          "# HELP process_cpu_seconds_total Total user and system CPU time spent "
                          "in seconds.\n# TYPE process_cpu_seconds_total counter\n"
                          "process_cpu_seconds_total %.17g\n",
                          p.cpu_seconds);
    if (p.resident_bytes >= 0)
        ok = ok && gauge(out, size, at, "process_resident_memory_bytes",
                         "Resident memory size in bytes.", static_cast<double>(p.resident_bytes));
    if (p.open_fds >= 0)
        ok = ok && gauge(out, size, at, "process_open_fds", "Number of open file descriptors.",
                         static_cast<double>(p.open_fds));
    if (p.start_time_unix >= 0)
        ok = ok &&
             gauge(out, size, at, "process_start_time_seconds",
                   "Start time of the process since unix epoch in seconds.", p.start_time_unix);
    if (!ok)
        return -1;
    return static_cast<int64_t>(at);
}
