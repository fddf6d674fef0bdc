// Shared parts of the loggers that write through a sink.
#include "utils/logger/ko_log_sink.h"

#include <cstring>

#include "ko/ko_log_format.h"
#include "utils/logger/ko_log_format_internal.h"

namespace ko::logger {

// Leaves sink_methods alone: a sink logger needs it set separately before its first write, because
// sink_write calls through it.
void init_logger(ko_logger_t *logger, const ko_logger_methods_t *methods) {
  logger->methods = methods;
  logger->filter = nullptr;
  logger->log_stack_filter = nullptr;
  logger->ref_count = 1;
  logger->visitor = nullptr;
  logger->localizer = nullptr;
  logger->visitor_data = nullptr;
  logger->localizer_data = nullptr;
}

SinkLogger *as_sink_logger(ko_logger_t *logger) {
  if (logger == nullptr) return nullptr;
  const ko_logger_methods_t *m = logger->methods;
  // The address of the method table is what identifies the kind, and it makes the downcast below
  // valid. A new sink kind must be added here, or its policy calls end in KO_ERROR_INTERNAL.
  if (m == &kFileLoggerMethods || m == &kConsoleLoggerMethods || m == &kMailSlotLoggerMethods)
    return static_cast<SinkLogger *>(logger);
  return nullptr;
}

int sink_write(SinkLogger *sink, const char *line) {
  if (line == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Taken exclusively, as SinkMethods requires, even though the mutex also allows shared holders.
  std::lock_guard<std::shared_mutex> guard(sink->lock);
  return sink->sink_methods->write(sink, line);
}

const char *render_line(ko_temp_buffer_t *buf, const char *format, const ko_log_msg_t *msg) {
  char *data = static_cast<char *>(ko_temp_buffer_get(buf));
  if (log_msg_format(data, ko_temp_buffer_capacity(buf), format, msg) >= 0) return data;
  // The first try did not fit, so a pass without a buffer only counts. A line of 300 characters
  // overflows the inline 256 bytes, is counted as 300 and needs 301 with its terminator.
  const FormatResult need = format_line(nullptr, 0, format, msg);
  ko_temp_buffer_reserve(buf, need.length + 1);
  // Reading the capacity again shows whether the reserve succeeded; the data pointer is fetched
  // anew because growing may move the storage.
  if (ko_temp_buffer_capacity(buf) < need.length + 1) return nullptr;
  data = static_cast<char *>(ko_temp_buffer_get(buf));
  return format_line(data, ko_temp_buffer_capacity(buf), format, msg).fits ? data : nullptr;
}

void write_rendered(SinkLogger *sink, const char *format, const ko_log_msg_t *msg) {
  ko_temp_buffer_t buf;
  ko_temp_buffer_init(&buf);
  const char *line = render_line(&buf, format, msg);
  if (line != nullptr) (void)sink_write(sink, line);
  // The line points into buf, so buf is released only after the write.
  ko_temp_buffer_uninit(&buf);
}

namespace {

// The sink of a logger of the given kind whose sink has the policy slot.
SinkLogger *policy_sink(ko_logger_t *logger, const ko_logger_methods_t *kind, bool setter) {
  SinkLogger *sink = as_sink_logger(logger);
  // The null test comes first, so logger->methods is read only for a real logger.
  if (sink == nullptr || logger->methods != kind) return nullptr;
  const bool present = setter ? sink->sink_methods->set_policy != nullptr
                              : sink->sink_methods->get_policy != nullptr;
  return present ? sink : nullptr;
}

}  // namespace

int sink_set_policy(ko_logger_t *logger, const ko_logger_methods_t *kind, void *policy) {
  if (logger == nullptr || policy == nullptr) return KO_ERROR_BAD_ARGUMENT;
  SinkLogger *sink = policy_sink(logger, kind, true);
  // A wrong kind or an empty policy slot ends here, before the lock is taken.
  if (sink == nullptr) return KO_ERROR_INTERNAL;
  std::lock_guard<std::shared_mutex> guard(sink->lock);
  return sink->sink_methods->set_policy(sink, policy);
}

int sink_get_policy(ko_logger_t *logger, const ko_logger_methods_t *kind, void **policy) {
  if (logger == nullptr || policy == nullptr) return KO_ERROR_BAD_ARGUMENT;
  SinkLogger *sink = policy_sink(logger, kind, false);
  if (sink == nullptr) return KO_ERROR_INTERNAL;
  // Reading takes the exclusive lock too, so it cannot overlap a sink_set_policy call.
  std::lock_guard<std::shared_mutex> guard(sink->lock);
  return sink->sink_methods->get_policy(sink, policy);
}

}  // namespace ko::logger
