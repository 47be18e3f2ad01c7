// config/config.cpp - the configuration record from its defaults and the command line, the
// dump and the usage text.
#include "config/config.h"

#include "console/console.h"
#include "tls/tls.h"

#include <cstdint>

namespace
{

// The rule under the title lines of the usage text: 79 dashes.
constexpr const char *USAGE_RULE = "-------------------------------------------------------------"
                                   "------------------\n";

bool is_space(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

char ascii_lower(char ch)
{
    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
}

// "help" in any mix of cases; only ASCII letters fold, so no other text can match.
bool is_help_word(const char *text)
{
    const char *word = "help";
    for (; *word; ++word, ++text) {
        if (ascii_lower(*text) != *word)
            return false;
    }
    return *text == '\0';
}

// Stores an option's value: p and c keep the low 16 bits, L is sign-extended.
void store_option(G_CONFIG &c, char option, const char *value)
{
    int32_t n = config_number(value);
    if (option == 'p')
        c.port_local = static_cast<uint16_t>(static_cast<uint32_t>(n) & 0xFFFF);
    else if (option == 'c')
        c.connections = static_cast<uint16_t>(static_cast<uint32_t>(n) & 0xFFFF);
    else
        c.packet_length_r = static_cast<uint64_t>(static_cast<int64_t>(n));
}

// "--name value" options of the bridge; each takes the whole next argument. True when arg
// was one of them (and i moved past its value).
bool store_long_option(G_CONFIG &c, int argc, char **argv, int &i)
{
    struct long_option {
        const char *name;
        const char **field;
    };
    const long_option options[] = {
        {"--nats", &c.nats},
        {"--room", &c.room},
        {"--nats-creds", &c.nats_creds},
        {"--nats-ca", &c.nats_ca},
    };
    for (const long_option &o : options) {
        const char *a = argv[i];
        const char *n = o.name;
        while (*n && *a == *n) {
            ++a;
            ++n;
        }
        if (*n || *a)
            continue;
        if (i + 1 < argc && argv[i + 1])
            *o.field = argv[++i];
        return true;
    }
    return false;
}

// Reads the options after the program's name; true when help was asked for anywhere.
// An option that takes a value takes the rest of its argument (-p81) or, when nothing
// follows, the whole next argument whatever it holds (-p 81, and -p -c gives -c as value).
bool parse_arguments(G_CONFIG &c, int argc, char **argv)
{
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (!arg || arg[0] != '-')
            continue;
        if (arg[1] == '-' && is_help_word(arg + 2)) {
            help = true;
            continue;
        }
        if (arg[1] == '-' && store_long_option(c, argc, argv, i))
            continue;
        for (int j = 1; arg[j] != '\0'; ++j) {
            char option = arg[j];
            if (option == 'h') {
                help = true;
                continue;
            }
            if (option != 'p' && option != 'c' && option != 'L')
                continue;
            if (arg[j + 1] != '\0') {
                store_option(c, option, arg + j + 1);
            } else if (i + 1 < argc) {
                ++i;
                store_option(c, option, argv[i] ? argv[i] : "");
            }
            break; // the rest of this argument was the value, or there was none
        }
    }
    return help;
}

void print_dump(const G_CONFIG &c)
{
    print_w(":: config ::\n");
    print_w("  print:%u, print_once:%u, listen:%u, write:%u, connections:%u\n", c.print ? 1u : 0u,
            c.print_once ? 1u : 0u, c.listen ? 1u : 0u, c.write ? 1u : 0u,
            static_cast<unsigned>(c.connections));
    print_w("  verbose:%u, quiet:%u, packet_length_r:%llu\n", c.verbose ? 1u : 0u,
            c.quiet ? 1u : 0u, static_cast<unsigned long long>(c.packet_length_r));
    print_w("  so_type:%u, so_protocol:%u\n", static_cast<unsigned>(c.so_type),
            static_cast<unsigned>(c.so_protocol));
    print_w("  addr_local  %s:%u\n", c.addr_local, static_cast<unsigned>(c.port_local));
    print_w("  addr_remote %s:%u\n\n", c.addr_remote, static_cast<unsigned>(c.port_remote));
    print_w(":: ------ ::\n");
}

} // namespace

int32_t config_number(const char *text)
{
    if (!text)
        return 0;
    while (is_space(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    // Accumulate the magnitude and stop growing it once it is past either limit, so
    // any number of digits saturates instead of overflowing.
    int64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (magnitude <= INT64_C(0x100000000))
            magnitude = magnitude * 10 + (*text - '0');
    }
    int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

void config_settle(G_CONFIG &c)
{
    if (c.connections == 0)
        c.connections = c.listen ? CONFIG_MAX_CONNECTIONS : 1;
    if (c.connections > CONFIG_MAX_CONNECTIONS) {
        c.connections = CONFIG_MAX_CONNECTIONS;
        print_w("!! G_SOCKET::config()  number of connections reduced to: %u\n\n",
                static_cast<unsigned>(CONFIG_MAX_CONNECTIONS));
    }
    if (c.print_once)
        c.print = true;
    if (c.verbose)
        print_dump(c);
}

int config(G_CONFIG &c, int argc, char **argv, bool with_tls)
{
    c = G_CONFIG{};
    bool help = parse_arguments(c, argc, argv);
    // The TLS context is made whatever the command line held, also before the usage text.
    if (with_tls)
        tls_config();
    config_settle(c);
    if (help)
        return -1;
    if (c.listen && c.port_local != 0)
        return 0;
    if (c.addr_remote[0] != '\0' && c.port_remote != 0)
        return 0;
    return -1;
}

void print_usage(const char *program)
{
    if (!program)
        program = "(null)";
    print_w(":: WebSocket relay utility\n");
    print_w("%s", USAGE_RULE);
    print_w(":: Relay data between WebSocket, TCP and TLS clients.\n");
    print_w("%s", USAGE_RULE);
    print_w(":: usage ::\n");
    print_w("\t%s <-p listen port>\n", program);
    print_w("\t[-p listen port]\n");
    print_w("\t[-c 1 to %u connections]\n", static_cast<unsigned>(CONFIG_MAX_CONNECTIONS));
    print_w("\t[-L 1472|1405|1422|65112|65507       packet length]\n");
    print_w("\n");
    print_w(":: example ::\n");
    print_w("\t%s\n", program);
    print_w("\t%s -p 81\n", program);
    print_w("\n");
    print_w("\n");
}
