// Fuzz target for the command line: config() on arbitrary arguments.
//
// Input: the arguments after the program's name, separated by NUL bytes. Each argument is
// an exact heap allocation of its text and NUL, so AddressSanitizer flags a read past its
// end (a value taken from a missing next argument, a scan past the NUL). The resulting
// record is compared with a second reading of the rules, option by option, and every
// value conversion with the C library's strtoll clamped to 32 bits.
#include "config/config.h"
#include "fuzz_check.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr size_t MAX_ARGS = 24;

int32_t number_reference(const char *text)
{
    const long long v = strtoll(text, nullptr, 10); // saturates at the 64-bit limits
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// "help" in any letter case (the C locale folds ASCII letters only).
bool is_help(const char *word)
{
    for (const char *h = "help"; *h; ++h, ++word) {
        if (std::tolower(static_cast<unsigned char>(*word)) != *h)
            return false;
    }
    return true;
}

struct expected {
    bool help = false;
    uint16_t port = 81;
    uint16_t connections = 32;
    uint64_t packet_length = 4096;
};

void store(expected &e, char option, const char *value)
{
    const int32_t n = number_reference(value);
    if (option == 'p')
        e.port = static_cast<uint16_t>(n);
    else if (option == 'c')
        e.connections = static_cast<uint16_t>(n);
    else
        e.packet_length = static_cast<uint64_t>(static_cast<int64_t>(n));
}

// The command line read by its rules: '-' options, "--help" in any case, h anywhere, and
// p, c, L taking the rest of the argument or the whole next one.
expected read_rules(const std::vector<std::string> &args)
{
    expected e;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a.empty() || a[0] != '-')
            continue;
        if (a.size() == 6 && a[1] == '-' && is_help(a.c_str() + 2)) {
            e.help = true;
            continue;
        }
        for (size_t j = 1; j < a.size(); ++j) {
            const char option = a[j];
            if (option == 'h')
                e.help = true;
            if (option != 'p' && option != 'c' && option != 'L')
                continue;
            if (j + 1 < a.size())
                store(e, option, a.c_str() + j + 1);
            else if (i + 1 < args.size())
                store(e, option, args[++i].c_str());
            break;
        }
    }
    if (e.connections == 0)
        e.connections = 32;
    if (e.connections > 32)
        e.connections = 32;
    return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i <= size && args.size() < MAX_ARGS; ++i) {
        if (i == size || data[i] == 0) {
            args.emplace_back(reinterpret_cast<const char *>(data) + start, i - start);
            start = i + 1;
        }
    }
    if (size == 0)
        args.clear();

    std::vector<std::unique_ptr<char[]>> blocks;
    std::vector<char *> argv;
    blocks.push_back(std::make_unique<char[]>(sizeof("polyrelay")));
    memcpy(blocks.back().get(), "polyrelay", sizeof("polyrelay"));
    for (const std::string &a : args) {
        blocks.push_back(std::make_unique<char[]>(a.size() + 1));
        memcpy(blocks.back().get(), a.c_str(), a.size() + 1);
    }
    for (auto &b : blocks)
        argv.push_back(b.get());
    argv.push_back(nullptr);

    for (const std::string &a : args)
        fuzz_check(config_number(a.c_str()) == number_reference(a.c_str()),
                   "value conversion differs from strtoll clamped to 32 bits");

    G_CONFIG c;
    const int result = config(c, static_cast<int>(blocks.size()), argv.data(), false);
    for (size_t i = 0; i < args.size(); ++i)
        fuzz_check(argv[i + 1] == blocks[i + 1].get() && args[i] == argv[i + 1],
                   "an argument changed");

    const expected e = read_rules(args);
    fuzz_check(c.port_local == e.port, "port differs from the rules");
    fuzz_check(c.connections == e.connections, "connections differ from the rules");
    fuzz_check(c.packet_length_r == e.packet_length, "packet length differs from the rules");
    const int want = e.help || e.port == 0 ? -1 : 0;
    fuzz_check(result == want, "result differs from the rules");
    return 0;
}
