// Loggers that write through an output channel (file, console, mail slot)
// share a sink: a table of channel operations and one lock held around every
// call of them. Rendering and filter checks run outside the lock. The lock is
// a reader/writer lock so that the file logger can let appends of whole lines
// run side by side while anything that changes the channel holds it alone.
#ifndef KO_UTILS_LOGGER_SINK_H
#define KO_UTILS_LOGGER_SINK_H

#include <mutex>
#include <shared_mutex>

#include "ko/ko_logger.h"
#include "ko/ko_temp_buffer.h"

namespace ko::logger {

struct SinkLogger;

// Each operation is called with the sink's lock held exclusively.
struct SinkMethods {
  int (*write)(SinkLogger *sink, const char *line);
  int (*set_policy)(SinkLogger *sink, void *policy);
  int (*get_policy)(SinkLogger *sink, void **policy);
  void (*destroy)(SinkLogger *sink);
};

struct SinkLogger : ko_logger_t {
  const SinkMethods *sink_methods = nullptr;
  std::shared_mutex lock;
};

// Sets the shared logger fields: reference count 1, no filters, no callbacks.
void init_logger(ko_logger_t *logger, const ko_logger_methods_t *methods);

// The logger as a sink logger when its kind writes through a sink, else NULL.
SinkLogger *as_sink_logger(ko_logger_t *logger);

// Calls the sink's write under the lock; 1 for a NULL line.
int sink_write(SinkLogger *sink, const char *line);

// The destroy shared by sink loggers: the sink's destroy under the lock, then
// the logger object of its kind.
template <typename Kind>
void destroy_sink_logger(ko_logger_t *logger) {
  auto *sink = static_cast<Kind *>(logger);
  {
    std::lock_guard<std::shared_mutex> guard(sink->lock);
    sink->sink_methods->destroy(sink);
  }
  delete sink;
}

// Renders msg under format into buf: the inline 256 bytes first, else exactly
// the size the line needs. The line, or NULL when it cannot be rendered.
const char *render_line(ko_temp_buffer_t *buf, const char *format, const ko_log_msg_t *msg);

// Renders msg under format and hands the line to the sink's write; a line
// that cannot be rendered is dropped.
void write_rendered(SinkLogger *sink, const char *format, const ko_log_msg_t *msg);

// Policy calls of the public interface: the kind must match.
int sink_set_policy(ko_logger_t *logger, const ko_logger_methods_t *kind, void *policy);
int sink_get_policy(ko_logger_t *logger, const ko_logger_methods_t *kind, void **policy);

// Logger tables of the sink kinds.
extern const ko_logger_methods_t kFileLoggerMethods;
extern const ko_logger_methods_t kConsoleLoggerMethods;
extern const ko_logger_methods_t kMailSlotLoggerMethods;

}  // namespace ko::logger

#endif  // KO_UTILS_LOGGER_SINK_H
