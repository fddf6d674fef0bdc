// The Linux side of ko_socket_api.h: the resolver and address headers, and
// no start-up.
#ifndef KO_UTILS_PLATFORM_UNIX_SOCKET_API_UNIX_H
#define KO_UTILS_PLATFORM_UNIX_SOCKET_API_UNIX_H

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ko::platform {

inline void socket_startup() {}

}  // namespace ko::platform

#endif  // KO_UTILS_PLATFORM_UNIX_SOCKET_API_UNIX_H
