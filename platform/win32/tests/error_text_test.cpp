// System error texts: FormatMessageW's text as UTF-8, ending in "\n" like every other line.
#include "platform/process.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace
{

TEST(ErrorText, KnownCodeEndsInOneLineFeed)
{
    char *text = platform_error_text(5); // ERROR_ACCESS_DENIED
    ASSERT_NE(text, nullptr);
    std::string s(text);
    platform_free_error_text(text);
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s.back(), '\n');
    EXPECT_EQ(s.find('\r'), std::string::npos) << s;
}

TEST(ErrorText, UnknownCodeHasNoText)
{
    EXPECT_EQ(platform_error_text(0x3FFFFFFF), nullptr);
}

} // namespace
