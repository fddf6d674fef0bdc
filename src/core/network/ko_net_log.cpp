// The library-wide logger of the network library.
#include "ko_net_log.h"

#include <stdarg.h>

#include <mutex>

#include "ko/ko_file_logger.h"

namespace {

// Holds the library-wide logger and passes log calls to it. The lock covers just the pointer and
// the taking of a reference; the logging itself runs outside it, on that reference.
std::mutex logger_lock;
ko_logger_t *library_logger = nullptr;

}  // namespace

void ko_net_set_logger(ko_logger_t *logger) {
  ko_logger_t *old;
  // The new reference comes first, so setting the current logger again cannot destroy it.
  ko_logger_inc_ref(logger);
  {
    std::lock_guard<std::mutex> guard(logger_lock);
    old = library_logger;
    library_logger = logger;
  }
  // Dropped after the lock is released, so a logger's destruction does not hold up other threads.
  ko_logger_dec_ref(old);
}

ko_logger_t *ko_net_acquire_logger() {
  std::lock_guard<std::mutex> guard(logger_lock);
  ko_logger_inc_ref(library_logger);
  return library_logger;
}

void ko_net_log(int severity, const char *module, const char *file, int line, const char *function,
                const char *format, ...) {
  ko_logger_t *logger = ko_net_acquire_logger();
  if (!logger) return;
  va_list args;
  va_start(args, format);
  ko_log_v(logger, severity, module, file, line, function, format, args);
  va_end(args);
  ko_logger_dec_ref(logger);
}

void ko_net_dump_curl_log_stack() {
  ko_logger_t *logger = ko_net_acquire_logger();
  if (!logger) return;
  // A logger without this method is skipped.
  if (logger->methods && logger->methods->dump_log_stack) {
    ko_log_stack_request_t request = {"curl", 0, 30, KO_LOG_STACK_PRINT | KO_LOG_STACK_REMOVE};
    logger->methods->dump_log_stack(logger, &request);
  }
  ko_logger_dec_ref(logger);
}
