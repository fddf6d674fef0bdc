// Socket calls of the curl multi handler on Windows (Winsock). libcurl's
// global set-up has started Winsock before any transfer opens a socket.
#include <winsock2.h>

#include "ko_net_socket.h"

curl_socket_t ko_net_socket_open(int family, int type, int protocol) {
  // Overlapped, as socket() makes it, so the event library can poll it; not
  // inherited by the processes the agent starts.
  SOCKET fd = WSASocketW(family, type, protocol, nullptr, 0,
                         WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    // Systems before Windows 7 SP1 know no WSA_FLAG_NO_HANDLE_INHERIT: clear
    // the inheritance on the handle instead.
    fd = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (fd != INVALID_SOCKET &&
        !SetHandleInformation(reinterpret_cast<HANDLE>(fd), HANDLE_FLAG_INHERIT, 0)) {
      closesocket(fd);
      fd = INVALID_SOCKET;
    }
  }
  return fd == INVALID_SOCKET ? CURL_SOCKET_BAD : fd;
}

void ko_net_socket_close(curl_socket_t fd) {
  closesocket(fd);
}

void ko_net_socket_shutdown_send(curl_socket_t fd) {
  shutdown(fd, SD_SEND);
}
