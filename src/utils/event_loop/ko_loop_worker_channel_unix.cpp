#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/event_loop/ko_loop_worker_channel.h"

namespace ko::loop_worker {

// Both ends are non-blocking: a full pipe refuses the address at once.
int channel_make(int fds[2], ko_logger_t *) {
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return -errno;
  return 0;
}

bool channel_write(int fd, const void *bytes, std::size_t len, int *error) {
  ssize_t n;
  do {
    n = write(fd, bytes, len);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(len)) return true;
  *error = n < 0 ? errno : 0;
  return false;
}

void channel_close(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace ko::loop_worker
