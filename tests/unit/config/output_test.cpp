// What config() and the usage text print, byte for byte.
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

std::string captured_config(std::vector<std::string> words, G_CONFIG &c, int &result)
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
                            "  addr_local  :81\n"
                            "  addr_remote :0\n"
                            "\n"
                            ":: ------ ::\n";

TEST(ConfigOutput, DumpWithDefaults)
{
    G_CONFIG c;
    int result = 0;
    std::string out = captured_config({"polyrelay"}, c, result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, DEFAULT_DUMP);
}

TEST(ConfigOutput, DumpShowsSettledCountAndRawPacketLength)
{
    G_CONFIG c;
    int result = 0;
    std::string out = captured_config({"polyrelay", "-c", "-1", "-L", "-1", "-p", "0"}, c, result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, "!! G_SOCKET::config()  number of connections reduced to: 32\n\n"
                   ":: config ::\n"
                   "  print:1, print_once:0, listen:1, write:1, connections:32\n"
                   "  verbose:1, quiet:0, packet_length_r:18446744073709551615\n"
                   "  so_type:1, so_protocol:6\n"
                   "  addr_local  :0\n"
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

TEST(ConfigOutput, UsageText)
{
    const std::string rule(79, '-');
    const std::string expected = ":: WebSocket relay utility\n" + rule + "\n" +
                                 ":: Relay data between WebSocket, TCP and TLS clients.\n" + rule +
                                 "\n"
                                 ":: usage ::\n"
                                 "\t./polyrelay <-p listen port>\n"
                                 "\t[-p listen port]\n"
                                 "\t[-c 1 to 32 connections]\n"
                                 "\t[-L 1472|1405|1422|65112|65507       packet length]\n"
                                 "\n"
                                 ":: example ::\n"
                                 "\t./polyrelay\n"
                                 "\t./polyrelay -p 81\n"
                                 "\n"
                                 "\n";
    testing::internal::CaptureStdout();
    print_usage("./polyrelay");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

} // namespace
