// console/console.cpp - formatted output and error reports. Each call formats its whole
// text first and hands it to the platform in one write, so a line is never split by
// another thread's output.
#include "console/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace
{

constexpr size_t STACK_TEXT = 1024; // bytes formatted on the stack; longer texts use the heap

// Formats into a stack buffer, or a heap one when the text is longer, and writes it.
// Characters written, or -1 when the format fails or no memory is left for a long text.
int write_formatted(console_stream stream, const char *format, va_list args)
{
    char local[STACK_TEXT];
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(local, sizeof local, format, args);
    if (n < 0) {
        va_end(again);
        return -1;
    }
    if (static_cast<size_t>(n) < sizeof local) {
        va_end(again);
        platform_console_write(stream, local, static_cast<size_t>(n));
        return n;
    }
    char *heap = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (!heap) {
        va_end(again);
        return -1;
    }
    int m = vsnprintf(heap, static_cast<size_t>(n) + 1, format, again);
    va_end(again);
    if (m >= 0)
        platform_console_write(stream, heap, static_cast<size_t>(m));
    free(heap);
    return m < 0 ? -1 : m;
}

uint32_t report(console_stream stream, uint32_t code, const char *text)
{
    char *system_text = platform_error_text(code);
    if (text)
        fprint_w(stream, "%s\n", text);
    // The system text ends with its own line break; without one the line stays open.
    fprint_w(stream, "   ^ERROR: %u, %s", code, system_text ? system_text : "(null)");
    platform_free_error_text(system_text);
    return code;
}

} // namespace

int print_w(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = write_formatted(console_stream::out, format, args);
    va_end(args);
    return n;
}

int fprint_w(console_stream stream, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = write_formatted(stream, format, args);
    va_end(args);
    return n;
}

int print_a(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = write_formatted(console_stream::out, format, args);
    va_end(args);
    return n;
}

int sprint_s(char *dst, size_t size, const char *format, ...)
{
    if (!dst || size == 0)
        return -1;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(dst, size, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        dst[0] = '\0';
        return -1;
    }
    return n;
}

uint32_t print_error(uint32_t code, const char *text)
{
    return report(console_stream::out, code, text);
}

uint32_t print_error_stderr(uint32_t code, const char *text)
{
    return report(console_stream::err, code, text);
}
