// Waiting for what other processes do: the condition is polled until it
// holds or the time is up. The default limit guards against a hang only: on
// a loaded machine another process may take many seconds to start and be
// admitted. Shared by the Linux and Windows process harnesses.
#ifndef KO_TESTS_MSGBUS_BROKER_EVENTUALLY_H
#define KO_TESTS_MSGBUS_BROKER_EVENTUALLY_H

#include <chrono>
#include <functional>
#include <thread>

namespace kobroker {

using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()> &cond,
                       std::chrono::milliseconds limit = 60000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return cond();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace kobroker

#endif  // KO_TESTS_MSGBUS_BROKER_EVENTUALLY_H
