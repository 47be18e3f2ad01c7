// The error report: the failed call's text on its own line, then "   ^ERROR: code, text"
// with the system's text and its line break, or "(null)" and no line break; always on
// standard error, beside the error line it explains.
#include "console/console.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "console/capture.h"

namespace
{

const uint32_t NO_TEXT_CODE = 100000; // no system message exists for it

struct report_case {
    const char *what;
    uint32_t code;
    const char *text;
    std::string expected;
};

std::string known(int code)
{
    return std::string(strerror(code)) + "\n";
}

TEST(ConsoleErrorReport, Format)
{
    const report_case cases[] = {
        {"known code", ECONNREFUSED, "connect(so, addr, len)",
         "connect(so, addr, len)\n   ^ERROR: 111, " + known(ECONNREFUSED)},
        {"no system text", NO_TEXT_CODE, "listen(fd, backlog)",
         "listen(fd, backlog)\n   ^ERROR: 100000, (null)"},
        {"no caller text", EINVAL, nullptr, "   ^ERROR: 22, " + known(EINVAL)},
        {"empty caller text", NO_TEXT_CODE, "", "\n   ^ERROR: 100000, (null)"},
        {"text with a percent sign", EINVAL, "printf(\"%s\")",
         "printf(\"%s\")\n   ^ERROR: 22, " + known(EINVAL)},
    };
    for (const report_case &c : cases) {
        SCOPED_TRACE(c.what);
        captured_fd err(2);
        captured_fd out(1);
        ASSERT_TRUE(err.ok() && out.ok());
        EXPECT_EQ(print_error(c.code, c.text), c.code);
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(err.text(), c.expected);
    }
}

// The advice comes only for a privileged port refused for lack of the right; any other
// failure is the error report's alone.
TEST(ConsoleBindHint, OnlyForAPrivilegedPortWithoutTheRight)
{
    struct hint_case {
        uint16_t port;
        int code;
        const char *expected;
    };
    const hint_case cases[] = {
        {81, EACCES,
         "!! port 81 needs privileges: run as root, give the binary CAP_NET_BIND_SERVICE (the "
         "service unit does), or use -p 8081\n"},
        {443, EPERM,
         "!! port 443 needs privileges: run as root, give the binary "
         "CAP_NET_BIND_SERVICE (the service unit does), or use -p 8443\n"},
        {81, EADDRINUSE, ""},
        {8081, EACCES, ""},
    };
    for (const hint_case &c : cases) {
        SCOPED_TRACE(c.port);
        captured_fd err(2);
        captured_fd out(1);
        ASSERT_TRUE(err.ok() && out.ok());
        EXPECT_EQ(print_bind_hint(c.port, c.code), c.expected[0] != '\0');
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(err.text(), c.expected);
    }
}

} // namespace
