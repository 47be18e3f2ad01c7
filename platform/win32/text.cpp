// platform/win32/text.cpp - UTF-8 and UTF-16 conversions.
#include "platform/win32/text.h"

#include <climits>
#include <cstdlib>

#include <windows.h>

// Both conversions call the Windows API twice: once without a buffer to learn the size, then again
// to fill a malloc() buffer of that size. A failed constructor leaves ok_ false.
wide_text::wide_text(const char *utf8, size_t len)
{
    // MultiByteToWideChar fails on a length of 0, so empty input succeeds here without a buffer.
    if (len == 0) {
        ok_ = true;
        return;
    }
    if (len > INT_MAX)
        return;
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8, static_cast<int>(len), nullptr, 0);
    if (n <= 0)
        return;
    data_ = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * static_cast<size_t>(n)));
    if (!data_)
        return;
    size_ =
        static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8, static_cast<int>(len), data_, n));
    ok_ = size_ > 0;
}

wide_text::~wide_text()
{
    free(data_);
}

char *utf8_from_wide(const wchar_t *wide, size_t len)
{
    // A UTF-16 unit becomes at most three UTF-8 bytes, so this bound keeps the result's size
    // within int.
    if (len > INT_MAX / 4)
        return nullptr;
    int n = len == 0 ? 0
                     : WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(len), nullptr, 0,
                                           nullptr, nullptr);
    if (len != 0 && n <= 0)
        return nullptr;
    // The count excludes a terminator because len is passed explicitly; empty input still gets one
    // byte, for the NUL.
    char *text = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (!text)
        return nullptr;
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(len), text, n, nullptr, nullptr);
    text[n] = '\0';
    return text;
}
