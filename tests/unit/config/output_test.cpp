// What config() and the usage text print, byte for byte.
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

std::string captured_config(std::vector<std::string> words, G_CONFIG &c, config_result &result)
{
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    result = config(c, static_cast<int>(words.size()), argv.data(), false);
    return testing::internal::GetCapturedStdout();
}

const char DEFAULT_DUMP[] = ":: config ::\n"
                            "  print:1, print_once:0, listen:1, write:1, connections:32\n"
                            "  verbose:1, quiet:0, packet_length_r:4096\n"
                            "  so_type:1, so_protocol:6\n"
                            "  tls_only:0, max_per_ip:0, allow_origins:0, client_ca:none\n"
                            "  addr_local  :81\n"
                            "  addr_remote :0\n"
                            "\n"
                            ":: ------ ::\n";

TEST(ConfigOutput, DumpWithDefaults)
{
    G_CONFIG c;
    config_result result = CONFIG_BAD;
    std::string out = captured_config({"polyrelay"}, c, result);
    EXPECT_EQ(result, CONFIG_RUN);
    EXPECT_EQ(out, DEFAULT_DUMP);
}

TEST(ConfigOutput, DumpShowsSettledCountAndTheAccessSettings)
{
    G_CONFIG c;
    config_result result = CONFIG_BAD;
    std::string out = captured_config({"polyrelay", "-c", "40", "-L", "0", "-p", "8081", "-b",
                                       "::1", "--tls-only", "--max-per-ip", "3", "--allow-origin",
                                       "null", "--client-ca", "ca.pem"},
                                      c, result);
    EXPECT_EQ(result, CONFIG_RUN);
    EXPECT_EQ(out, "!! G_SOCKET::config()  number of connections reduced to: 32\n\n"
                   ":: config ::\n"
                   "  print:1, print_once:0, listen:1, write:1, connections:32\n"
                   "  verbose:1, quiet:0, packet_length_r:0\n"
                   "  so_type:1, so_protocol:6\n"
                   "  tls_only:1, max_per_ip:3, allow_origins:1, client_ca:ca.pem\n"
                   "  addr_local  [::1]:8081\n"
                   "  addr_remote :0\n"
                   "\n"
                   ":: ------ ::\n");
}

TEST(ConfigOutput, SettleDumpsARecordAsItIs)
{
    G_CONFIG c;
    c.quiet = true;
    c.listen = false;
    c.print = false;
    c.print_once = true;
    c.write = false;
    c.connections = 5;
    c.packet_length_r = 1472;
    snprintf(c.addr_local, sizeof c.addr_local, "%s", "127.0.0.1");
    snprintf(c.addr_remote, sizeof c.addr_remote, "%s", "127.0.0.2");
    c.port_remote = 8080;
    testing::internal::CaptureStdout();
    config_settle(c);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, ":: config ::\n"
                   "  print:1, print_once:1, listen:0, write:0, connections:5\n"
                   "  verbose:1, quiet:1, packet_length_r:1472\n"
                   "  so_type:1, so_protocol:6\n"
                   "  tls_only:0, max_per_ip:0, allow_origins:0, client_ca:none\n"
                   "  addr_local  127.0.0.1:81\n"
                   "  addr_remote 127.0.0.2:8080\n"
                   "\n"
                   ":: ------ ::\n");
}

TEST(ConfigOutput, NothingButTheClampMessageWithoutVerbose)
{
    G_CONFIG c;
    c.verbose = false;
    c.connections = 40;
    testing::internal::CaptureStdout();
    config_settle(c);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "!! G_SOCKET::config()  number of connections reduced to: 32\n\n");
    EXPECT_EQ(c.connections, 32);
}

// The usage names every option with its default, one line each, in the table's columns.
TEST(ConfigOutput, UsageText)
{
    const std::string rule(79, '-');
    const std::string expected =
        ":: WebSocket relay utility\n" + rule + "\n" +
        ":: Relay data between WebSocket, TCP and TLS clients.\n" + rule +
        "\n"
        ":: usage ::\n"
        "\t./polyrelay [options]\n"
        "\n"
        ":: options ::\n"
        "\toption                     default    meaning\n"
        "\t-p, --port PORT            81         listening port, 1 to 65535\n"
        "\t-b, --bind ADDR            0.0.0.0    listening address, IPv4 or IPv6; :: is both\n"
        "\t-c, --connections N        32         clients at once, 1 to 32; 0 is 32\n"
        "\t-L, --packet-length BYTES  4096       read/write buffer, 256 up; 0 is 2 MiB\n"
        "\t    --queue BYTES          131072     output queue per receiver, 2 packets at least\n"
        "\t    --send-timeout SEC     30         drop a receiver whose queue stays half full\n"
        "\t    --allow-origin ORIGIN  own page   web origin let in (repeatable); * any, null\n"
        "\t    --client-ca FILE       none       TLS clients need a certificate from this CA\n"
        "\t    --tls-only             off        refuse plain raw and plain WebSocket\n"
        "\t    --max-per-ip N         0 (none)   connections from one address at once\n"
        "\t    --cert-dir DIR         .          folder of localhost.pem and relay.localhost.pem\n"
        "\t    --timestamps           off        each console line starts with its UTC time\n"
        "\t    --nats URLS            none       join a NATS cluster: nats://host:port[,...]\n"
        "\t    --room NAME            lobby      the room shared with the other relays\n"
        "\t    --nats-creds FILE      none       NATS credentials file\n"
        "\t    --nats-ca FILE         none       CA file for tls:// NATS servers\n"
        "\t-h, --help                            this text\n"
        "\t    --version                         the version and the TLS library's\n"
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
