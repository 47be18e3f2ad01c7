// platform/posix/socket_error.h - lets the platform's other sources leave a code where
// platform_socket_error() finds it.
#pragma once

// Makes code this thread's socket error.
void set_socket_error(int code);
