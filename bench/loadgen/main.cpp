// bench/loadgen/main.cpp - the load generator's command line.
//
//   loadgen -s fanout|latency|connect|limits|selftest [-k raw|tls|ws|wss] [-H host] [-p port]
//           [-n clients] [-S bytes] [-t secs] [-K trips] [-C cycles] [-P threads]
//           [-B batch bytes] [-w settle ms] [-j receiver threads] [-d drain ms] [-T stall secs]
//           [--sink] [-R bytes/s] [--server-pid PID] [--rss-every secs]
#include "bench/loadgen/scenario.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <signal.h>

namespace
{

// Goes to standard error, leaving standard output to the result line that a script reads.
void usage()
{
    std::fprintf(stderr,
                 "usage: loadgen -s fanout|latency|connect|limits|selftest [-k raw|tls|ws|wss]\n"
                 "  -H host (127.0.0.1)  -p port (8080)  -n clients (8)  -S message bytes "
                 "(4096)\n"
                 "  -t seconds (2)  -K round trips (2000)  -C cycles (1000)  -P threads (4)\n"
                 "  -B bytes per send (65536)  -w settle ms (per kind)  -j receiver threads "
                 "(1)\n"
                 "  -d drain ms (3000)  --sink (against bench/peers/sink: generator ceiling)\n"
                 "  -q port,port,... (clients spread over several relays of one room)\n"
                 "  -T secs (fanout: the last receiver stops reading then, for good)\n"
                 "  -R bytes/s (fanout: the sender's offered rate; 0, the default, is as fast\n"
                 "     as the server takes)\n"
                 "  --server-pid PID (fanout: sample the server's VmRSS before connecting,\n"
                 "     after, and every --rss-every secs (5) while sending)\n");
}

} // namespace

// Exit status is 0 for a scenario that succeeded, 1 for one that failed and 2 for a command line
// that was not accepted.
int main(int argc, char **argv)
{
    // Writing to a connection the peer has closed would otherwise kill the process; ignored, the
    // write fails with EPIPE and the scenario can report it.
    signal(SIGPIPE, SIG_IGN);
    // Must come before a scenario opens its connections, since each takes a descriptor.
    raise_fd_limit();
    // Starts from the defaults in the struct; the switch below overwrites just the fields whose
    // options are given, so a run without -s is a fanout.
    options o;
    // Each long name maps to a letter handled in the switch. The letters z, m and e are absent
    // from the short option string, so those settings can be reached by long name only. The zero
    // entry ends the table for getopt_long.
    static const option long_options[] = {{"sink", no_argument, nullptr, 'z'},
                                          {"help", no_argument, nullptr, 'h'},
                                          {"server-pid", required_argument, nullptr, 'm'},
                                          {"rss-every", required_argument, nullptr, 'e'},
                                          {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "s:k:H:p:n:S:t:K:C:P:B:w:j:d:q:T:R:h", long_options,
                            nullptr)) != -1) {
        switch (c) {
        case 's':
            // Keeps a pointer into argv rather than a copy, which is fine because argv lasts as
            // long as the process.
            o.scenario = optarg;
            break;
        case 'k':
            if (parse_kind(optarg, o.kind) != 0) {
                std::fprintf(stderr, "!! unknown kind: %s\n", optarg);
                return 2;
            }
            break;
        case 'H':
            o.host = optarg;
            break;
        case 'q':
            // strtol moves p past the digits it read; a comma is skipped and anything else ends
            // the list. "9001,9002" stores two ports and leaves port_count at 2. The bound of 16
            // matches the array size, and a second -q appends to the first.
            for (char *p = optarg; *p && o.port_count < 16;) {
                o.ports[o.port_count++] = uint16_t(std::strtol(p, &p, 10));
                if (*p == ',')
                    p++;
                else
                    break;
            }
            break;
        case 'p':
            o.port = uint16_t(std::atoi(optarg));
            break;
        case 'n':
            o.clients = std::atoi(optarg);
            break;
        case 'S':
            o.size = size_t(std::atol(optarg));
            break;
        case 't':
            o.secs = std::atof(optarg);
            break;
        case 'K':
            o.trips = std::atoi(optarg);
            break;
        case 'C':
            o.cycles = std::atoi(optarg);
            break;
        case 'P':
            o.parallel = std::atoi(optarg);
            break;
        case 'B':
            o.batch = size_t(std::atol(optarg));
            break;
        case 'w':
            o.settle_ms = std::atoi(optarg);
            break;
        case 'j':
            o.threads = std::atoi(optarg);
            break;
        case 'd':
            o.drain_ms = std::atoi(optarg);
            break;
        case 'T':
            o.stall_secs = std::atof(optarg);
            break;
        case 'z':
            o.sink = 1;
            break;
        case 'R':
            o.rate = std::atof(optarg);
            break;
        case 'm':
            o.server_pid = std::atoi(optarg);
            break;
        case 'e':
            o.rss_every = std::atof(optarg);
            break;
        // Help has no case of its own, so -h and --help land here together with unknown options
        // and missing arguments, and also exit with 2.
        default:
            usage();
            return 2;
        }
    }
    // These limits apply whichever scenario is chosen. atoi and atof yield 0 for text that is not
    // a number, so "-n abc" is stopped here as well. A rate of 0 passes because it means
    // unlimited, and one client passes because latency makes its own check for two. At least one
    // trip is needed for the percentiles to have a sample.
    if (o.size == 0 || o.clients < 1 || o.trips < 1 || o.cycles < 1 || o.secs <= 0 || o.rate < 0 ||
        o.rss_every <= 0) {
        usage();
        return 2;
    }
    // Scenarios report failure as -1 or 1; folding any nonzero result to 1 keeps it distinct from
    // the 2 used for command line errors.
    if (std::strcmp(o.scenario, "fanout") == 0)
        return run_fanout(o) == 0 ? 0 : 1;
    if (std::strcmp(o.scenario, "latency") == 0)
        return run_latency(o) == 0 ? 0 : 1;
    if (std::strcmp(o.scenario, "connect") == 0)
        return run_connect(o) == 0 ? 0 : 1;
    if (std::strcmp(o.scenario, "limits") == 0)
        return run_limits(o) == 0 ? 0 : 1;
    if (std::strcmp(o.scenario, "selftest") == 0)
        return run_selftest(o) == 0 ? 0 : 1;
    // An unknown scenario name is noticed only here, after all the options have been parsed and
    // checked.
    usage();
    return 2;
}
