// Socket calls of the curl multi handler, behind one interface for every
// platform.
#ifndef KO_CORE_NETWORK_KO_NET_SOCKET_H
#define KO_CORE_NETWORK_KO_NET_SOCKET_H

#include <curl/curl.h>

// A socket that child processes do not inherit, or CURL_SOCKET_BAD.
curl_socket_t ko_net_socket_open(int family, int type, int protocol);
void ko_net_socket_close(curl_socket_t fd);
// Shuts down the sending side.
void ko_net_socket_shutdown_send(curl_socket_t fd);

#endif  // KO_CORE_NETWORK_KO_NET_SOCKET_H
