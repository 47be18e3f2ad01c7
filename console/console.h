// console/console.h - every line the program prints.
//
// Formats are UTF-8 printf formats on every platform. Information lines begin with ":: " and
// go to standard output, error lines begin with "!! " and go to standard error, whichever
// function prints them; text without either prefix goes to the stream the call names
// (print_text: standard output). Each call writes its whole text at once, so one call's text
// is never interleaved with another thread's; the streams are unbuffered.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/process.h"

#define PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))

// Characters written, negative on failure.
int print_text(const char *format, ...) PRINTF_LIKE(1, 2);
int print_text_to(console_stream stream, const char *format, ...) PRINTF_LIKE(2, 3);

// Bounded formatting: characters written without the NUL, or -1 (and an empty string in
// dst) when the text does not fit or the format fails.
int format_text(char *dst, size_t size, const char *format, ...) PRINTF_LIKE(3, 4);

// Error report: text (when not null) on its own line, then "   ^ERROR: <code>, <system
// text>"; the system text brings its own line break, "(null)" without one when the system
// has no text for the code. Returns code. Written to standard error, where the error line
// the report belongs to went.
uint32_t print_error(uint32_t code, const char *text);

// Timestamps: with on, every line that has text gets "2026-12-14T09:30:05.123Z " (UTC, the
// time of the write) in front of it, after any leading "\r"; empty lines stay empty. Both
// streams then start at the beginning of a line. The counts the print functions return are
// still those of the caller's text.
void console_timestamps(bool on);

// The stamp of a time in milliseconds since 1970-01-01 UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ" (24
// characters) and a NUL into dst; the characters written, or -1 when size is below 25.
int console_timestamp(char *dst, size_t size, int64_t unix_ms);

// The advice for a listening port the account may not bind: for a port below 1024 and a
// permission failure (code as platform_socket_error() gave it) one "!! " line on how to get
// the right, and true; false, with nothing printed, for any other port or failure.
bool print_bind_hint(uint16_t port, int code);
