// The Windows side of ko_socket_api.h: Winsock and its resolver, which
// answer only after WSAStartup.
#ifndef KO_UTILS_PLATFORM_WIN_SOCKET_API_WIN_H
#define KO_UTILS_PLATFORM_WIN_SOCKET_API_WIN_H

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

namespace ko::platform {

// Starts Winsock (version 2.2) once for the process, for every probe that
// resolves; the interface scan's file holds it.
void socket_startup();

}  // namespace ko::platform

#endif  // KO_UTILS_PLATFORM_WIN_SOCKET_API_WIN_H
