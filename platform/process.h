// platform/process.h - process-wide services: priority, exit, locale, signals, error texts
// and raw console output.
#pragma once

#include <cstddef>
#include <cstdint>

// High priority class with dynamic boosting off, where the account may; failures ignored.
void platform_raise_priority();

// Ends the process at once with code, after flushing the console; no destructors run.
[[noreturn]] void platform_exit(uint32_t code);

// The locale for all categories; failure ignored.
void platform_set_locale();

// The system's message text for an error code, ending in a line break as the system
// gives it; null when the system has no text for the code. The text is the caller's
// to hand back with platform_free_error_text().
char *platform_error_text(uint32_t code);
void platform_free_error_text(char *text);

// Console streams.
enum class console_stream { out, err };
// Writes len bytes whole, in one call, so that lines of different threads do not mix.
// The stream is unbuffered: what is written reaches a file or a pipe at once.
void platform_console_write(console_stream s, const char *text, size_t len);

// Calls on_stop(name) on a thread of its own the first time SIGINT or SIGTERM arrives
// (name is "SIGINT" or "SIGTERM"); a second signal ends the process at once with code 1.
// Call before any other thread is started, so that every thread inherits the blocked mask.
// On Windows the console's control events stand in for the signals: Ctrl+C is "SIGINT",
// Ctrl+Break "SIGBREAK", closing the console, logoff and shutdown "SIGTERM".
int platform_watch_stop_signals(void (*on_stop)(const char *name));

// Raises the soft limit on open descriptors to the hard limit, so that every connection the
// system allows can be taken: the number of descriptors now allowed (the old limit when
// it could not be raised).
uint64_t platform_raise_fd_limit();

// The steady clock in milliseconds: never goes back, unrelated to the time of day.
int64_t platform_now_ms();

// Processors online, at least 1.
uint32_t platform_cpu_count();

// What the process uses, for its metrics; -1 (or -1.0) when the system cannot say.
// Bytes of memory resident (the working set on Windows).
int64_t platform_resident_bytes();
// Descriptors open (all handles on Windows, sockets among them).
int64_t platform_open_fds();
// Processor time spent, user and system together, in seconds.
double platform_cpu_seconds();
// When the process started, in seconds since 1970-01-01 UTC.
int64_t platform_start_time_unix();
