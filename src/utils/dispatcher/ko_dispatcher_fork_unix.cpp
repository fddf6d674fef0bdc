// The dispatcher's fork steps, registered with the C library.
#include <pthread.h>

#include <mutex>

#include "utils/dispatcher/ko_dispatcher_fork.h"

namespace ko::dispatcher {

void watch_forks() {
  static std::once_flag once;
  std::call_once(once,
                 [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

}  // namespace ko::dispatcher
