// platform/win32/text.h - UTF-8 and UTF-16 conversions for the calls that take or give
// wide text.
#pragma once

#include <cstddef>

// The UTF-16 form of len bytes of UTF-8 (invalid bytes become U+FFFD).
class wide_text
{
  public:
    wide_text(const char *utf8, size_t len);
    ~wide_text();
    wide_text(const wide_text &) = delete;
    wide_text &operator=(const wide_text &) = delete;

    bool ok() const
    {
        return ok_;
    }
    const wchar_t *data() const
    {
        return data_ ? data_ : L"";
    }
    size_t size() const
    {
        return size_;
    }

  private:
    wchar_t *data_ = nullptr;
    size_t size_ = 0;
    bool ok_ = false;
};

// len UTF-16 units as a NUL-terminated UTF-8 text from malloc(); null on failure.
char *utf8_from_wide(const wchar_t *wide, size_t len);
