// The error report: the failed call's text on its own line, then "   ^ERROR: code, text"
// with the system's text and its line break, or "(null)" and no line break.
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
        {
            captured_fd out(1);
            ASSERT_TRUE(out.ok());
            EXPECT_EQ(print_error(c.code, c.text), c.code);
            EXPECT_EQ(out.text(), c.expected);
        }
        {
            captured_fd err(2);
            captured_fd out(1);
            ASSERT_TRUE(err.ok());
            EXPECT_EQ(print_error_stderr(c.code, c.text), c.code);
            EXPECT_EQ(out.text(), "");
            EXPECT_EQ(err.text(), c.expected);
        }
    }
}

} // namespace
