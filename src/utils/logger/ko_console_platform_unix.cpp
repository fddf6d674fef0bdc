/*
 * Probes descriptors 1 and 2 with F_GETFD, which fails on a closed one and changes nothing.
 */
#include "utils/logger/ko_log_platform.h"

#include <fcntl.h>
#include <unistd.h>

namespace ko::logger {

FILE *console_stream() {
  if (::fcntl(STDOUT_FILENO, F_GETFD) != -1) return stdout;
  if (::fcntl(STDERR_FILENO, F_GETFD) != -1) return stderr;
  return nullptr;
}

}  // namespace ko::logger
