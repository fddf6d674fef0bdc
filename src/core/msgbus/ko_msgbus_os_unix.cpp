// Linux bodies of the process facts the bus needs.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "core/msgbus/ko_msgbus_os.h"

namespace ko::msgbus {

int32_t os_current_pid() {
  return static_cast<int32_t>(getpid());
}

void os_effective_ids(int32_t *uid, int32_t *gid) {
  *uid = static_cast<int32_t>(geteuid());
  *gid = static_cast<int32_t>(getegid());
}

void os_block_broken_pipe_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace ko::msgbus
