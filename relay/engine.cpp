// relay/engine.cpp - the relay's start-up, its run and its stop; client slots, per-address
// counts and rate-limited refusal lines.
#include "relay/engine.h"

#include "console/console.h"
#include "http/metrics.h"
#include "platform/process.h"
#include "relay/event_loop.h"
#include "relay/relay.h"
#include "tls/tls.h"

#include <cstring>
#include <string>
#include <thread>

namespace
{

// Set as the last step of start_up() and withdrawn first in the destructor, so request_stop() and
// relay_deliver() find either null or an engine whose room and loops exist.
std::atomic<relay_engine *> running_engine{nullptr};
std::atomic<relay_observer_fn> payload_observer{nullptr};

constexpr uint64_t DEFAULT_LOG_SIZE = uint64_t{4} << 20; // the room's log without --queue
constexpr int64_t LINE_WINDOW_MS = 1000;                 // at most one refusal line this often
constexpr uint32_t IN_FLIGHT_MESSAGES = 16; // whole messages collected at once, in bytes

// The key --max-per-ip counts by: an IPv4 address (also when it comes IPv4-mapped), or
// the /64 network of an IPv6 address, where one host usually holds the whole prefix.
std::string address_key(const sock_addr &a)
{
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (a.family == 6 && memcmp(a.bytes, mapped, 12) == 0)
        return std::string("4") + std::string(reinterpret_cast<const char *>(a.bytes + 12), 4);
    // Only the first 8 of the 16 bytes enter the key: 2001:db8:0:1::5 and 2001:db8:0:1::9 count as
    // one address.
    if (a.family == 6)
        return std::string("6") + std::string(reinterpret_cast<const char *>(a.bytes), 8);
    return std::string("4") + std::string(reinterpret_cast<const char *>(a.bytes), 4);
}

// The process_* series of the metrics, from the system.
void sample_process(metrics_process_sample &s)
{
    s.resident_bytes = platform_resident_bytes();
    s.open_fds = platform_open_fds();
    s.cpu_seconds = platform_cpu_seconds();
    s.start_time_unix = static_cast<double>(platform_start_time_unix());
}

} // namespace

relay_engine *engine_running()
{
    return running_engine.load();
}

void request_stop(const char *signal_name)
{
    relay_engine *e = engine_running();
    if (e)
        e->stop(signal_name);
}

void relay_set_observer(relay_observer_fn observer)
{
    payload_observer = observer;
}

void relay_observe(const uint8_t *data, uint64_t size)
{
    // Loaded once, so the pointer tested is the one called even if another thread replaces the
    // observer in between.
    relay_observer_fn f = payload_observer.load();
    if (f)
        f(data, size);
}

bool relay_observed()
{
    return payload_observer.load() != nullptr;
}

void relay_deliver(const uint8_t *data, uint64_t size)
{
    relay_engine *e = engine_running();
    if (!e)
        return;
    // Longer messages go as several, cut between characters when they are text.
    const uint64_t limit =
        e->max_message < e->room.max_record() ? e->max_message : e->room.max_record();
    // The test is at the bottom, so an empty message still goes through once, as one record of
    // size 0.
    do {
        uint64_t n = size < limit ? size : limit;
        // A piece that is not the last may end inside a character; it still counts as text when
        // everything before that open tail is valid UTF-8.
        const bool text = utf8_valid(data, n) || (n < size && utf8_open_tail(data, n) > 0 &&
                                                  utf8_valid(data, n - utf8_open_tail(data, n)));
        // With a limit of 10 and a three-byte character starting at offset 8, the piece holds two
        // of its bytes; n drops to 8 and the next piece starts with the whole character.
        if (n < size && text)
            n -= utf8_open_tail(data, n);
        // Decided again after the cut and for each piece by itself: 1 is text, 2 is binary.
        const uint8_t opcode = utf8_valid(data, n) ? 1 : 2;
        // Paced like any source: it waits only while every local receiver is behind (the
        // NATS client buffers meanwhile); receivers far behind the fastest are dropped.
        int done = 0;
        // append() gives 0 while the log has no room, and only that is retried. The stop flag is
        // tested first, so once a stop has begun done stays 0 and the piece is counted as dropped
        // below.
        while (!e->stopping && (done = e->room.append(nullptr, opcode, data, n)) == 0)
            e->room.wait_for_room(100);
        if (done != 1)
            g_metrics.bridge_dropped.fetch_add(1, std::memory_order_relaxed);
        data += n;
        size -= n;
    } while (size > 0);
}

relay_engine::relay_engine(int argc, char **argv)
{
    g_metrics.reset();
    config_outcome = config(cfg, argc, argv);
    // Leaves an engine without arena, loops or listener; configured stays false, so the destructor
    // skips the TLS teardown. The caller reads config_outcome to learn why.
    if (config_outcome != CONFIG_RUN)
        return;
    configured = true;
    start_up();
}

relay_engine::relay_engine(const relay_config &record)
{
    g_metrics.reset();
    cfg = record;
    tls_start_up(cfg.cert_dir);
    config_settle(cfg);
    configured = true;
    start_up();
}

relay_engine::~relay_engine()
{
    relay_engine *self = this;
    // Clears the pointer only if it still names this engine, not one that replaced it. The
    // exchange writes the current value into its first argument on failure, hence the local copy
    // of this.
    running_engine.compare_exchange_strong(self, nullptr);
    // Set before the wake-ups so that a woken loop sees it. stop() would return early, without
    // waking the loops, if a stop had already been requested.
    stopping = 1;
    for (auto &l : loops)
        l->wake();
    for (auto &l : loops)
        l->join();
    // Destroying a loop ends its remaining clients, which leave the room and give back slots and
    // addresses, so this comes while the arena and the engine's tables still exist.
    loops.clear();
    if (listener != INVALID_SOCK)
        platform_closesocket(listener);
    listener = INVALID_SOCK;
    if (configured)
        tls_teardown();
    // Last, because the room's log lies in this memory and the loops read records straight from
    // it.
    ram.reset();
}

void relay_engine::start_up()
{
    platform_set_locale();
    const uint64_t fds = platform_raise_fd_limit();
    // Each client takes a descriptor; the listener, the loops' pollers and wake-ups, the
    // bridge and the standard streams take a few more. Clients beyond what the limit
    // allows are not let in (accept() fails and is retried) until others leave.
    const uint64_t spare = 64;
    // Widened to 64 bits so the sum cannot wrap. For example, 1000 clients need 1064 descriptors,
    // so a limit of 1024 brings the warning, but start-up goes on.
    if (uint64_t{cfg.connections} + spare > fds)
        print_text("!! -c %u clients need %llu descriptors, but this process may open %llu "
                   "(ulimit -Hn): clients beyond that wait until others leave\n",
                   static_cast<unsigned>(cfg.connections),
                   static_cast<unsigned long long>(cfg.connections) + spare,
                   static_cast<unsigned long long>(fds));
    // Zero means 64 KiB, and the cap is 1 MiB: each accepted client gets a buffer of this size
    // plus 16 bytes, so it multiplies with the number of clients.
    read_size = cfg.read_size == 0 ? 65536 : cfg.read_size;
    if (read_size > (1u << 20))
        read_size = 1u << 20;
    max_message = cfg.max_message;
    log_size = cfg.queue_bytes ? cfg.queue_bytes : DEFAULT_LOG_SIZE;
    // The log holds at least four of the longest messages, so one whole message never
    // waits for a receiver that is only a little behind.
    const uint64_t least = 4 * (room_log::footprint(max_message) + RECORD_HEADER);
    // With max_message at 1 MiB the least is a little over 4 MiB, so the default 4 MiB log is
    // raised.
    if (log_size < least)
        log_size = least;
    // Once the collected messages exceed this total, flush_message() sends unfinished ones in
    // parts instead of waiting for their end.
    in_flight_max = IN_FLIGHT_MESSAGES * max_message;

    bool reported = false;
    ram.large_page_size = large_page_minimum(&reported);
    ram.huge = reported;
    ram.report = true;
    const uint64_t page = ram.large_page_size ? ram.large_page_size : DEFAULT_LARGE_PAGE_SIZE;
    // Rounded up to whole pages: a 5 MiB log on 2 MiB pages asks for 3 pages.
    ram.allocate((log_size + page - 1) / page);
    if (!ram.base)
        platform_exit(1); // the arena has said why
    log_size = ram.size;  // the rest of the last large page serves the log too
    print_text_to(
        console_stream::err,
        ":: room log %llu bytes, clients up to %u, reads of %llu bytes, descriptors up to "
        "%llu\n",
        static_cast<unsigned long long>(log_size), static_cast<unsigned>(cfg.connections),
        static_cast<unsigned long long>(read_size), static_cast<unsigned long long>(fds));

    free_slots.reserve(cfg.connections);
    // Filled from the highest number down because take_slot() takes from the back: three clients
    // give 2, 1, 0, and slot 0 goes out first.
    for (uint32_t i = cfg.connections; i > 0; --i)
        free_slots.push_back(i - 1);
    for (uint32_t i = 0; i < cfg.allow_origins; ++i)
        origin_list[i] = cfg.allow_origin[i];

    uint32_t n = cfg.threads ? cfg.threads : platform_cpu_count();
    if (n > CONFIG_MAX_THREADS)
        n = CONFIG_MAX_THREADS;
    std::vector<room_reader *> readers;
    // The loops are only constructed here; run() opens their pollers and starts their threads. The
    // readers are plain pointers into objects that loops owns, and the room needs the full list
    // when it opens.
    for (uint32_t i = 0; i < n; ++i) {
        loops.push_back(std::make_unique<event_loop>(*this, i));
        readers.push_back(loops.back().get());
    }
    room.open(ram.base, log_size, cfg.send_timeout_ms, readers);
    g_metrics.set_clients_max(cfg.connections);
    g_metrics.set_process_sampler(sample_process);
    running_engine = this;
}

void relay_engine::set_connection_options(socket_t s) const
{
    platform_set_option(s, sock_option::nodelay, 1);
    platform_set_option(s, sock_option::keepalive, 1);
    // A peer that vanished without closing is noticed after 75 seconds of silence and four
    // unanswered probes 75 seconds apart, about 375 seconds in all.
    platform_set_option(s, sock_option::keepidle, 75);
    platform_set_option(s, sock_option::keepintvl, 75);
    platform_set_option(s, sock_option::keepcnt, 4);
    // Zero leaves the buffer sizes to the system.
    if (cfg.socket_buffer != 0) {
        const int bytes = static_cast<int>(cfg.socket_buffer);
        platform_set_option(s, sock_option::rcvbuf, bytes);
        platform_set_option(s, sock_option::sndbuf, bytes);
    }
}

int relay_engine::listen()
{
    addr_listen = sock_addr{};
    if (cfg.bind_address[0] != '\0')
        platform_parse_address(cfg.bind_address, addr_listen);
    addr_listen.port = platform_htons(cfg.port);
    const char *shown = cfg.bind_address[0] ? cfg.bind_address : "0.0.0.0";
    const bool v6 = addr_listen.family == 6;
    char where[SOCK_ADDR_TEXT + 16];
    format_text(where, sizeof where, "%s%s%s:%u", v6 ? "[" : "", shown, v6 ? "]" : "", cfg.port);
    // Error reports name the call with the arguments this run gave it.
    char call[160];
    socket_t s = platform_socket_for(addr_listen, SOCK_STREAM_TYPE, SOCK_PROTO_TCP);
    if (s == INVALID_SOCK) {
        format_text(call, sizeof call, "socket(%s, stream, tcp)", v6 ? "IPv6" : "IPv4");
        print_error(platform_socket_error(), call);
        return -1;
    }
    platform_set_option(s, sock_option::reuseaddr, 1);
    set_connection_options(s);
    if (platform_bind_to(s, addr_listen) != 0) {
        // Saved at once, since the printing that follows may overwrite the system's last error.
        const int code = platform_socket_error();
        print_text("!! cannot listen on %s\n", where);
        format_text(call, sizeof call, "bind(fd %lld, %s)", static_cast<long long>(s), where);
        print_error(code, call);
        print_bind_hint(cfg.port, code);
        platform_closesocket(s);
        return -1;
    }
    // The backlog follows the client limit but is kept within 128 to 4096: 10 clients give 128,
    // 1000 give 1000, and 100000 give 4096.
    const int backlog = cfg.connections < 4096 ? static_cast<int>(cfg.connections) : 4096;
    if (platform_listen(s, backlog < 128 ? 128 : backlog) != 0) {
        format_text(call, sizeof call, "listen(fd %lld, %d)", static_cast<long long>(s),
                    backlog < 128 ? 128 : backlog);
        print_error(platform_socket_error(), call);
        platform_closesocket(s);
        return -1;
    }
    // The loops share this socket and accept until it would block, so a loop that finds the
    // connection already taken by another must get an error, not sleep.
    platform_set_nonblocking(s);
    // Stored only on success: the failure paths above close the socket themselves, and run()
    // refuses to start while this is INVALID_SOCK.
    listener = s;
    const bool with_tls = tls_available != 0;
    print_text(":: bind(%s%s%s:%u)  RAW%s WS%s  max connections: %u\n", v6 ? "[" : "", shown,
               v6 ? "]" : "", cfg.port, with_tls ? " TLS" : "", with_tls ? " WSS" : "",
               cfg.connections);
    return 0;
}

int relay_engine::run()
{
    if (listener == INVALID_SOCK)
        return -1;
    // Every loop is opened before one starts, so a failure here returns with no thread running.
    for (auto &l : loops) {
        if (l->open() != 0)
            return -1;
    }
    print_text(":: waiting for client connection...\n\n");
    uint32_t started = 0;
    for (auto &l : loops) {
        if (l->start() != 0)
            break;
        ++started;
    }
    // The loops already started would otherwise run on and hold up the joins below; joining a loop
    // that did not start does nothing.
    if (started < loops.size())
        stop("a failed start");
    for (auto &l : loops)
        l->join();
    // All loops may have started and the run still count as failed: a loop sets failed when
    // accept() reports an error that cannot clear.
    return started == loops.size() && !failed ? 0 : -1;
}

void relay_engine::stop(const char *signal_name)
{
    // Only the first caller gets past this, so several signals, or a signal during a failure,
    // print one line. The flag is up before the loops are woken to look at it.
    if (stopping.exchange(1))
        return;
    print_text(":: %s received: stopping\n", signal_name);
    for (auto &l : loops)
        l->wake();
}

uint32_t relay_engine::take_slot()
{
    std::lock_guard<std::mutex> hold(slots_lock);
    if (free_slots.empty())
        return UINT32_MAX;
    // The slot given back last is reused first. The active count changes under the same lock as
    // the list, so the two stay in step.
    const uint32_t slot = free_slots.back();
    free_slots.pop_back();
    active.fetch_add(1);
    return slot;
}

void relay_engine::give_slot(uint32_t slot)
{
    // Connections accepted while the relay is full carry this value instead of a slot and have
    // nothing to return.
    if (slot == UINT32_MAX)
        return;
    std::lock_guard<std::mutex> hold(slots_lock);
    free_slots.push_back(slot);
    active.fetch_sub(1);
}

bool relay_engine::claim_address(const sock_addr &a)
{
    std::lock_guard<std::mutex> hold(addresses_lock);
    // Creates a count of zero for a new address. With a limit of 2, the first two connections
    // raise it to 2 and the third is refused.
    uint32_t &held = addresses[address_key(a)];
    if (cfg.max_per_ip != 0 && held >= cfg.max_per_ip) {
        if (held == 0)
            addresses.erase(address_key(a));
        return false;
    }
    // Counted even when no limit is set, so each true result pairs with one release_address(). A
    // refused connection must not release.
    ++held;
    return true;
}

void relay_engine::release_address(const sock_addr &a)
{
    std::lock_guard<std::mutex> hold(addresses_lock);
    auto it = addresses.find(address_key(a));
    if (it == addresses.end())
        return;
    // Dropping the entry at zero keeps the map to addresses that are connected now.
    if (--it->second == 0)
        addresses.erase(it);
}

void relay_engine::refusal_line(const char *text)
{
    const int64_t now = platform_now_ms();
    std::lock_guard<std::mutex> hold(lines_lock);
    // A window of 0 means no line was printed yet. With refusals at 5000, 5300, 5900 and 6100 ms,
    // the first prints, the next two are held, and the fourth prints and mentions 2 more.
    if (now - refusal_window_ms < LINE_WINDOW_MS && refusal_window_ms != 0) {
        ++refusals_held;
        return;
    }
    refusal_window_ms = now;
    if (refusals_held > 0)
        print_text("%s  (and %llu more refusals in the last second)\n", text,
                   static_cast<unsigned long long>(refusals_held));
    else
        print_text("%s\n", text);
    refusals_held = 0;
}

void relay_engine::flush_lines()
{
    const int64_t now = platform_now_ms();
    std::lock_guard<std::mutex> hold(lines_lock);
    // Loop 0 calls this from its timers, so held refusals are reported even when no further
    // refusal comes to carry the number.
    if (refusals_held > 0 && now - refusal_window_ms >= LINE_WINDOW_MS) {
        print_text("!! %llu more refusals in the last second, not shown one by one\n",
                   static_cast<unsigned long long>(refusals_held));
        refusals_held = 0;
        // The summary counts as a line itself: the next refusal within a second of it is held
        // again.
        refusal_window_ms = now;
    }
    if (full_held > 0 && now - full_window_ms >= LINE_WINDOW_MS) {
        print_text("!! full: %u of %u clients connected; refused %llu more in the last second\n",
                   static_cast<unsigned>(active.load()), static_cast<unsigned>(cfg.connections),
                   static_cast<unsigned long long>(full_held));
        full_held = 0;
        full_window_ms = now;
    }
}

void relay_engine::full_line(const char *who)
{
    // Counted ahead of the rate limit, so calls whose line is held back are in the metrics too.
    g_metrics.count_refusal(refusal::full);
    const int64_t now = platform_now_ms();
    std::lock_guard<std::mutex> hold(lines_lock);
    if (now - full_window_ms < LINE_WINDOW_MS && full_window_ms != 0) {
        ++full_held;
        return;
    }
    full_window_ms = now;
    // The number leaves out the client named by who, which is the one refused now.
    if (full_held > 0)
        print_text("!! full: %u of %u clients connected; refused %s and %llu more in the last "
                   "second\n",
                   static_cast<unsigned>(active.load()), static_cast<unsigned>(cfg.connections),
                   who, static_cast<unsigned long long>(full_held));
    else
        print_text("!! full: %u of %u clients connected; refused %s\n",
                   static_cast<unsigned>(active.load()), static_cast<unsigned>(cfg.connections),
                   who);
    full_held = 0;
}
