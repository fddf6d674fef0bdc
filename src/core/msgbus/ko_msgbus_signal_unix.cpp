// The broken-pipe signal on Linux: ignored, or forwarded to the handler the
// host had installed.
#include <signal.h>

#include <mutex>

#include "core/msgbus/ko_msgbus_signal.h"

namespace {

struct sigaction g_host_action;  // written once, before the forwarder is installed

void forward_broken_pipe(int signal_number, siginfo_t *info, void *context) {
  if ((g_host_action.sa_flags & SA_SIGINFO) != 0)
    g_host_action.sa_sigaction(signal_number, info, context);
  else
    g_host_action.sa_handler(signal_number);
}

}  // namespace

namespace ko::msgbus {

void install_broken_pipe_handling() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) != 0) return;
    const bool host_handler = (current.sa_flags & SA_SIGINFO) != 0
                                  ? current.sa_sigaction != nullptr
                                  : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    struct sigaction replacement {};
    sigemptyset(&replacement.sa_mask);
    if (host_handler) {
      g_host_action = current;
      replacement.sa_sigaction = forward_broken_pipe;
      replacement.sa_flags = SA_SIGINFO | SA_RESTART;
      replacement.sa_mask = current.sa_mask;
    } else {
      replacement.sa_handler = SIG_IGN;
    }
    sigaction(SIGPIPE, &replacement, nullptr);
  });
}

}  // namespace ko::msgbus
