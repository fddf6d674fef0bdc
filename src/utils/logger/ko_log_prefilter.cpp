// Rejection known before a message is built: only for the kinds whose
// filtered path has no other effect, under filters of the generic kind.
#include "utils/logger/ko_log_sink.h"
#include "utils/logger/ko_logger_internal.h"

namespace ko::logger {

bool rejects_unseen(ko_logger_t *logger, ko_log_msg_t *partial) {
  const ko_logger_methods_t *kind = logger->methods;
  if (kind == &kFileLoggerMethods) return file_logger_rejects_unseen(logger, partial);
  if (kind == &kConsoleLoggerMethods)
    return generic_filter_rejects(load_field(logger->filter), partial);
  if (kind == &kCollectorMethods) return collector_rejects_unseen(logger, partial);
  return false;
}

}  // namespace ko::logger
