// Formatted output: the right stream, long texts whole, threads' lines never mixed, and
// bounded formatting that fails cleanly.
#include "console/console.h"

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console/capture.h"
#include <unistd.h>

namespace
{

// A line's prefix decides its stream, whichever function printed it: errors to stderr and
// information to stdout, as tools that are piped expect; text without a prefix goes where
// the call sends it.
TEST(ConsolePrint, PrefixDecidesTheStream)
{
    struct stream_case {
        const char *what;
        int (*print)(const char *text);
        const char *text;
        bool to_err;
    };
    const stream_case cases[] = {
        {"information by print_text", [](const char *t) { return print_text("%s", t); },
         ":: server 03  so 7\n", false},
        {"error by print_text", [](const char *t) { return print_text("%s", t); },
         "!! cannot listen\n", true},
        {"error after a blank line", [](const char *t) { return print_text("%s", t); },
         "\n!! recv(3)\n", true},
        {"information asked for stderr",
         [](const char *t) { return print_text_to(console_stream::err, "%s", t); },
         ":: page size 2 MB\n", false},
        {"error asked for stdout",
         [](const char *t) { return print_text_to(console_stream::out, "%s", t); }, "!! refused\n",
         true},
        {"no prefix, stdout", [](const char *t) { return print_text("%s", t); }, "OpenSSL 3\n",
         false},
        {"no prefix, stderr",
         [](const char *t) { return print_text_to(console_stream::err, "%s", t); },
         "try 'polyrelay --help'\n", true},
        {"a prefix needs its blank", [](const char *t) { return print_text("%s", t); }, "!!x\n",
         false},
    };
    for (const stream_case &c : cases) {
        SCOPED_TRACE(c.what);
        captured_fd err(2);
        captured_fd out(1);
        ASSERT_TRUE(out.ok() && err.ok());
        EXPECT_EQ(c.print(c.text), static_cast<int>(strlen(c.text)));
        EXPECT_EQ(out.text(), c.to_err ? "" : c.text);
        EXPECT_EQ(err.text(), c.to_err ? c.text : "");
    }
}

// The rest of a line follows its beginning, wherever the call would send it.
TEST(ConsolePrint, RestOfALineFollowsItsBeginning)
{
    captured_fd err(2);
    captured_fd out(1);
    ASSERT_TRUE(out.ok() && err.ok());
    print_text("!! connect(3) ");
    print_text("refused\n");
    print_text_to(console_stream::err, ":: page size 2 MB  ");
    print_text_to(console_stream::err, "locked\n");
    print_text("plain\n");
    EXPECT_EQ(err.text(), "!! connect(3) refused\n");
    EXPECT_EQ(out.text(), ":: page size 2 MB  locked\nplain\n");
}

TEST(ConsolePrint, FormatsItsArguments)
{
    captured_fd out(1);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(print_text(":: server %02u  so %i\n", 3u, 7), 19);
    const char *volatile missing = nullptr; // a null string prints as "(null)"
    EXPECT_EQ(print_text(":: %s %s\n", "TLS", missing), 14);
    EXPECT_EQ(out.text(), ":: server 03  so 7\n:: TLS (null)\n");
}

TEST(ConsolePrint, LongTextIsWrittenWhole)
{
    std::string big(100000, 'x');
    captured_fd out(1);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(print_text("<%s>", big.c_str()), 100002);
    EXPECT_EQ(out.text(), "<" + big + ">");
}

// Several threads print lines longer than a pipe holds, so each write(2) returns short and
// the rest follows in further calls; every line must still arrive in one piece.
TEST(ConsolePrint, LinesOfThreadsDoNotMixOnAPipe)
{
    constexpr int THREADS = 4;
    constexpr int LINES = 20;
    constexpr size_t BODY = 100000; // more than the 64 KiB a pipe buffers
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int saved = dup(1);
    ASSERT_GE(saved, 0);
    dup2(fds[1], 1);
    close(fds[1]);

    std::string text;
    std::thread drain([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([t] {
            std::string body(BODY, static_cast<char>('a' + t));
            for (int i = 0; i < LINES; ++i)
                print_text(":: %d %s\n", t, body.c_str());
        });
    for (auto &th : threads)
        th.join();
    dup2(saved, 1); // closes the last write end: the drain sees the end
    close(saved);
    drain.join();
    close(fds[0]);

    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_EQ(line.size(), BODY + 5);
        int t = line[3] - '0';
        ASSERT_TRUE(t >= 0 && t < THREADS);
        ASSERT_EQ(line.find_first_not_of(static_cast<char>('a' + t), 5), std::string::npos);
    }
    EXPECT_EQ(count, THREADS * LINES);
}

struct bounded_case {
    const char *what;
    size_t size;
    const char *arg;
    int result;
    const char *content;
};

const bounded_case bounded[] = {
    {"fits with room", 16, "abc", 5, "[abc]"},
    {"fits exactly with the NUL", 6, "abc", 5, "[abc]"},
    {"one byte short", 5, "abc", -1, ""},
    {"far too small", 1, "abc", -1, ""},
};

TEST(ConsoleSprint, BoundedFormatting)
{
    for (const bounded_case &c : bounded) {
        SCOPED_TRACE(c.what);
        char buf[16];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(format_text(buf, c.size, "[%s]", c.arg), c.result);
        EXPECT_STREQ(buf, c.content);
    }
}

TEST(ConsoleSprint, ZeroSizeFailsWithoutWriting)
{
    char buf[2] = {'#', '#'};
    EXPECT_EQ(format_text(buf, 0, "%s", "a"), -1);
    EXPECT_EQ(buf[0], '#');
}

} // namespace
