// Linux bodies of the process facts the bus needs.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "core/msgbus/ko_msgbus_os.h"
#include "core/msgbus/ko_peer_hash_scheduler.h"
#include "ko/ko_result.h"

namespace ko::msgbus {

int32_t os_current_pid() {
  return static_cast<int32_t>(getpid());
}

void os_effective_ids(int32_t *uid, int32_t *gid) {
  *uid = static_cast<int32_t>(geteuid());
  *gid = static_cast<int32_t>(getegid());
}

int os_sid_copy(const void *, void **) {
  return KO_ERROR_BAD_ARGUMENT;
}

void os_sid_free(void *) {}

void *os_own_sid() {
  return nullptr;
}

void os_block_broken_pipe_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool os_descriptors_short(int headroom) {
  // Takes headroom descriptors and gives them back: cheap next to the
  // authentication a new connection costs, and exact where counting the
  // open descriptors is not.
  int taken[64];
  if (headroom > 64) headroom = 64;
  int n = 0;
  bool short_of = false;
  while (n < headroom) {
    const int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      // A closed standard error: any open descriptor will do.
      if (errno == EBADF) {
        const int any = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (any >= 0) {
          taken[n++] = any;
          continue;
        }
      }
      short_of = errno == EMFILE || errno == ENFILE;
      break;
    }
    taken[n++] = fd;
  }
  while (n > 0) close(taken[--n]);
  return short_of;
}

int64_t os_read_at(int fd, void *buf, std::size_t size, int64_t offset) {
  for (;;) {
    const ssize_t n = pread(fd, buf, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

const char *os_discovery_folder_name() {
  return ".msgbus";
}

const char *os_crypto_library_name() {
  return "libko_crypto.so";
}

bool os_unnamed_watch_event_ends_the_watch() {
  return false;
}

void os_trust_store_open(ko_msgbus_s *) {}
void os_trust_store_close(ko_msgbus_s *) {}

int os_let_go_of_peer_checks(uv_loop_t *loop, int wait_ms) {
  return hash_jobs_let_go(loop, std::chrono::milliseconds(wait_ms));
}

}  // namespace ko::msgbus
