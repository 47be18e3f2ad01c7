// Fuzz target for the command line: config_parse() on arbitrary arguments.
//
// Input: the arguments after the program's name, separated by NUL bytes. Each argument is
// an exact heap allocation of its text and NUL, so AddressSanitizer flags a read past its
// end (a value taken from a missing next argument, a scan past the NUL). The result is
// checked against what an accepted command line guarantees: every value in its range, every
// text field terminated, an error line that is one line and names the problem.
#include "config/config.h"
#include "fuzz_check.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr size_t MAX_ARGS = 24;

bool terminated(const char *text, size_t size)
{
    return memchr(text, 0, size) != nullptr;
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

    relay_config c;
    config_request r;
    const config_result result = config_parse(c, static_cast<int>(argv.size()), argv.data(), r);
    for (size_t i = 0; i < args.size(); ++i)
        fuzz_check(argv[i + 1] == blocks[i + 1].get() && args[i] == argv[i + 1],
                   "an argument changed");

    // The same line read again gives the same record and the same answer.
    relay_config again;
    config_request r2;
    fuzz_check(config_parse(again, static_cast<int>(argv.size()), argv.data(), r2) == result,
               "a second reading differs");
    fuzz_check(strcmp(r.error, r2.error) == 0, "a second reading names another problem");

    fuzz_check(terminated(r.error, sizeof r.error), "error text not terminated");
    fuzz_check(terminated(c.bind_address, sizeof c.bind_address), "bind address not terminated");
    fuzz_check(terminated(c.client_ca, sizeof c.client_ca), "CA file name not terminated");
    fuzz_check(c.allow_origins <= CONFIG_MAX_ORIGINS, "too many origins");

    if (result == CONFIG_DONE) {
        fuzz_check(r.help || r.version, "done without help or version");
        return 0;
    }
    if (result == CONFIG_BAD) {
        fuzz_check(r.error[0] != '\0', "refused without a problem");
        for (const char *p = r.error; *p; ++p)
            fuzz_check(static_cast<uint8_t>(*p) >= 0x20 && *p != 0x7F,
                       "the error line holds a control byte");
        return 0;
    }
    fuzz_check(result == CONFIG_RUN && r.error[0] == '\0', "accepted with a problem");
    fuzz_check(c.port != 0, "accepted port 0");
    fuzz_check(c.read_size == 0 || c.read_size >= CONFIG_MIN_READ_SIZE,
               "accepted a packet length too small for WebSocket");
    for (const std::string &a : args)
        fuzz_check(!a.empty(), "accepted an empty argument");
    return 0;
}
