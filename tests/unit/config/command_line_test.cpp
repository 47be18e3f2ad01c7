// The command line: which options are read, how values are taken and converted, and when
// the command line is accepted.
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

struct parsed {
    int result = 0;
    G_CONFIG c;
    std::string out; // what config() printed
};

parsed run_config(const std::vector<std::string> &args)
{
    std::vector<std::string> words{"polyrelay"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    parsed p;
    testing::internal::CaptureStdout();
    p.result = config(p.c, static_cast<int>(words.size()), argv.data(), false);
    p.out = testing::internal::GetCapturedStdout();
    return p;
}

struct line_case {
    const char *what;
    std::vector<std::string> args;
    int result;
    uint16_t port_local;
    uint16_t connections;
    uint64_t packet_length_r;
    bool reduced; // the reduced-connections message is printed
};

const line_case line_cases[] = {
    {"no arguments", {}, 0, 81, 32, 4096, false},
    {"value glued", {"-p81"}, 0, 81, 32, 4096, false},
    {"value in next argument", {"-p", "82"}, 0, 82, 32, 4096, false},
    {"p as last argument does nothing", {"-p"}, 0, 81, 32, 4096, false},
    {"hp last: help, port unchanged", {"-hp"}, -1, 81, 32, 4096, false},
    {"hp 81: help and port", {"-hp", "83"}, -1, 83, 32, 4096, false},
    {"ph: h is p's value", {"-ph"}, -1, 0, 32, 4096, false},
    {"unknown option ignored", {"-x"}, 0, 81, 32, 4096, false},
    {"unknown then p", {"-xp84"}, 0, 84, 32, 4096, false},
    {"bare word ignored", {"85"}, 0, 81, 32, 4096, false},
    {"--help", {"--help"}, -1, 81, 32, 4096, false},
    {"--HELP", {"--HELP"}, -1, 81, 32, 4096, false},
    {"--HeLp", {"--HeLp"}, -1, 81, 32, 4096, false},
    {"--helpx: h then p takes x", {"--helpx"}, -1, 0, 32, 4096, false},
    {"--port: p takes ort", {"--port", "86"}, -1, 0, 32, 4096, false},
    {"port keeps 16 bits", {"-p", "70000"}, 0, 4464, 32, 4096, false},
    {"port -1", {"-p", "-1"}, 0, 65535, 32, 4096, false},
    {"port 0 is unusable", {"-p", "0"}, -1, 0, 32, 4096, false},
    {"port not a number", {"-p", "x"}, -1, 0, 32, 4096, false},
    {"p takes -c as its value", {"-p", "-c", "5"}, -1, 0, 32, 4096, false},
    {"later option wins", {"-p81", "-p", "87"}, 0, 87, 32, 4096, false},
    {"case matters", {"-P", "88", "-C", "3", "-l", "9", "-H"}, 0, 81, 32, 4096, false},
    {"white space and sign", {"-p", "  +89tail"}, 0, 89, 32, 4096, false},
    {"beyond int32 saturates", {"-p", "99999999999"}, 0, 65535, 32, 4096, false},
    {"below int32 saturates", {"-p", "-99999999999"}, -1, 0, 32, 4096, false},
    {"c 0", {"-c", "0"}, 0, 81, 32, 4096, false},
    {"c 1", {"-c1"}, 0, 81, 1, 4096, false},
    {"c 32", {"-c", "32"}, 0, 81, 32, 4096, false},
    {"c 33", {"-c", "33"}, 0, 81, 32, 4096, true},
    {"c -1", {"-c", "-1"}, 0, 81, 32, 4096, true},
    {"c 65536 keeps 0", {"-c", "65536"}, 0, 81, 32, 4096, false},
    {"L -1", {"-L", "-1"}, 0, 81, 32, UINT64_MAX, false},
    {"L 0", {"-L0"}, 0, 81, 32, 0, false},
    {"L int32 max", {"-L", "2147483647"}, 0, 81, 32, 2147483647, false},
    {"L int32 min", {"-L", "-2147483648"}, 0, 81, 32, UINT64_C(0xFFFFFFFF80000000), false},
    {"all three in one run", {"-c", "4", "-L1472", "-p", "90"}, 0, 90, 4, 1472, false},
    {"empty argument", {""}, 0, 81, 32, 4096, false},
    {"lone dash", {"-"}, 0, 81, 32, 4096, false},
};

TEST(ConfigCommandLine, OptionsValuesAndResult)
{
    for (const line_case &lc : line_cases) {
        SCOPED_TRACE(lc.what);
        parsed p = run_config(lc.args);
        EXPECT_EQ(p.result, lc.result);
        EXPECT_EQ(p.c.port_local, lc.port_local);
        EXPECT_EQ(p.c.connections, lc.connections);
        EXPECT_EQ(p.c.packet_length_r, lc.packet_length_r);
        bool reduced =
            p.out.find("!! G_SOCKET::config()  number of connections reduced to: 32\n\n") !=
            std::string::npos;
        EXPECT_EQ(reduced, lc.reduced);
    }
}

TEST(ConfigCommandLine, OtherFieldsKeepTheirDefaults)
{
    parsed p = run_config({"-p", "91", "-c", "2", "-L", "100", "-qlw", "-v"});
    EXPECT_FALSE(p.c.quiet);
    EXPECT_TRUE(p.c.listen);
    EXPECT_FALSE(p.c.print_once);
    EXPECT_TRUE(p.c.print);
    EXPECT_TRUE(p.c.verbose);
    EXPECT_TRUE(p.c.write);
    EXPECT_STREQ(p.c.addr_local, "");
    EXPECT_STREQ(p.c.addr_remote, "");
    EXPECT_EQ(p.c.port_remote, 0);
    EXPECT_EQ(p.c.so_type, 1);
    EXPECT_EQ(p.c.so_protocol, 6);
}

TEST(ConfigCommandLine, StartsFromDefaultsWhateverTheRecordHeld)
{
    G_CONFIG c;
    c.port_local = 7;
    c.connections = 3;
    c.listen = false;
    c.quiet = true;
    std::string name = "polyrelay";
    char *argv[] = {name.data(), nullptr};
    testing::internal::CaptureStdout();
    int result = config(c, 1, argv, false);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(c.port_local, 81);
    EXPECT_EQ(c.connections, 32);
    EXPECT_TRUE(c.listen);
    EXPECT_FALSE(c.quiet);
}

struct number_case {
    const char *text;
    int32_t value;
};

const number_case number_cases[] = {
    {"", 0},
    {"abc", 0},
    {"-", 0},
    {"12", 12},
    {"  \t\n12", 12},
    {"+12", 12},
    {"-12", -12},
    {"12x34", 12},
    {"- 12", 0},
    {"2147483647", INT32_MAX},
    {"2147483648", INT32_MAX},
    {"-2147483648", INT32_MIN},
    {"-2147483649", INT32_MIN},
    {"000000000000000000000000042", 42},
    {"123456789012345678901234567890", INT32_MAX},
    {"-123456789012345678901234567890", INT32_MIN},
};

TEST(ConfigCommandLine, DecimalConversion)
{
    for (const number_case &nc : number_cases) {
        SCOPED_TRACE(nc.text);
        EXPECT_EQ(config_number(nc.text), nc.value);
    }
}

// Connect mode is chosen only through a record; settling it keeps a usable count.
TEST(ConfigCommandLine, SettleClampsConnectionsForEachMode)
{
    G_CONFIG listening;
    listening.connections = 0;
    listening.verbose = false;
    config_settle(listening);
    EXPECT_EQ(listening.connections, 32);

    G_CONFIG connecting;
    connecting.listen = false;
    connecting.connections = 0;
    connecting.verbose = false;
    config_settle(connecting);
    EXPECT_EQ(connecting.connections, 1);

    G_CONFIG once;
    once.print = false;
    once.print_once = true;
    once.verbose = false;
    config_settle(once);
    EXPECT_TRUE(once.print);
}

} // namespace
