// The command line: which options are read, how values are taken and converted, and when
// the command line is accepted.
#include "config/config.h"
#include "console/console.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

// Result of one config() run. Only values held in the record itself may be read from c afterwards,
// because the argument strings it was parsed from are gone by then.
struct parsed {
    config_result result = CONFIG_RUN;
    relay_config c;
    std::string out; // what config() printed on standard output
    std::string err; // and on standard error
};

// Runs config() in full, as main would, with both output streams captured. The strings behind argv
// are locals, so a field that points into its argument dangles once this returns. Tests of such
// fields, like BridgeOptionsKeepTheirTexts, keep their own words and call config_parse() instead.
parsed run_config(const std::vector<std::string> &args)
{
    // Slot 0 is the program name, as in a real argv, so args holds just what a user would type
    // after it.
    std::vector<std::string> words{"polyrelay"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // Pointers are taken only after words is complete. Growing the vector later could move the
    // strings, and a short string keeps its characters inside the object, so its data() pointer
    // would go stale.
    for (std::string &w : words)
        argv.push_back(w.data());
    // A C argv ends with a null that argc does not count. That is why config() is given
    // words.size() and not argv.size(), which is one larger from here on.
    argv.push_back(nullptr);

    // Both captures start before config() and are collected right after it. GoogleTest allows one
    // capture per stream at a time, so leaving one open would break the next run_config() call.
    parsed p;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    p.result = config(p.c, static_cast<int>(words.size()), argv.data(), false);
    p.err = testing::internal::GetCapturedStderr();
    p.out = testing::internal::GetCapturedStdout();
    return p;
}

// A command line that is accepted, and what it sets.
struct accepted_case {
    const char *what;
    std::vector<std::string> args;
    // Expected values of the four fields this table covers. A row gives all four even when it sets
    // one, so an option that disturbs another option's field fails as well.
    uint16_t port;
    uint32_t connections;
    uint64_t read_size;
    const char *bind_address;
};

// The untouched values are port 81, 1024 connections, 4096 bytes and an empty address. Zero
// differs by option: -c 0 comes back as 1024, while -L0 stays 0 and is not raised to the minimum
// of 256. Numbers are decimal whatever zeros lead them, so 00085 is 85.
const accepted_case accepted_cases[] = {
    {"no arguments", {}, 81, 1024, 4096, ""},
    {"value glued", {"-p81"}, 81, 1024, 4096, ""},
    {"value in next argument", {"-p", "82"}, 82, 1024, 4096, ""},
    {"long name and value", {"--port", "83"}, 83, 1024, 4096, ""},
    {"long name=value", {"--port=84"}, 84, 1024, 4096, ""},
    {"highest port", {"-p", "65535"}, 65535, 1024, 4096, ""},
    {"leading zeros", {"-p", "00085"}, 85, 1024, 4096, ""},
    {"later option wins", {"-p81", "-p", "87"}, 87, 1024, 4096, ""},
    {"c 0 means the default", {"-c", "0"}, 81, 1024, 4096, ""},
    {"c 1 glued", {"-c1"}, 81, 1, 4096, ""},
    {"c 33", {"--connections", "33"}, 81, 33, 4096, ""},
    {"c at the most", {"-c", "65536"}, 81, 65536, 4096, ""},
    {"L at the minimum", {"-L", "256"}, 81, 1024, 256, ""},
    {"L 0 asks for a large page", {"-L0"}, 81, 1024, 0, ""},
    {"L long", {"--packet-length=65536"}, 81, 1024, 65536, ""},
    {"bind IPv4", {"-b", "127.0.0.1"}, 81, 1024, 4096, "127.0.0.1"},
    {"bind IPv6 loopback", {"--bind", "::1"}, 81, 1024, 4096, "::1"},
    {"bind dual stack", {"--bind=::"}, 81, 1024, 4096, "::"},
    {"all in one run", {"-c", "4", "-L1472", "-p", "90", "-b", "0.0.0.0"}, 90, 4, 1472, "0.0.0.0"},
};

// Goes through config() and not just the parser, so the values compared are the ones the relay
// would run with, including the default that replaces a connection count of 0.
TEST(ConfigCommandLine, AcceptedForms)
{
    for (const accepted_case &ac : accepted_cases) {
        SCOPED_TRACE(ac.what);
        parsed p = run_config(ac.args);
        EXPECT_EQ(p.result, CONFIG_RUN);
        EXPECT_EQ(p.c.port, ac.port);
        EXPECT_EQ(p.c.connections, ac.connections);
        EXPECT_EQ(p.c.read_size, ac.read_size);
        EXPECT_STREQ(p.c.bind_address, ac.bind_address);
        // An accepted line must leave standard error empty, so even a warning printed beside a
        // correct result fails the row.
        EXPECT_EQ(p.err, "");
    }
}

// A command line that is refused: the first problem, named on one line.
struct refused_case {
    const char *what;
    std::vector<std::string> args;
    const char *error; // the whole error line without its "!! " and line break
};

// The messages quote option and value with one space between, however they were typed: -L255 is
// reported as "-L 255", and "--port=" as "--port " with nothing after it. Port 83640 is chosen
// because 83640 - 65536 = 18104, a valid port if the number were cut to 16 bits before its range
// check. An option that needs a value takes the next argument even if it looks like an option,
// hence "-p -c".
const refused_case refused_cases[] = {
    {"room without a bridge",
     {"--room", "kitchen"},
     "--room is an option of the NATS bridge: give --nats too"},
    {"credentials without a bridge",
     {"--nats-creds=a.creds", "-p", "8081"},
     "--nats-creds is an option of the NATS bridge: give --nats too"},
    {"metrics network not an address",
     {"--metrics-allow", "10.0.0/8"},
     "--metrics-allow 10.0.0/8: expected an address with an optional /bits (127.0.0.0/8, ::1, "
     "10.0.0.0/8) or any"},
    {"metrics prefix too long",
     {"--metrics-allow", "10.0.0.0/33"},
     "--metrics-allow 10.0.0.0/33: expected an address with an optional /bits (127.0.0.0/8, "
     "::1, 10.0.0.0/8) or any"},
    {"metrics prefix empty",
     {"--metrics-allow=::1/"},
     "--metrics-allow ::1/: expected an address with an optional /bits (127.0.0.0/8, ::1, "
     "10.0.0.0/8) or any"},
    {"server name with a slash",
     {"--server-name", "a/b"},
     "--server-name a/b: a server name is letters, digits, - and . (relay.example)"},
    {"server name list with a hole",
     {"--server-name", "a,,b"},
     "--server-name a,,b: a server name is letters, digits, - and . (relay.example)"},
    {"port wraps no more", {"-p", "83640"}, "-p 83640: the port must be a number from 1 to 65535"},
    {"trailing garbage",
     {"-p", "18104abc"},
     "-p 18104abc: the port must be a number from 1 to 65535"},
    {"port 0", {"-p", "0"}, "-p 0: the port must be a number from 1 to 65535"},
    {"port not a number", {"-p", "abc"}, "-p abc: the port must be a number from 1 to 65535"},
    {"negative port", {"-p", "-1"}, "-p -1: the port must be a number from 1 to 65535"},
    {"sign", {"-p", "+81"}, "-p +81: the port must be a number from 1 to 65535"},
    {"white space", {"-p", " 81"}, "-p  81: the port must be a number from 1 to 65535"},
    {"empty value", {"--port="}, "--port : the port must be a number from 1 to 65535"},
    {"huge number",
     {"-p", "99999999999999999999999"},
     "-p 99999999999999999999999: the port must be a number from 1 to 65535"},
    {"p takes -c as its value",
     {"-p", "-c", "5"},
     "-p -c: the port must be a number from 1 to 65535"},
    {"missing value", {"-p"}, "-p needs a value (PORT)"},
    {"missing long value", {"--bind"}, "--bind needs a value (ADDR)"},
    {"unknown short", {"-x"}, "unknown option -x"},
    {"unknown long", {"--loud"}, "unknown option --loud"},
    {"options are case-sensitive", {"-P", "88"}, "unknown option -P"},
    {"bare word", {"18104"}, "unexpected argument '18104'"},
    {"lone dash", {"-"}, "unexpected argument '-'"},
    {"empty argument", {""}, "unexpected argument ''"},
    {"c not a number",
     {"-c", "abc"},
     "-c abc: the connection count must be a number from 1 to 65536"},
    {"c above the most",
     {"-c", "65537"},
     "-c 65537: the connection count must be a number from 1 to 65536"},
    {"L not a number", {"-L", "abc"}, "-L abc: the packet length must be a number of bytes"},
    {"L too small for WebSocket",
     {"-L", "10"},
     "-L 10: too small for a WebSocket request: the minimum is 256 bytes"},
    {"L one below the minimum",
     {"-L255"},
     "-L 255: too small for a WebSocket request: the minimum is 256 bytes"},
    {"L negative", {"-L", "-1"}, "-L -1: the packet length must be a number of bytes"},
    {"bind a name",
     {"-b", "localhost"},
     "-b localhost: not an IPv4 or IPv6 address (for example 127.0.0.1, ::1 or ::)"},
    {"bind with a port",
     {"-b", "127.0.0.1:81"},
     "-b 127.0.0.1:81: not an IPv4 or IPv6 address (for example 127.0.0.1, ::1 or ::)"},
    {"bind bracketed",
     {"-b", "[::1]"},
     "-b [::1]: not an IPv4 or IPv6 address (for example 127.0.0.1, ::1 or ::)"},
    {"origin with a path",
     {"--allow-origin", "https://a.example/"},
     "--allow-origin https://a.example/: an origin is scheme://host[:port] (no path), null, or *"},
    {"origin without scheme",
     {"--allow-origin", "a.example"},
     "--allow-origin a.example: an origin is scheme://host[:port] (no path), null, or *"},
    {"max-per-ip not a number",
     {"--max-per-ip", "two"},
     "--max-per-ip two: must be a number (0: no limit)"},
    {"flag given a value", {"--tls-only=yes"}, "--tls-only takes no value (--tls-only=yes)"},
    {"cert-dir empty", {"--cert-dir="}, "--cert-dir : a directory name is needed"},
    {"cert-dir without value", {"--cert-dir"}, "--cert-dir needs a value (DIR)"},
    {"timestamps given a value",
     {"--timestamps=on"},
     "--timestamps takes no value (--timestamps=on)"},
    {"first problem is named", {"-x", "-p", "0"}, "unknown option -x"},
};

// Calls config_parse() directly, since r.error carries the bare message. The "!! " in front and
// the hint line after it are printed by config() and are tested separately below.
TEST(ConfigCommandLine, RefusedFormsNameTheirProblem)
{
    for (const refused_case &rc : refused_cases) {
        SCOPED_TRACE(rc.what);
        std::vector<std::string> words{"polyrelay"};
        words.insert(words.end(), rc.args.begin(), rc.args.end());
        // No null is appended here, so argv.size() is the argument count itself, and the parser
        // has to stop by that count. In the "missing value" row the option is the last element,
        // with nothing readable behind it.
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        // A new record and request for each row keep one row's error text or settings from
        // satisfying the next.
        relay_config c;
        config_request r;
        EXPECT_EQ(config_parse(c, static_cast<int>(argv.size()), argv.data(), r), CONFIG_BAD);
        EXPECT_STREQ(r.error, rc.error);
        // A mistake alone must not turn into a request for help; the caller would then take the
        // help path instead of refusing.
        EXPECT_FALSE(r.help);
    }
}

// config() itself: the error line, then the usage, on standard error; nothing on standard
// output, so nothing of the start-up comes before a refusal.
TEST(ConfigCommandLine, RefusalGoesToStandardErrorWithTheHint)
{
    // argv needs writable char pointers, which string literals do not give, so the two words live
    // in named strings that outlast the call.
    std::string name = "polyrelay";
    std::string bad = "-p83640";
    char *argv[] = {name.data(), bad.data(), nullptr};
    relay_config c;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    config_result result = config(c, 2, argv, false);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, CONFIG_BAD);
    EXPECT_EQ(out, "");
    // The glued -p83640 comes back split into option and value. The comparison is exact, so any
    // further line on standard error fails the test.
    EXPECT_EQ(err, "!! -p 83640: the port must be a number from 1 to 65535\n"
                   "try 'polyrelay --help'\n");
}

// What a run that ends without starting the relay should print. Each row sets exactly one of the
// two flags, and the flag selects which output is checked.
struct done_case {
    const char *what;
    std::vector<std::string> args;
    bool help;
    bool version;
};

// Help and version win over everything else on the line, also over a mistake.
const done_case done_cases[] = {
    {"-h", {"-h"}, true, false},
    {"--help", {"--help"}, true, false},
    {"--HELP", {"--HELP"}, true, false},
    {"help after a mistake", {"-x", "-h"}, true, false},
    {"help grouped before an unknown letter", {"-hx"}, true, false},
    {"help grouped before p", {"-hp", "8080"}, true, false},
    {"version", {"--version"}, false, true},
    {"version with a bad port", {"-p", "0", "--version"}, false, true},
};

// The -x that gives CONFIG_BAD on its own gives CONFIG_DONE when -h follows, so parsing cannot
// simply return at the first mistake: later arguments still have to be seen. Within a group, h
// counts before the letters after it, so -hx is help and -hp does not go on to need a port.
TEST(ConfigCommandLine, HelpAndVersionComeFirst)
{
    for (const done_case &dc : done_cases) {
        SCOPED_TRACE(dc.what);
        parsed p = run_config(dc.args);
        EXPECT_EQ(p.result, CONFIG_DONE);
        if (dc.help) {
            // rfind with position 0 can match only at the very start, so this is a prefix test
            // that does not search the rest of the text.
            EXPECT_EQ(p.out.rfind(":: WebSocket relay utility\n", 0), 0u) << p.out;
            // Help must end the run before the configuration is printed.
            EXPECT_EQ(p.out.find(":: config ::"), std::string::npos);
        }
        // POLYRELAY_VERSION is joined to its neighbours as adjacent string literals, so it has to
        // remain a literal macro and not become a variable.
        if (dc.version) {
            EXPECT_EQ(p.out.rfind("polyrelay " POLYRELAY_VERSION "\n", 0), 0u) << p.out;
        }
    }
}

// Fills the list exactly, then adds one more. The texts "site15" and "at most 16" below are
// written out, so a change of CONFIG_MAX_ORIGINS from 16 needs both changed too.
TEST(ConfigCommandLine, OriginsAccumulateUpToTheLimit)
{
    std::vector<std::string> args;
    // Each origin is different, so the first and last slots show that the order given is kept and
    // that no entry overwrites another.
    for (uint32_t i = 0; i < CONFIG_MAX_ORIGINS; ++i) {
        args.push_back("--allow-origin");
        args.push_back("https://site" + std::to_string(i) + ".example:8443");
    }
    parsed p = run_config(args);
    ASSERT_EQ(p.result, CONFIG_RUN);
    EXPECT_EQ(p.c.allow_origins, CONFIG_MAX_ORIGINS);
    EXPECT_STREQ(p.c.allow_origin[0], "https://site0.example:8443");
    EXPECT_STREQ(p.c.allow_origin[CONFIG_MAX_ORIGINS - 1], "https://site15.example:8443");

    // The 17th entry is the wildcard, which shows that * takes a slot like any other origin and is
    // refused when none is left.
    args.push_back("--allow-origin=*");
    std::vector<std::string> words{"polyrelay"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    relay_config c;
    config_request r;
    EXPECT_EQ(config_parse(c, static_cast<int>(argv.size()), argv.data(), r), CONFIG_BAD);
    EXPECT_STREQ(r.error, "--allow-origin *: at most 16 origins may be listed");
}

TEST(ConfigCommandLine, AccessOptions)
{
    parsed p = run_config({"--tls-only", "--max-per-ip", "2", "--client-ca", "ca.pem",
                           "--allow-origin", "null", "--allow-origin", "*"});
    // ASSERT rather than EXPECT: after a refusal the fields below would say nothing about the
    // options, so the test stops here.
    ASSERT_EQ(p.result, CONFIG_RUN);
    EXPECT_TRUE(p.c.tls_only);
    EXPECT_EQ(p.c.max_per_ip, 2u);
    EXPECT_STREQ(p.c.client_ca, "ca.pem");
    EXPECT_EQ(p.c.allow_origins, 2u);
    EXPECT_STREQ(p.c.allow_origin[0], "null");
    EXPECT_STREQ(p.c.allow_origin[1], "*");
}

TEST(ConfigCommandLine, ServiceOptions)
{
    parsed p = run_config({"--cert-dir", "/etc/polyrelay", "--timestamps"});
    ASSERT_EQ(p.result, CONFIG_RUN);
    EXPECT_STREQ(p.c.cert_dir, "/etc/polyrelay");
    EXPECT_TRUE(p.c.timestamps);
    console_timestamps(false); // config() switched them on for everything printed after it
    // A second run without --timestamps must report false, which shows the flag belongs to the
    // record of one run and is not carried over from p.
    parsed q = run_config({"--cert-dir=certs"});
    EXPECT_STREQ(q.c.cert_dir, "certs");
    EXPECT_FALSE(q.c.timestamps);
    parsed d = run_config({});
    EXPECT_STREQ(d.c.cert_dir, "");
}

// The bridge's texts point into the arguments, which live as long as the process.
TEST(ConfigCommandLine, BridgeOptionsKeepTheirTexts)
{
    // words has to stay alive and unchanged until the last check on c, because c's texts are read
    // through pointers into these strings. Both ways of giving a value are covered: --room=kitchen
    // has its text in the middle of a word, --nats in a word of its own.
    std::vector<std::string> words{"polyrelay",      "--nats",       "nats://127.0.0.1:4222",
                                   "--room=kitchen", "--nats-creds", "a.creds",
                                   "--nats-ca",      "ca.pem"};
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    relay_config c;
    config_request r;
    ASSERT_EQ(config_parse(c, static_cast<int>(argv.size()), argv.data(), r), CONFIG_RUN);
    EXPECT_STREQ(c.nats, "nats://127.0.0.1:4222");
    EXPECT_STREQ(c.room, "kitchen");
    EXPECT_STREQ(c.nats_creds, "a.creds");
    EXPECT_STREQ(c.nats_ca, "ca.pem");
    // A record that was never parsed: without --nats the pointer stays null, while room already
    // has a usable name.
    relay_config d;
    EXPECT_EQ(d.nats, nullptr);
    EXPECT_STREQ(d.room, "lobby");
}

// Both options add to a list when repeated. One --server-name may also hold several names, so
// "Relay.Example,b.example" fills slots 0 and 1 and the next option fills slot 2. Names are stored
// in lower case, whatever case was typed.
TEST(ConfigCommandLine, MetricsReadersAndServerNames)
{
    parsed p = run_config({"--metrics-allow", "10.0.0.0/8", "--metrics-allow=fd00::/8",
                           "--metrics-allow", "192.0.2.7", "--server-name",
                           "Relay.Example,b.example", "--server-name", "c.example"});
    ASSERT_EQ(p.result, CONFIG_RUN) << p.err;
    // The counts are asserted before the entries are read, so a shorter list ends the test instead
    // of comparing unset slots.
    ASSERT_EQ(p.c.metrics_allow_count, 3u);
    EXPECT_EQ(p.c.metrics_allow[0].base.family, 4);
    EXPECT_EQ(p.c.metrics_allow[0].base.bytes[0], 10);
    EXPECT_EQ(p.c.metrics_allow[0].prefix_bits, 8);
    EXPECT_EQ(p.c.metrics_allow[1].base.family, 6);
    EXPECT_EQ(p.c.metrics_allow[1].prefix_bits, 8);
    EXPECT_EQ(p.c.metrics_allow[2].prefix_bits, 32); // a bare address is that address
    // Listing networks, however many, does not open metrics to everyone; the word any does, as the
    // last line of this test checks.
    EXPECT_FALSE(p.c.metrics_allow_any);
    ASSERT_EQ(p.c.server_names, 3u);
    EXPECT_STREQ(p.c.server_name[0], "relay.example");
    EXPECT_STREQ(p.c.server_name[1], "b.example");
    EXPECT_STREQ(p.c.server_name[2], "c.example");
    EXPECT_TRUE(run_config({"--metrics-allow", "any"}).c.metrics_allow_any);
}

TEST(ConfigCommandLine, OtherFieldsKeepTheirDefaults)
{
    parsed p = run_config({"-p", "91", "-c", "2", "-L", "300"});
    EXPECT_FALSE(p.c.verbose);
    EXPECT_STREQ(p.c.bind_address, "");
    EXPECT_FALSE(p.c.tls_only);
    EXPECT_EQ(p.c.max_per_ip, 0u);
    EXPECT_EQ(p.c.allow_origins, 0u);
}

// Spoils the record first, so the test passes only if config() resets these fields itself and does
// not rely on the caller handing it a fresh one.
TEST(ConfigCommandLine, StartsFromDefaultsWhateverTheRecordHeld)
{
    relay_config c;
    c.port = 7;
    c.connections = 3;
    c.verbose = true;
    c.tls_only = true;
    std::string name = "polyrelay";
    char *argv[] = {name.data(), nullptr};
    // Captured only to keep the start-up text out of the test log; the text itself is dropped.
    testing::internal::CaptureStdout();
    config_result result = config(c, 1, argv, false);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, CONFIG_RUN);
    EXPECT_EQ(c.port, 81);
    EXPECT_EQ(c.connections, CONFIG_DEFAULT_CONNECTIONS);
    EXPECT_FALSE(c.verbose);
    EXPECT_FALSE(c.tls_only);
}

// Calls the settling step alone, for a record filled without a command line: a count of 0 must not
// survive it.
TEST(ConfigCommandLine, SettleGivesNoConnectionCountTheDefault)
{
    relay_config c;
    c.connections = 0;
    c.verbose = false;
    config_settle(c);
    EXPECT_EQ(c.connections, CONFIG_DEFAULT_CONNECTIONS);
}

} // namespace

namespace
{

// One row for both accepted and refused lines; error decides which result is expected.
struct queue_option_case {
    const char *what;
    std::vector<std::string> args;
    const char *error;    // null: accepted
    uint64_t queue_bytes; // 0: the default
    // Milliseconds, although the option is given in seconds: --send-timeout 2 is stored as 2000.
    uint32_t send_timeout_ms;
};

// Refused rows list the defaults, 0 and 30000, because a rejected value must not reach the record.
// The queue limit is 1073741824 bytes, and the row above it is one byte more. Units are not
// understood, so 64k is refused and not read as 64.
const queue_option_case queue_option_cases[] = {
    {"defaults", {}, nullptr, 0, 30000},
    {"queue in the next argument", {"--queue", "65536"}, nullptr, 65536, 30000},
    {"queue after =", {"--queue=1048576"}, nullptr, 1048576, 30000},
    {"send time-out", {"--send-timeout", "2"}, nullptr, 0, 2000},
    {"both, after -p", {"-p", "90", "--send-timeout=5", "--queue", "4096"}, nullptr, 4096, 5000},
    {"send time-out 0",
     {"--send-timeout", "0"},
     "--send-timeout 0: must be 1 to 86400 seconds",
     0,
     30000},
    {"queue 0", {"--queue", "0"}, "--queue 0: must be 1 to 1073741824 bytes", 0, 30000},
    {"negative queue", {"--queue", "-1"}, "--queue -1: must be 1 to 1073741824 bytes", 0, 30000},
    {"queue with a unit",
     {"--queue", "64k"},
     "--queue 64k: must be 1 to 1073741824 bytes",
     0,
     30000},
    {"queue above 1 GiB",
     {"--queue", "1073741825"},
     "--queue 1073741825: must be 1 to 1073741824 bytes",
     0,
     30000},
    {"queue without a value", {"--queue"}, "--queue needs a value (BYTES)", 0, 30000},
};

TEST(ConfigCommandLine, QueueAndSendTimeoutOptions)
{
    for (const queue_option_case &qc : queue_option_cases) {
        SCOPED_TRACE(qc.what);
        std::vector<std::string> words{"polyrelay"};
        words.insert(words.end(), qc.args.begin(), qc.args.end());
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        relay_config c;
        config_request r;
        config_result result = config_parse(c, static_cast<int>(argv.size()), argv.data(), r);
        EXPECT_EQ(result, qc.error ? CONFIG_BAD : CONFIG_RUN);
        // An accepted line must leave the error an empty string, not a null pointer, which
        // EXPECT_STREQ would treat as different.
        EXPECT_STREQ(r.error, qc.error ? qc.error : "");
        // Checked after refusals too: --send-timeout 0 has to leave 30000 in place, not 0.
        EXPECT_EQ(c.queue_bytes, qc.queue_bytes);
        EXPECT_EQ(c.send_timeout_ms, qc.send_timeout_ms);
    }
}

} // namespace
