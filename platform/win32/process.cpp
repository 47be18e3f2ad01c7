// platform/win32/process.cpp - priority, debugger check, exit, locale, error texts, console
// output, the console control handler, clocks and usage figures on Windows.
#include "platform/process.h"

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <windows.h>

// With PSAPI_VERSION 2 (the default for Windows 7 and later) GetProcessMemoryInfo is
// kernel32's K32GetProcessMemoryInfo: no psapi library to link.
#include <psapi.h>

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

// 100-nanosecond intervals of a FILETIME as one number.
uint64_t filetime_ticks(const FILETIME &t)
{
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

constexpr uint64_t TICKS_PER_SECOND = 10000000;
// Seconds from 1601-01-01, where FILETIME counts from, to 1970-01-01.
constexpr uint64_t FILETIME_TO_UNIX_SECONDS = 11644473600ULL;

} // namespace

void platform_raise_priority()
{
    SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
    SetProcessPriorityBoost(GetCurrentProcess(), TRUE);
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

int platform_watch_stop_signals(void (*on_stop)(const char *name))
{
    if (!on_stop)
        return -1;
    stop_callback = on_stop;
    return SetConsoleCtrlHandler(on_console_event, TRUE) ? 0 : -1;
}

// Windows has no per-process limit on sockets or handles to raise: a process may hold about
// 16 million handles, and sockets stop at memory and the system's port and buffer limits.
// The number stands for "no limit here" to code that sizes tables from it.
uint64_t platform_raise_fd_limit()
{
    return 1ULL << 20;
}

// The performance counter: steady, and finer than GetTickCount64's 10 to 16 ms.
int64_t platform_now_ms()
{
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f); // never fails on Windows XP and later
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    int64_t ticks = static_cast<int64_t>(now.QuadPart);
    // Whole seconds and the rest apart, so that ticks * 1000 cannot overflow.
    return ticks / frequency * 1000 + ticks % frequency * 1000 / frequency;
}

uint32_t platform_cpu_count()
{
    DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return n < 1 ? 1 : static_cast<uint32_t>(n);
}

int64_t platform_resident_bytes()
{
    PROCESS_MEMORY_COUNTERS counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return -1;
    return static_cast<int64_t>(counters.WorkingSetSize);
}

// A running process always holds some handles; Wine answers 0, as it does not count them.
int64_t platform_open_fds()
{
    DWORD count = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &count) || count == 0)
        return -1;
    return static_cast<int64_t>(count);
}

double platform_cpu_seconds()
{
    FILETIME created;
    FILETIME exited;
    FILETIME kernel;
    FILETIME user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return -1.0;
    return static_cast<double>(filetime_ticks(kernel) + filetime_ticks(user)) /
           static_cast<double>(TICKS_PER_SECOND);
}

int64_t platform_start_time_unix()
{
    FILETIME created;
    FILETIME exited;
    FILETIME kernel;
    FILETIME user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return -1;
    return static_cast<int64_t>(filetime_ticks(created) / TICKS_PER_SECOND -
                                FILETIME_TO_UNIX_SECONDS);
}
