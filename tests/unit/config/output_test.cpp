// What config() and the usage text print, byte for byte.
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

// Runs config(), config_settle() and print_usage() with the standard streams captured and compares
// what they print with literal text. captured_config() turns a list of words into an argv, calls
// config() and hands back both streams, and the table test sends each row through it with a fresh
// relay_config. Since the comparison is exact, a changed default, column or line break in the
// program needs the same change in the strings here. gtest allows one capture per stream at a
// time, so each capture has to be fetched before the next one starts.
struct captured {
    std::string out;
    std::string err;
};

// The words are taken by value because argv points into them: config() gets writable strings, and
// the caller's table row stays as it was whatever is done to them.
captured captured_config(std::vector<std::string> words, relay_config &c, config_result &result)
{
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    // As in main(), a null pointer ends argv and is not counted: {"polyrelay", "-v"} gives an argc
    // of 2 and three entries.
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    result = config(c, static_cast<int>(words.size()), argv.data(), false);
    captured got;
    // Fetching the text also ends the capture and restores the stream. Both must be fetched on
    // each call, or the next row's capture would abort the test program.
    got.err = testing::internal::GetCapturedStderr();
    got.out = testing::internal::GetCapturedStdout();
    return got;
}

// Shared by the rows for -v and --verbose, so both spellings are held to the same output. The
// values are the defaults the usage text lists, such as port 81 and 4096 bytes, and must change
// together with it.
const char DEFAULT_DUMP[] = ":: configuration\n"
                            "   address         0.0.0.0:81\n"
                            "   clients         1024 at once, 0 from one address (0: any)\n"
                            "   packet length   4096 bytes\n"
                            "   send timeout    30 s\n"
                            "   plain clients   let in\n"
                            "   client CA       none\n"
                            "   web origins     own page and 0 more\n"
                            "   NATS            none\n";

// The configuration is printed only when asked for; what a start prints otherwise is the
// relay's own lines. A refused command line is one error line and the hint, on stderr.
TEST(ConfigOutput, WhatEachCommandLinePrints)
{
    // One command line and all it may print. An empty out or err is a demand too: that stream must
    // stay silent.
    struct output_case {
        const char *what;
        std::vector<std::string> words;
        config_result result;
        std::string out;
        std::string err;
    };
    // The long row changes nearly every printed line. The address ::1 with port 8081 becomes
    // [::1]:8081, the brackets keeping the port apart from the address's own colons. One
    // --allow-origin counts as "1 more" beside the own page, and -L 0 is printed as the 0 that was
    // given. The last row takes port 0, one below the lowest allowed, and expects nothing on
    // stdout.
    const output_case cases[] = {
        {"defaults: nothing", {"polyrelay"}, CONFIG_RUN, "", ""},
        {"-v: the configuration", {"polyrelay", "-v"}, CONFIG_RUN, DEFAULT_DUMP, ""},
        {"--verbose", {"polyrelay", "--verbose"}, CONFIG_RUN, DEFAULT_DUMP, ""},
        {"settled count and the access settings",
         {"polyrelay",
          "-c",
          "40",
          "-L",
          "0",
          "-p",
          "8081",
          "-b",
          "::1",
          "--tls-only",
          "--max-per-ip",
          "3",
          "--allow-origin",
          "null",
          "--client-ca",
          "ca.pem",
          "--nats",
          "nats://127.0.0.1:4222",
          "--room",
          "kitchen",
          "-v"},
         CONFIG_RUN,
         ":: configuration\n"
         "   address         [::1]:8081\n"
         "   clients         40 at once, 3 from one address (0: any)\n"
         "   packet length   0 bytes\n"
         "   send timeout    30 s\n"
         "   plain clients   refused (--tls-only)\n"
         "   client CA       ca.pem\n"
         "   web origins     own page and 1 more\n"
         "   NATS            nats://127.0.0.1:4222, room kitchen\n",
         ""},
        {"refused: one line and the hint",
         {"polyrelay", "-p", "0"},
         CONFIG_BAD,
         "",
         "!! -p 0: the port must be a number from 1 to 65535\ntry 'polyrelay --help'\n"},
    };
    for (const output_case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new record for each row, so that no setting of one command line carries over into the
        // next dump.
        relay_config record;
        // Starts as a value that no row expects, so a result that was never stored could not pass
        // for the right one.
        config_result result = CONFIG_DONE;
        const captured got = captured_config(c.words, record, result);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
        // Nothing the operator reads names an internal identifier or a format.
        for (const std::string &text : {got.out, got.err}) {
            EXPECT_EQ(text.find("G_"), std::string::npos) << text;
            // A percent sign would mean that a format reached the output unexpanded. No row has
            // one in its words or its expected text, so this cannot fail on legitimate output.
            EXPECT_EQ(text.find('%'), std::string::npos) << text;
        }
    }
}

TEST(ConfigOutput, SettleGivesTheDefaultClientCountQuietly)
{
    relay_config c;
    // Set here so that the test does not depend on the record's initial value. Zero asks for the
    // default, as the usage line "0 is 1024" says.
    c.connections = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    config_settle(c);
    // Filling in the default is no error and no news, so both streams must be empty.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(c.connections, CONFIG_DEFAULT_CONNECTIONS);
}

// The usage names every option with its default, one line each, in the table's columns.
TEST(ConfigOutput, UsageText)
{
    // The parentheses matter: with braces the compiler would take 79 and '-' as a list of two
    // characters instead of a count and a fill.
    const std::string rule(79, '-');
    // The whole text is one string, so a new option needs its row at the right place here.
    // Adjacent literals join without a break: "behind this " and "long\n" make one printed line.
    // The program name passed to print_usage() is expected three times, in the usage line and in
    // both examples.
    const std::string expected =
        ":: WebSocket relay utility\n" + rule + "\n" +
        ":: Relay data between WebSocket, TCP and TLS clients.\n" + rule +
        "\n"
        ":: usage ::\n"
        "\t./polyrelay [options]\n"
        "\n"
        ":: options ::\n"
        "\toption                      default    meaning\n"
        "\t-p, --port PORT             81         listening port, 1 to 65535\n"
        "\t-b, --bind ADDR             0.0.0.0    listening address, IPv4 or IPv6; :: is both\n"
        "\t-c, --connections N         1024       clients at once, 1 to 65536; 0 is 1024\n"
        "\t    --threads N             0 (cores)  event loops; 0 is one per processor\n"
        "\t-L, --packet-length BYTES   4096       bytes a client holds, 256 up; 0 is 64 KiB\n"
        "\t    --queue BYTES           4194304    room log; a receiver further behind is dropped\n"
        "\t    --send-timeout SEC      30         drop a receiver over half the log behind this "
        "long\n"
        "\t    --max-message BYTES     1048576    WebSocket messages relayed whole up to this\n"
        "\t    --handshake-timeout SEC 10         TLS, WebSocket and HTTP requests finish within\n"
        "\t    --socket-buffer BYTES   0 (kernel) pin SO_RCVBUF/SO_SNDBUF to this\n"
        "\t    --allow-origin ORIGIN   own page   web origin let in (repeatable); * any, null\n"
        "\t    --client-ca FILE        none       TLS clients need a certificate from this CA\n"
        "\t    --tls-only              off        refuse plain raw and plain WebSocket\n"
        "\t    --max-per-ip N          0 (none)   connections from one address at once\n"
        "\t    --cert-dir DIR          .          folder of localhost.pem and relay.localhost.pem\n"
        "\t    --timestamps            off        each console line starts with its UTC time\n"
        "\t    --nats URLS             none       join a NATS cluster: nats://host:port[,...]\n"
        "\t    --room NAME             lobby      the room shared with the other relays\n"
        "\t    --nats-creds FILE       none       NATS credentials file\n"
        "\t    --nats-ca FILE          none       CA file for tls:// NATS servers\n"
        "\t-h, --help                             this text\n"
        "\t    --version                          the version and the TLS library's\n"
        "\t-v, --verbose               off        print the configuration at start\n"
        "\t    --metrics-allow CIDR    127.0.0.1  who else may read /metrics (repeatable); any\n"
        "\t    --server-name NAME      none       host name HTTP requests may use (repeatable, "
        "a,b)\n"
        "\n"
        ":: example ::\n"
        "\t./polyrelay\n"
        "\t./polyrelay -p 8081 -b 127.0.0.1\n"
        "\n";
    testing::internal::CaptureStdout();
    print_usage("./polyrelay");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

} // namespace
