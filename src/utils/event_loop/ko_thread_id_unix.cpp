/*
 * Makes the raw system call, so no C library wrapper for gettid is needed.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include "utils/event_loop/ko_thread_id.h"

namespace ko {

unsigned long current_thread_id() {
  return static_cast<unsigned long>(syscall(SYS_gettid));
}

}  // namespace ko
