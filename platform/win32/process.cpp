// platform/win32/process.cpp - priority, debugger check, exit, locale, error texts, console
// output and the console control handler on Windows.
#include "platform/process.h"

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <windows.h>

#include "platform/win32/text.h"

namespace
{

// One lock per stream: a text is written whole under it, so lines of different threads
// never mix.
SRWLOCK console_lock[2] = {SRWLOCK_INIT, SRWLOCK_INIT};

void (*stop_callback)(const char *name) = nullptr;
std::atomic<bool> stopping{false};

// Ctrl+C is SIGINT's counterpart and Ctrl+Break keeps its C runtime name; closing the
// console window, logoff and shutdown ask the process to end as SIGTERM does on Linux.
const char *event_name(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
        return "SIGINT";
    case CTRL_BREAK_EVENT:
        return "SIGBREAK";
    default:
        return "SIGTERM";
    }
}

// The system runs this on a new thread of its own for every event, so the callback may
// block while the engine winds down, and a second event still ends the process at once.
BOOL WINAPI on_console_event(DWORD type)
{
    if (stopping.exchange(true))
        ExitProcess(1);
    stop_callback(event_name(type));
    // For a close, logoff or shutdown the system ends the process as soon as this returns;
    // stay here so that the main thread finishes its teardown and exits first.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

// Writes bytes whole to a file or a pipe.
void write_bytes(HANDLE h, const char *text, size_t len)
{
    while (len > 0) {
        DWORD chunk = len > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len);
        DWORD written = 0;
        if (!WriteFile(h, text, chunk, &written, nullptr) || written == 0)
            return; // the console is gone; nothing sensible left to report it to
        text += written;
        len -= written;
    }
}

// A console takes wide text: the UTF-8 text shows right whatever its code page is.
bool write_console(HANDLE h, const char *text, size_t len)
{
    DWORD mode = 0;
    if (!GetConsoleMode(h, &mode))
        return false;
    wide_text wide(text, len);
    if (!wide.ok())
        return false;
    const wchar_t *w = wide.data();
    size_t left = wide.size();
    while (left > 0) {
        DWORD chunk = left > 16384 ? 16384 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteConsoleW(h, w, chunk, &written, nullptr) || written == 0)
            return true;
        w += written;
        left -= written;
    }
    return true;
}

} // namespace

void platform_raise_priority()
{
    SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
    SetProcessPriorityBoost(GetCurrentProcess(), TRUE);
}

bool platform_debugger_present()
{
    return IsDebuggerPresent() != FALSE;
}

void platform_exit(uint32_t code)
{
    fflush(nullptr);
    ExitProcess(code);
}

void platform_set_locale()
{
    _wsetlocale(LC_ALL, L"bg-BG");
}

char *platform_error_text(uint32_t code)
{
    wchar_t *wide = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t *>(&wide), 0, nullptr);
    if (n == 0 || !wide)
        return nullptr;
    // The system ends its texts with "\r\n"; every other line of the program ends with
    // "\n", and so does this one, on a console and in a file alike.
    if (n >= 2 && wide[n - 2] == L'\r' && wide[n - 1] == L'\n') {
        wide[n - 2] = L'\n';
        n--;
    }
    char *text = utf8_from_wide(wide, n);
    LocalFree(wide);
    return text;
}

void platform_free_error_text(char *text)
{
    free(text);
}

void platform_console_write(console_stream s, const char *text, size_t len)
{
    HANDLE h = GetStdHandle(s == console_stream::err ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE)
        return;
    SRWLOCK &lock = console_lock[s == console_stream::err ? 1 : 0];
    AcquireSRWLockExclusive(&lock);
    if (!write_console(h, text, len))
        write_bytes(h, text, len);
    ReleaseSRWLockExclusive(&lock);
}

int platform_read_char()
{
    int c = getchar();
    return c == EOF ? -1 : c;
}

int platform_watch_stop_signals(void (*on_stop)(const char *name))
{
    if (!on_stop)
        return -1;
    stop_callback = on_stop;
    return SetConsoleCtrlHandler(on_console_event, TRUE) ? 0 : -1;
}
