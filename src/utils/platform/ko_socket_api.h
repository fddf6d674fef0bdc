// The socket calls both platforms have in common (getaddrinfo, inet_pton and
// their types), through the platform's header, and the start-up they need
// first: ko::platform::socket_startup(), nothing on Linux, Winsock's
// start-up once per process on Windows.
#ifndef KO_UTILS_PLATFORM_SOCKET_API_H
#define KO_UTILS_PLATFORM_SOCKET_API_H

#if defined(_WIN32)
#include "utils/platform/win/ko_socket_api_win.h"
#else
#include "utils/platform/unix/ko_socket_api_unix.h"
#endif

#endif  // KO_UTILS_PLATFORM_SOCKET_API_H
