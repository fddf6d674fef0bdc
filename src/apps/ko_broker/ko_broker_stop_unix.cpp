// The signals that end the broker are taken by the main thread alone, with
// sigwait; every thread made later inherits the mask.
#include <pthread.h>
#include <signal.h>

#include "apps/ko_broker/ko_broker_stop.h"

namespace ko::broker {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void prepare_stop_wait() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_stop() {
  const sigset_t set = stop_signals();
  int signal_number = 0;
  while (sigwait(&set, &signal_number) != 0) {
  }
  return signal_number;
}

}  // namespace ko::broker
