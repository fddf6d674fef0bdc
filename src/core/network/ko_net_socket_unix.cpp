// Socket calls of the curl multi handler on Unix.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ko_net_socket.h"

curl_socket_t ko_net_socket_open(int family, int type, int protocol) {
  int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

void ko_net_socket_close(curl_socket_t fd) {
  close(fd);
}

void ko_net_socket_shutdown_send(curl_socket_t fd) {
  shutdown(fd, SHUT_WR);
}
