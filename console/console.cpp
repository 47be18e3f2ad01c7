// console/console.cpp - formatted output and error reports. Each call formats its whole
// text first and hands it to the platform in one write, so a line is never split by
// another thread's output.
#include "console/console.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/socket.h"

namespace
{

constexpr size_t STACK_TEXT = 1024; // bytes formatted on the stack; longer texts use the heap
constexpr size_t STAMP_LENGTH = 24; // "YYYY-MM-DDTHH:MM:SS.mmmZ"

std::atomic<bool> stamping{false};
// Whether the last text written to out / err ended its line; the next one then opens a line
// and gets its stamp there. Lines are written whole, so threads do not split one.
std::atomic<bool> line_start[2] = {true, true};
// The stream whose last text left its line open (0 out, 1 err), -1 when both ended theirs:
// the rest of that line follows it there.
std::atomic<int> open_line{-1};

int64_t now_unix_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Writes text with the stamp at the start of each line that has text. The stamped copy is
// made on the stack when it fits, else on the heap; without memory the text goes out as
// it is rather than not at all.
void write_stamped(console_stream stream, const char *text, size_t n)
{
    std::atomic<bool> &at_start = line_start[stream == console_stream::err ? 1 : 0];
    char stamp[STAMP_LENGTH + 2];
    console_timestamp(stamp, sizeof stamp, now_unix_ms());
    stamp[STAMP_LENGTH] = ' ';

    size_t lines = 1;
    for (size_t i = 0; i < n; ++i)
        lines += text[i] == '\n';
    const size_t bound = n + lines * (STAMP_LENGTH + 1);
    char local[2 * STACK_TEXT];
    char *out = bound <= sizeof local ? local : static_cast<char *>(malloc(bound));
    if (!out) {
        platform_console_write(stream, text, n);
        return;
    }
    size_t o = 0;
    bool open = at_start.load();
    for (size_t i = 0; i < n;) {
        if (open) {
            while (i < n && text[i] == '\r')
                out[o++] = text[i++];
            if (i < n && text[i] != '\n') {
                memcpy(out + o, stamp, STAMP_LENGTH + 1);
                o += STAMP_LENGTH + 1;
            }
            open = false;
            continue;
        }
        out[o++] = text[i];
        open = text[i] == '\n';
        ++i;
    }
    if (n > 0)
        at_start = text[n - 1] == '\n';
    platform_console_write(stream, out, o);
    if (out != local)
        free(out);
}

// The stream a text belongs on: error lines ("!! ") on standard error and information
// lines (":: ") on standard output, whatever the caller asked for, so a pipe of the output
// carries no errors and a redirect of the errors catches all of them. The prefix may follow
// the line breaks a text opens with. A text without either prefix finishes the line a
// previous text left open, or else goes where the caller sends it (a table row).
console_stream stream_of(console_stream asked, const char *text, size_t n)
{
    size_t i = 0;
    while (i < n && (text[i] == '\r' || text[i] == '\n'))
        ++i;
    if (n - i >= 3 && text[i + 2] == ' ') {
        if (text[i] == '!' && text[i + 1] == '!')
            return console_stream::err;
        if (text[i] == ':' && text[i + 1] == ':')
            return console_stream::out;
    }
    const int open = open_line.load(std::memory_order_relaxed);
    if (open >= 0)
        return open == 1 ? console_stream::err : console_stream::out;
    return asked;
}

void write_text(console_stream asked, const char *text, size_t n)
{
    const console_stream stream = stream_of(asked, text, n);
    if (n > 0)
        open_line.store(text[n - 1] == '\n' ? -1 : (stream == console_stream::err ? 1 : 0),
                        std::memory_order_relaxed);
    if (stamping.load(std::memory_order_relaxed))
        write_stamped(stream, text, n);
    else
        platform_console_write(stream, text, n);
}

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
        write_text(stream, local, static_cast<size_t>(n));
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
        write_text(stream, heap, static_cast<size_t>(m));
    free(heap);
    return m < 0 ? -1 : m;
}

uint32_t report(console_stream stream, uint32_t code, const char *text)
{
    char *system_text = platform_error_text(code);
    if (text)
        print_text_to(stream, "%s\n", text);
    // The system text ends with its own line break; without one the line stays open.
    print_text_to(stream, "   ^ERROR: %u, %s", code, system_text ? system_text : "(null)");
    platform_free_error_text(system_text);
    return code;
}

} // namespace

int print_text(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = write_formatted(console_stream::out, format, args);
    va_end(args);
    return n;
}

int print_text_to(console_stream stream, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = write_formatted(stream, format, args);
    va_end(args);
    return n;
}

int format_text(char *dst, size_t size, const char *format, ...)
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
    return report(console_stream::err, code, text);
}

void console_timestamps(bool on)
{
    line_start[0] = true;
    line_start[1] = true;
    stamping = on;
}

int console_timestamp(char *dst, size_t size, int64_t unix_ms)
{
    using namespace std::chrono;
    if (!dst || size < STAMP_LENGTH + 1)
        return -1;
    const sys_time<milliseconds> t{milliseconds{unix_ms}};
    const sys_days day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{t - day};
    snprintf(dst, size, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
             static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
             static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
             static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return static_cast<int>(STAMP_LENGTH);
}

bool print_bind_hint(uint16_t port, int code)
{
    constexpr uint16_t FIRST_FREE_PORT = 1024; // ports below need privilege on Linux
    if (port >= FIRST_FREE_PORT || !platform_is_permission_denied(code))
        return false;
    print_text_to(
        console_stream::err,
        "!! port %u needs privileges: run as root, give the binary CAP_NET_BIND_SERVICE (the "
        "service unit does), or use -p %u\n",
        static_cast<unsigned>(port), static_cast<unsigned>(port) + 8000u);
    return true;
}
