// A reference-counted logger of the configurator tests that counts the
// messages it receives and whether it was destroyed.
#ifndef KO_TESTS_CONFIGURATOR_COUNTING_LOGGER_H
#define KO_TESTS_CONFIGURATOR_COUNTING_LOGGER_H

#include <atomic>

#include "ko/ko_logger.h"

namespace cfgtest {

struct CountingLogger {
  ko_logger_t base{};
  std::atomic<int> messages{0};
  std::atomic<bool> destroyed{false};

  CountingLogger() {
    static const ko_logger_methods_t methods = {on_log, on_destroy, nullptr, nullptr};
    base.methods = &methods;
    base.ref_count = 1;
  }
  ko_logger_t *logger() { return &base; }

  static int on_log(ko_logger_t *logger, ko_log_msg_t *) {
    reinterpret_cast<CountingLogger *>(logger)->messages++;
    return 0;
  }
  static void on_destroy(ko_logger_t *logger) {
    reinterpret_cast<CountingLogger *>(logger)->destroyed = true;
  }
};

}  // namespace cfgtest

#endif  // KO_TESTS_CONFIGURATOR_COUNTING_LOGGER_H
