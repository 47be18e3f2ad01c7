// config/config.cpp - the configuration record from its defaults and the command line, the
// dump and the usage text.
//
// Every option is one entry of OPTIONS below: its names, its value, the default the usage
// text shows, and the function that checks and stores the value. The parser, the usage
// text and the error lines all come from that table, so an option added there is complete.
#include "config/config.h"

#include "console/console.h"
#include "platform/socket.h"
#include "tls/tls.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{

// The rule under the title lines of the usage text: 79 dashes.
constexpr const char *USAGE_RULE = "-------------------------------------------------------------"
                                   "------------------\n";
constexpr size_t PROBLEM_SIZE = 256; // bytes of one option's problem text

// Changes only A to Z, independent of locale, so digits, punctuation and bytes of UTF-8 characters
// come back unchanged. set_server_name relies on this when it folds a name before checking and
// storing it.
char ascii_lower(char ch)
{
    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
}

// Compares two texts with A to Z folded. The loop ends at the first terminator of either text, so
// the last comparison is true only when both ended together: "HELP" equals "help", while "help"
// and "helpx" differ.
bool same_ignoring_case(const char *a, const char *b)
{
    for (; *a && *b; ++a, ++b) {
        if (ascii_lower(*a) != ascii_lower(*b))
            return false;
    }
    return *a == *b;
}

// A whole decimal number without sign, spaces or anything after it, at most max.
// 0, or -1 for anything else.
int parse_number(const char *text, uint64_t max, uint64_t &out)
{
    if (!text || *text == '\0')
        return -1;
    uint64_t n = 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9')
            return -1;
        const uint64_t digit = static_cast<uint64_t>(*text - '0');
        // Tests for the limit before multiplying, so n can neither pass max nor wrap, even with
        // max at UINT64_MAX. With max 65535 and n 6553, digit 5 gives 65530 / 10 = 6553 and is
        // accepted; digit 6 gives 65529 / 10 = 6552 and is refused. max must be at least 9, or max
        // - digit would wrap.
        if (n > (max - digit) / 10)
            return -1;
        n = n * 10 + digit;
    }
    // out is written only on success, so a caller's earlier value survives a refused text.
    out = n;
    return 0;
}

bool has_control_byte(const char *text)
{
    for (; *text; ++text) {
        // The cast matters where char is signed: a byte of a UTF-8 character would be negative
        // there and count as below 0x20.
        const uint8_t b = static_cast<uint8_t>(*text);
        if (b < 0x20 || b == 0x7F)
            return true;
    }
    return false;
}

// Each setter checks its value and stores it: 0, or -1 with the problem written to
// problem (PROBLEM_SIZE bytes). Flags get a null value.
using setter = int (*)(relay_config &c, const char *value, char *problem);

int set_port(relay_config &c, const char *value, char *problem)
{
    uint64_t n = 0;
    // Port 0 parses as a number, so it needs its own test. The limit of 65535 also makes the
    // narrowing to uint16_t below lossless.
    if (parse_number(value, 65535, n) != 0 || n == 0) {
        snprintf(problem, PROBLEM_SIZE, "the port must be a number from 1 to 65535");
        return -1;
    }
    // Setters of a single value overwrite it, so when an option is repeated the last one counts.
    // --allow-origin, --metrics-allow and --server-name add to a list instead.
    c.port = static_cast<uint16_t>(n);
    return 0;
}

int set_bind(relay_config &c, const char *value, char *problem)
{
    sock_addr a;
    // The parsed address is used only as a check; the text itself is what is kept. The length test
    // comes with it so that the copy below cannot be cut short into a different address.
    if (strlen(value) >= sizeof c.bind_address || platform_parse_address(value, a) != 0) {
        snprintf(problem, PROBLEM_SIZE,
                 "not an IPv4 or IPv6 address (for example 127.0.0.1, ::1 or ::)");
        return -1;
    }
    snprintf(c.bind_address, sizeof c.bind_address, "%s", value);
    return 0;
}

int set_connections(relay_config &c, const char *value, char *problem)
{
    uint64_t n = 0;
    if (parse_number(value, UINT32_MAX, n) != 0) {
        snprintf(problem, PROBLEM_SIZE, "the connection count must be a number from 1 to %u",
                 static_cast<unsigned>(CONFIG_MAX_CONNECTIONS));
        return -1;
    }
    // Tested apart from the parse, whose own limit is UINT32_MAX; both failures give the same
    // message. A value of 0 passes both tests and stays 0 until config_settle replaces it.
    if (n > CONFIG_MAX_CONNECTIONS) {
        snprintf(problem, PROBLEM_SIZE, "the connection count must be a number from 1 to %u",
                 static_cast<unsigned>(CONFIG_MAX_CONNECTIONS));
        return -1;
    }
    c.connections = static_cast<uint32_t>(n); // 0: the default
    return 0;
}

int set_packet_length(relay_config &c, const char *value, char *problem)
{
    uint64_t n = 0;
    if (parse_number(value, UINT64_MAX, n) != 0) {
        snprintf(problem, PROBLEM_SIZE, "the packet length must be a number of bytes");
        return -1;
    }
    // 0 asks for the large-page size; anything else must hold a WebSocket opening request.
    if (n != 0 && n < CONFIG_MIN_READ_SIZE) {
        snprintf(problem, PROBLEM_SIZE,
                 "too small for a WebSocket request: the minimum is %llu bytes",
                 static_cast<unsigned long long>(CONFIG_MIN_READ_SIZE));
        return -1;
    }
    c.read_size = n;
    return 0;
}

// "*", "null", or scheme://host[:port] without a path: what a browser puts in Origin.
int set_allow_origin(relay_config &c, const char *value, char *problem)
{
    // Checked first because allow_origins is also the index of the next free slot, so the copy
    // further down stays inside the array.
    if (c.allow_origins >= CONFIG_MAX_ORIGINS) {
        snprintf(problem, PROBLEM_SIZE, "at most %u origins may be listed",
                 static_cast<unsigned>(CONFIG_MAX_ORIGINS));
        return -1;
    }
    const char *scheme_end = strstr(value, "://");
    const bool special = strcmp(value, "*") == 0 || strcmp(value, "null") == 0;
    if (strlen(value) >= CONFIG_ORIGIN_SIZE || has_control_byte(value) || strchr(value, ' ') ||
        (!special && (!scheme_end || scheme_end == value || scheme_end[3] == '\0' ||
                      strchr(scheme_end + 3, '/')))) {
        snprintf(problem, PROBLEM_SIZE, "an origin is scheme://host[:port] (no path), null, or *");
        return -1;
    }
    snprintf(c.allow_origin[c.allow_origins], CONFIG_ORIGIN_SIZE, "%s", value);
    ++c.allow_origins;
    return 0;
}

int set_client_ca(relay_config &c, const char *value, char *problem)
{
    // Checks only that the name is present and fits the field. The file itself comes into play
    // later, when config passes the name to tls_require_client_ca.
    if (*value == '\0' || strlen(value) >= sizeof c.client_ca) {
        snprintf(problem, PROBLEM_SIZE, "a file name is needed");
        return -1;
    }
    snprintf(c.client_ca, sizeof c.client_ca, "%s", value);
    return 0;
}

// A flag's setter receives a null value, so the parameters stay unnamed and must not be read.
int set_tls_only(relay_config &c, const char *, char *)
{
    c.tls_only = true;
    return 0;
}

int set_max_per_ip(relay_config &c, const char *value, char *problem)
{
    uint64_t n = 0;
    if (parse_number(value, UINT32_MAX, n) != 0) {
        snprintf(problem, PROBLEM_SIZE, "must be a number (0: no limit)");
        return -1;
    }
    c.max_per_ip = static_cast<uint32_t>(n);
    return 0;
}

// The bridge's texts are kept where the command line holds them.
int set_text(const char *&field, const char *value, char *problem)
{
    if (*value == '\0') {
        snprintf(problem, PROBLEM_SIZE, "a value is needed");
        return -1;
    }
    // Keeps the pointer without copying, so the argv text must outlive the configuration. Only
    // emptiness is refused here; the form of a room name or a server list is not examined at this
    // point.
    field = value;
    return 0;
}

int set_nats(relay_config &c, const char *value, char *problem)
{
    return set_text(c.nats, value, problem);
}

int set_room(relay_config &c, const char *value, char *problem)
{
    return set_text(c.room, value, problem);
}

int set_nats_creds(relay_config &c, const char *value, char *problem)
{
    return set_text(c.nats_creds, value, problem);
}

int set_nats_ca(relay_config &c, const char *value, char *problem)
{
    return set_text(c.nats_ca, value, problem);
}

int set_cert_dir(relay_config &c, const char *value, char *problem)
{
    if (*value == '\0' || strlen(value) >= sizeof c.cert_dir) {
        snprintf(problem, PROBLEM_SIZE, "a directory name is needed");
        return -1;
    }
    snprintf(c.cert_dir, sizeof c.cert_dir, "%s", value);
    return 0;
}

int set_timestamps(relay_config &c, const char *, char *)
{
    c.timestamps = true;
    return 0;
}

int set_queue(relay_config &c, const char *value, char *problem)
{
    uint64_t n = 0;
    // The limit is 2 to the power 30, the 1073741824 named in the message. Zero is refused here,
    // unlike in set_socket_buffer, where it stands for the kernel's own size.
    if (parse_number(value, UINT64_C(1) << 30, n) != 0 || n == 0) {
        snprintf(problem, PROBLEM_SIZE, "must be 1 to 1073741824 bytes");
        return -1;
    }
    c.queue_bytes = n;
    return 0;
}

int set_threads(relay_config &c, const char *value, char *problem)
{
    uint64_t n = 0;
    if (parse_number(value, CONFIG_MAX_THREADS, n) != 0) {
        snprintf(problem, PROBLEM_SIZE, "must be 0 to %u event loops",
                 static_cast<unsigned>(CONFIG_MAX_THREADS));
        return -1;
    }
    c.threads = static_cast<uint32_t>(n);
    return 0;
}

int set_handshake_timeout(relay_config &c, const char *value, char *problem)
{
    uint64_t n = 0;
    if (parse_number(value, 3600, n) != 0 || n == 0) {
        snprintf(problem, PROBLEM_SIZE, "must be 1 to 3600 seconds");
        return -1;
    }
    // Stored in milliseconds. The 3600 second limit keeps the product at 3600000, well inside 32
    // bits; set_send_timeout reaches at most 86400000 in the same way.
    c.handshake_timeout_ms = static_cast<uint32_t>(n * 1000);
    return 0;
}

int set_socket_buffer(relay_config &c, const char *value, char *problem)
{
    uint64_t n = 0;
    if (parse_number(value, UINT64_C(1) << 30, n) != 0) {
        snprintf(problem, PROBLEM_SIZE, "must be 0 (the kernel's) to 1073741824 bytes");
        return -1;
    }
    c.socket_buffer = n;
    return 0;
}

int set_max_message(relay_config &c, const char *value, char *problem)
{
    uint64_t n = 0;
    // parse_number enforces only the upper bound, so the lower one of 1024 is tested separately.
    // Zero has no special meaning for this option and is refused like any other small number.
    if (parse_number(value, CONFIG_MAX_MAX_MESSAGE, n) != 0 || n < 1024) {
        snprintf(problem, PROBLEM_SIZE, "must be 1024 to %llu bytes",
                 static_cast<unsigned long long>(CONFIG_MAX_MAX_MESSAGE));
        return -1;
    }
    c.max_message = n;
    return 0;
}

int set_send_timeout(relay_config &c, const char *value, char *problem)
{
    uint64_t n = 0;
    if (parse_number(value, 86400, n) != 0 || n == 0) {
        snprintf(problem, PROBLEM_SIZE, "must be 1 to 86400 seconds");
        return -1;
    }
    c.send_timeout_ms = static_cast<uint32_t>(n * 1000);
    return 0;
}

int set_verbose(relay_config &c, const char *, char *)
{
    c.verbose = true;
    return 0;
}

// "any", or an IPv4 or IPv6 address with an optional /prefix length (a bare address is
// that one address). Bits past the prefix are ignored, as routers do.
int set_metrics_allow(relay_config &c, const char *value, char *problem)
{
    // "any" sets a flag and takes no slot in the list, so it is accepted even when the list is
    // full. Networks already listed stay in it.
    if (strcmp(value, "any") == 0) {
        c.metrics_allow_any = true;
        return 0;
    }
    if (c.metrics_allow_count >= CONFIG_MAX_NETWORKS) {
        snprintf(problem, PROBLEM_SIZE, "at most %u networks may be listed",
                 static_cast<unsigned>(CONFIG_MAX_NETWORKS));
        return -1;
    }
    // Zero filled, and the length is tested to be below its size before the copy, so the address
    // part is always terminated although memcpy adds no terminator.
    char address[SOCK_ADDR_TEXT] = {};
    const char *slash = strchr(value, '/');
    const size_t length = slash ? static_cast<size_t>(slash - value) : strlen(value);
    config_network n;
    uint64_t bits = 0;
    bool ok = length < sizeof address;
    if (ok) {
        memcpy(address, value, length);
        ok = platform_parse_address(address, n.base) == 0;
    }
    if (ok) {
        const uint64_t most = n.base.family == 6 ? 128 : 32;
        bits = most;
        ok = !slash || parse_number(slash + 1, most, bits) == 0;
    }
    if (!ok) {
        snprintf(
            problem, PROBLEM_SIZE,
            "expected an address with an optional /bits (127.0.0.0/8, ::1, 10.0.0.0/8) or any");
        return -1;
    }
    n.prefix_bits = static_cast<uint8_t>(bits);
    c.metrics_allow[c.metrics_allow_count] = n;
    ++c.metrics_allow_count;
    return 0;
}

// One name or several separated by commas: letters, digits, '-' and '.', kept in lower
// case (Host is compared without regard to case).
int set_server_name(relay_config &c, const char *value, char *problem)
{
    const char *p = value;
    for (;;) {
        // Each pass handles the text from p to the next comma or the end. "Relay.example,b" stores
        // "relay.example" and then "b". An empty piece, as left by "a," or "a,,b", has length 0
        // and is refused.
        const char *end = strchr(p, ',');
        const size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
        bool ok = length > 0 && length < CONFIG_NAME_SIZE && p[0] != '.' && p[0] != '-';
        for (size_t i = 0; ok && i < length; ++i) {
            const char ch = ascii_lower(p[i]);
            ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
        }
        if (!ok) {
            snprintf(problem, PROBLEM_SIZE,
                     "a server name is letters, digits, - and . (relay.example)");
            return -1;
        }
        // Tested for each name, since one value can hold several. Names before the one that fails
        // are already stored by then, but the recorded problem makes config_parse return
        // CONFIG_BAD unless help or version was asked for.
        if (c.server_names >= CONFIG_MAX_NAMES) {
            snprintf(problem, PROBLEM_SIZE, "at most %u server names may be given",
                     static_cast<unsigned>(CONFIG_MAX_NAMES));
            return -1;
        }
        char *name = c.server_name[c.server_names];
        for (size_t i = 0; i < length; ++i)
            name[i] = ascii_lower(p[i]);
        name[length] = '\0';
        ++c.server_names;
        if (!end)
            return 0;
        p = end + 1;
    }
}

// One row of the option table. value_name decides whether the parser takes a value, and apply does
// the work; a row with a null apply must be help or version, because apply_option tells those two
// apart by the short name 'h' alone.
struct option_spec {
    char short_name;          // 0: only the long name
    const char *long_name;    // without its two dashes
    const char *value_name;   // null: a flag that takes no value
    const char *default_text; // what the usage text shows as the default
    const char *meaning;      // one line of the usage text
    setter apply;             // null: help and version, handled by the parser
};

// default_text and meaning are only printed. The defaults in force come from relay_config and the
// limits from the setters, so a change to either has to be repeated here by hand. The usage text
// lists the options in this order.
const option_spec OPTIONS[] = {
    {'p', "port", "PORT", "81", "listening port, 1 to 65535", set_port},
    {'b', "bind", "ADDR", "0.0.0.0", "listening address, IPv4 or IPv6; :: is both", set_bind},
    {'c', "connections", "N", "1024", "clients at once, 1 to 65536; 0 is 1024", set_connections},
    {0, "threads", "N", "0 (cores)", "event loops; 0 is one per processor", set_threads},
    {'L', "packet-length", "BYTES", "4096", "bytes a client holds, 256 up; 0 is 64 KiB",
     set_packet_length},
    {0, "queue", "BYTES", "4194304", "room log; a receiver further behind is dropped", set_queue},
    {0, "send-timeout", "SEC", "30", "drop a receiver over half the log behind this long",
     set_send_timeout},
    {0, "max-message", "BYTES", "1048576", "WebSocket messages relayed whole up to this",
     set_max_message},
    {0, "handshake-timeout", "SEC", "10", "TLS, WebSocket and HTTP requests finish within",
     set_handshake_timeout},
    {0, "socket-buffer", "BYTES", "0 (kernel)", "pin SO_RCVBUF/SO_SNDBUF to this",
     set_socket_buffer},
    {0, "allow-origin", "ORIGIN", "own page", "web origin let in (repeatable); * any, null",
     set_allow_origin},
    {0, "client-ca", "FILE", "none", "TLS clients need a certificate from this CA", set_client_ca},
    {0, "tls-only", nullptr, "off", "refuse plain raw and plain WebSocket", set_tls_only},
    {0, "max-per-ip", "N", "0 (none)", "connections from one address at once", set_max_per_ip},
    {0, "cert-dir", "DIR", ".", "folder of localhost.pem and relay.localhost.pem", set_cert_dir},
    {0, "timestamps", nullptr, "off", "each console line starts with its UTC time", set_timestamps},
    {0, "nats", "URLS", "none", "join a NATS cluster: nats://host:port[,...]", set_nats},
    {0, "room", "NAME", "lobby", "the room shared with the other relays", set_room},
    {0, "nats-creds", "FILE", "none", "NATS credentials file", set_nats_creds},
    {0, "nats-ca", "FILE", "none", "CA file for tls:// NATS servers", set_nats_ca},
    {'h', "help", nullptr, "", "this text", nullptr},
    {0, "version", nullptr, "", "the version and the TLS library's", nullptr},
    {'v', "verbose", nullptr, "off", "print the configuration at start", set_verbose},
    {0, "metrics-allow", "CIDR", "127.0.0.1", "who else may read /metrics (repeatable); any",
     set_metrics_allow},
    {0, "server-name", "NAME", "none", "host name HTTP requests may use (repeatable, a,b)",
     set_server_name},
};

const option_spec *find_short(char name)
{
    for (const option_spec &o : OPTIONS) {
        if (o.short_name != 0 && o.short_name == name)
            return &o;
    }
    return nullptr;
}

// The long name up to its '=' (length bytes); help in any letter case.
const option_spec *find_long(const char *name, size_t length)
{
    // Lengths are compared first, so the strncmp below is an exact match: "--port=81" arrives with
    // length 4 and finds "port", while an abbreviation such as "--por" finds nothing.
    for (const option_spec &o : OPTIONS) {
        if (strlen(o.long_name) != length)
            continue;
        if (strncmp(o.long_name, name, length) == 0)
            return &o;
        // name may run on into "=value", so it is copied to a terminated buffer before the
        // comparison. The zero fill and the length test supply the terminator. Only help is
        // matched this way: "--HELP" works, "--VERSION" is unknown.
        char folded[16] = {};
        if (length < sizeof folded && o.apply == nullptr && o.short_name == 'h') {
            memcpy(folded, name, length);
            if (same_ignoring_case(folded, o.long_name))
                return &o;
        }
    }
    return nullptr;
}

// Records the first problem of the command line; later ones are not reported.
void note_problem(config_request &r, const char *format, const char *a, const char *b)
{
    // An empty error text doubles as the sign that no problem was found, and config_parse tests it
    // again at its end. Both a and b are passed to every format, which is why callers with one
    // text to show use "%s%s" and an empty string.
    if (r.error[0] != '\0')
        return;
    snprintf(r.error, sizeof r.error, format, a, b);
    // The line quotes what was typed; a control byte in it must not break the line.
    for (char *p = r.error; *p; ++p) {
        if (static_cast<uint8_t>(*p) < 0x20 || *p == 0x7F)
            *p = '?';
    }
}

// Applies one option with its value (null for a flag); spelled is the option as typed.
void apply_option(relay_config &c, config_request &r, const option_spec &o, const char *spelled,
                  const char *value)
{
    // help and version only set a flag here; printing is left to config, after the whole command
    // line has been read.
    if (o.apply == nullptr) {
        if (o.short_name == 'h')
            r.help = true;
        else
            r.version = true;
        return;
    }
    // Remembers that an option was given which has a use only together with --nats. The check
    // waits until all arguments are read, so "--room x --nats URL" works in either order. With
    // several such options the last one is named in the error.
    if (o.apply == set_room || o.apply == set_nats_creds || o.apply == set_nats_ca)
        r.bridge_option = o.long_name;
    char problem[PROBLEM_SIZE] = {};
    if (o.apply(c, value, problem) == 0)
        return;
    char where[PROBLEM_SIZE + 64];
    // A long value is cut at the buffer's size. A flag has no value, so an empty text takes its
    // place instead of a null pointer.
    snprintf(where, sizeof where, "%s %s", spelled, value ? value : "");
    note_problem(r, "%s: %s", where, problem);
}

// The settings the relay starts with, one per line, in the words of the usage text.
void print_dump(const relay_config &c)
{
    // Only an IPv6 text contains ':', and it needs brackets to keep the port apart: "::1" with
    // port 81 prints as [::1]:81.
    const bool v6 = strchr(c.bind_address, ':') != nullptr;
    print_text(":: configuration\n");
    print_text("   address         %s%s%s:%u\n", v6 ? "[" : "",
               c.bind_address[0] ? c.bind_address : "0.0.0.0", v6 ? "]" : "",
               static_cast<unsigned>(c.port));
    print_text("   clients         %u at once, %u from one address (0: any)\n",
               static_cast<unsigned>(c.connections), static_cast<unsigned>(c.max_per_ip));
    print_text("   packet length   %llu bytes\n", static_cast<unsigned long long>(c.read_size));
    print_text("   send timeout    %u s\n", static_cast<unsigned>(c.send_timeout_ms / 1000));
    print_text("   plain clients   %s\n", c.tls_only ? "refused (--tls-only)" : "let in");
    print_text("   client CA       %s\n", c.client_ca[0] ? c.client_ca : "none");
    print_text("   web origins     own page and %u more\n", static_cast<unsigned>(c.allow_origins));
    print_text("   NATS            %s%s%s\n", c.nats ? c.nats : "none", c.nats ? ", room " : "",
               c.nats ? c.room : "");
}

} // namespace

// Adds the command line to whatever c already holds, without resetting it or printing. It reads on
// after a problem, so that a later --help is still seen, and reports the outcome through its
// result and r.
config_result config_parse(relay_config &c, int argc, char **argv, config_request &r)
{
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i] ? argv[i] : "";
        // A lone "--" fails this test and goes on to the short options, where its second '-' is
        // reported as unknown. A lone "-" is reported as an unexpected argument.
        if (arg[0] == '-' && arg[1] == '-' && arg[2] != '\0') {
            // --name VALUE or --name=VALUE
            const char *name = arg + 2;
            const char *equals = strchr(name, '=');
            const size_t length = equals ? static_cast<size_t>(equals - name) : strlen(name);
            const option_spec *o = find_long(name, length);
            if (!o) {
                note_problem(r, "unknown option %s%s", arg, "");
                continue;
            }
            if (!o->value_name) {
                if (equals)
                    note_problem(r, "--%s takes no value (%s)", o->long_name, arg);
                else
                    apply_option(c, r, *o, arg, nullptr);
                continue;
            }
            // Messages name the option by its table name rather than as typed, so that "--port=x"
            // is not quoted with its value twice.
            char spelled[64];
            snprintf(spelled, sizeof spelled, "--%s", o->long_name);
            if (equals) {
                apply_option(c, r, *o, spelled, equals + 1);
                continue;
            }
            if (i + 1 >= argc) {
                note_problem(r, "%s needs a value (%s)", spelled, o->value_name);
                continue;
            }
            // The next argument is consumed whatever it looks like, so in "--port --help" the text
            // "--help" becomes the port's value and is refused as a number instead of showing the
            // help.
            ++i;
            apply_option(c, r, *o, spelled, argv[i] ? argv[i] : "");
            continue;
        }
        if (arg[0] != '-' || arg[1] == '\0') {
            note_problem(r, "unexpected argument '%s'%s", arg, "");
            continue;
        }
        // -x: flags may be grouped (-h...); a value follows its letter (-p81) or is the
        // next argument (-p 81), whatever that holds.
        for (int j = 1; arg[j] != '\0'; ++j) {
            const option_spec *o = find_short(arg[j]);
            char spelled[3] = {'-', arg[j], '\0'};
            if (!o) {
                note_problem(r, "unknown option %s%s", spelled, "");
                // After an unknown letter the remaining ones could be its value, so they are not
                // read as options.
                break;
            }
            if (!o->value_name) {
                apply_option(c, r, *o, spelled, nullptr);
                continue;
            }
            if (arg[j + 1] != '\0') {
                apply_option(c, r, *o, spelled, arg + j + 1);
            } else if (i + 1 < argc) {
                ++i;
                apply_option(c, r, *o, spelled, argv[i] ? argv[i] : "");
            } else {
                note_problem(r, "%s needs a value (%s)", spelled, o->value_name);
            }
            break; // the rest of this argument was the value
        }
    }
    // Comes before the error test, so help or version is answered even when another option on the
    // line was wrong.
    if (r.help || r.version)
        return CONFIG_DONE;
    // A room or NATS credentials without a server would be silently unused.
    if (r.bridge_option && !c.nats)
        note_problem(r, "--%s is an option of the NATS bridge: give --nats too%s", r.bridge_option,
                     "");
    if (r.error[0] != '\0')
        return CONFIG_BAD;
    return CONFIG_RUN;
}

void config_settle(relay_config &c)
{
    // Done before the dump, so that --verbose shows the count in force rather than the 0 that was
    // typed.
    if (c.connections == 0)
        c.connections = CONFIG_DEFAULT_CONNECTIONS;
    if (c.verbose)
        print_dump(c);
}

config_result config(relay_config &c, int argc, char **argv, bool with_tls)
{
    // config_parse appends to lists and leaves unnamed settings alone, so the record has to start
    // from its defaults here; otherwise origins, networks and names of an earlier use would
    // remain.
    c = relay_config{};
    const char *program = argc > 0 && argv[0] ? argv[0] : "polyrelay";
    config_request r;
    const config_result result = config_parse(c, argc, argv, r);
    // Help goes before version when both were given. Both return before any TLS set-up, and before
    // console_timestamps, so their text follows the console's earlier setting.
    if (r.help) {
        print_usage(program);
        return CONFIG_DONE;
    }
    if (r.version) {
        print_text("polyrelay %s\n%s\n", POLYRELAY_VERSION, tls_library_version());
        return CONFIG_DONE;
    }
    if (result == CONFIG_BAD) {
        print_text_to(console_stream::err, "!! %s\ntry 'polyrelay --help'\n", r.error);
        return CONFIG_BAD;
    }
    // From here on every line may carry its time, the first line included.
    console_timestamps(c.timestamps);
    // tls_start_up has to run before tls_available is read and before the client CA is set. With
    // with_tls false the title line and all of these steps are skipped, and only the settings are
    // completed.
    if (with_tls) {
        print_text(":: polyrelay %s\n", POLYRELAY_VERSION);
        tls_start_up(c.cert_dir);
        // Access rules that rest on TLS cannot be kept without a certificate: refuse to
        // start rather than run open.
        if ((c.tls_only || c.client_ca[0]) && !tls_available) {
            print_text_to(
                console_stream::err, "!! %s needs a certificate: no %s or %s was loaded\n",
                c.tls_only ? "--tls-only" : "--client-ca", "localhost.pem", "relay.localhost.pem");
            return CONFIG_BAD;
        }
        // Reached only with a certificate loaded, since a client CA without one was turned away
        // above. A CA that cannot be set stops the start, so the relay does not run without the
        // check that was asked for.
        if (c.client_ca[0] && tls_require_client_ca(c.client_ca) != 0)
            return CONFIG_BAD;
    }
    config_settle(c);
    return CONFIG_RUN;
}

void print_usage(const char *program, bool to_stderr)
{
    const console_stream s = to_stderr ? console_stream::err : console_stream::out;
    // Stands in for a missing program name, because the name is printed with %s in the usage line
    // and in both examples.
    if (!program)
        program = "polyrelay";
    print_text_to(s, ":: WebSocket relay utility\n");
    print_text_to(s, "%s", USAGE_RULE);
    print_text_to(s, ":: Relay data between WebSocket, TCP and TLS clients.\n");
    print_text_to(s, "%s", USAGE_RULE);
    print_text_to(s, ":: usage ::\n");
    print_text_to(s, "\t%s [options]\n", program);
    print_text_to(s, "\n");
    print_text_to(s, ":: options ::\n");
    print_text_to(s, "\t%-27s %-10s %s\n", "option", "default", "meaning");
    for (const option_spec &o : OPTIONS) {
        char names[64];
        // Without a short name, four spaces replace the "-p, " part so that the long names line
        // up. The longest entry, "    --handshake-timeout SEC", is exactly 27 characters, the
        // width of the column; a longer one would push its default and meaning to the right.
        if (o.short_name)
            snprintf(names, sizeof names, "-%c, --%s%s%s", o.short_name, o.long_name,
                     o.value_name ? " " : "", o.value_name ? o.value_name : "");
        else
            snprintf(names, sizeof names, "    --%s%s%s", o.long_name, o.value_name ? " " : "",
                     o.value_name ? o.value_name : "");
        print_text_to(s, "\t%-27s %-10s %s\n", names, o.default_text, o.meaning);
    }
    print_text_to(s, "\n");
    print_text_to(s, ":: example ::\n");
    print_text_to(s, "\t%s\n", program);
    print_text_to(s, "\t%s -p 8081 -b 127.0.0.1\n", program);
    print_text_to(s, "\n");
}
