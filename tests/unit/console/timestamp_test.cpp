// Timestamps: the ISO 8601 UTC form of known instants, and where the stamp goes in the
// lines the console writes.
#include "console/console.h"

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/capture.h"

namespace
{

struct instant_case {
    int64_t unix_ms;
    const char *stamp;
};

const instant_case instants[] = {
    {0, "1970-01-01T00:00:00.000Z"},
    {-1, "1969-12-31T23:59:59.999Z"}, // before the epoch rounds down, not toward zero
    {951782400000, "2000-02-29T00:00:00.000Z"},
    {951868799999, "2000-02-29T23:59:59.999Z"},
    {1234567890123, "2009-02-13T23:31:30.123Z"},
    {4107542399000, "2100-02-28T23:59:59.000Z"}, // 2100 is no leap year
    {253402300799999, "9999-12-31T23:59:59.999Z"},
};

TEST(ConsoleTimestamp, KnownInstants)
{
    for (const instant_case &c : instants) {
        SCOPED_TRACE(c.stamp);
        char buf[25];
        EXPECT_EQ(console_timestamp(buf, sizeof buf, c.unix_ms), 24);
        EXPECT_STREQ(buf, c.stamp);
    }
    char small[24];
    EXPECT_EQ(console_timestamp(small, sizeof small, 0), -1);
}

int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// What a series of writes looks like with stamps: T stands for a stamp and its space.
struct stamped_case {
    const char *what;
    std::vector<const char *> writes;
    const char *shape;
};

const stamped_case stamped_cases[] = {
    {"one line", {":: a\n"}, "T:: a\n"},
    {"lines in one write, the empty one left empty", {":: a\n\n:: b\n"}, "T:: a\n\nT:: b\n"},
    {"a line written in parts gets one stamp", {":: c", " d\n", ":: e\n"}, "T:: c d\nT:: e\n"},
    {"a carriage return stays first", {"\r:: f\n"}, "\rT:: f\n"},
    {"a line left open", {":: g"}, "T:: g"},
};

TEST(ConsoleTimestamp, EachLineWithTextStartsWithItsStamp)
{
    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
    for (const stamped_case &c : stamped_cases) {
        SCOPED_TRACE(c.what);
        captured_fd out(1);
        ASSERT_TRUE(out.ok());
        console_timestamps(true);
        char low[25];
        console_timestamp(low, sizeof low, now_ms());
        for (const char *w : c.writes)
            print_text("%s", w);
        char high[25];
        console_timestamp(high, sizeof high, now_ms());
        console_timestamps(false);
        std::string text = out.text();

        for (std::sregex_iterator m(text.begin(), text.end(), stamp), end; m != end; ++m) {
            const std::string t = m->str().substr(0, 24);
            EXPECT_LE(t, std::string(high)); // the same width: text order is time order
            EXPECT_GE(t, std::string(low));
        }
        const std::string shape = std::regex_replace(text, stamp, "T");
        EXPECT_EQ(shape, c.shape) << text;
    }
}

TEST(ConsoleTimestamp, OffWritesTheTextAsItIs)
{
    captured_fd out(1);
    captured_fd err(2);
    ASSERT_TRUE(out.ok() && err.ok());
    console_timestamps(true);
    console_timestamps(false);
    print_text(":: a\n:: b\n");
    print_text_to(console_stream::err, "!! c\n");
    EXPECT_EQ(out.text(), ":: a\n:: b\n");
    EXPECT_EQ(err.text(), "!! c\n");
}

TEST(ConsoleTimestamp, EachStreamKeepsItsOwnLine)
{
    captured_fd out(1);
    captured_fd err(2);
    ASSERT_TRUE(out.ok() && err.ok());
    console_timestamps(true);
    print_text(":: open");                            // out stays inside its line
    print_text_to(console_stream::err, "!! whole\n"); // err gets its own stamp
    print_text(" closed\n");                          // no second stamp inside out's line
    const int n = print_text(":: %s\n", "counted");   // the caller's count, without the stamp
    console_timestamps(false);
    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
    EXPECT_EQ(std::regex_replace(out.text(), stamp, "T"), "T:: open closed\nT:: counted\n");
    EXPECT_EQ(std::regex_replace(err.text(), stamp, "T"), "T!! whole\n");
    EXPECT_EQ(n, 11);
}

} // namespace
