// platform/win32/socket_handle.h - a socket as the kernel handle it is, for the handle calls
// (SetHandleInformation, CancelIoEx).
#pragma once

#include <winsock2.h>

// Winsock's SOCKET is an unsigned integer that holds the socket's HANDLE, and the handle
// calls take it only as one; this is the one cast between them, and the integer-to-pointer
// cast that clang-tidy warns of is the API's own form.
inline HANDLE socket_handle(SOCKET s)
{
    return reinterpret_cast<HANDLE>(s); // NOLINT(performance-no-int-to-ptr)
}
