// Console logger: each line in the default line format on the standard
// output (or the standard error), flushed at once.
#include "ko/ko_console_logger.h"

#include <cstdio>
#include <memory>
#include <new>

#include "ko/ko_log_format.h"
#include "utils/logger/ko_log_platform.h"
#include "utils/logger/ko_log_sink.h"
#include "utils/logger/ko_logger_internal.h"

namespace ko::logger {

namespace {

// The stream is borrowed: it is the process's own stdout or stderr, so nothing here closes it.
struct ConsoleLogger : SinkLogger {
  FILE *stream = nullptr;
};

int console_write(SinkLogger *sink, const char *line) {
  if (line == nullptr) return KO_ERROR_BAD_ARGUMENT;
  FILE *stream = static_cast<ConsoleLogger *>(sink)->stream;
  if (stream == nullptr) return KO_ERROR_INTERNAL;
  // The "%s" keeps percent signs in the line from being read as conversions. The flush is part of
  // the result, so a line that stays stuck in the buffer counts as failed.
  const bool ok = std::fprintf(stream, "%s\n", line) >= 0 && std::fflush(stream) == 0;
  return ok ? KO_OK : KO_ERROR_PLATFORM_CALL_FAILED;
}

// Flushes without closing, since other code in the process may still print to the same stream.
void console_destroy(SinkLogger *sink) {
  FILE *stream = static_cast<ConsoleLogger *>(sink)->stream;
  if (stream != nullptr) std::fflush(stream);
}

// The two null slots are set and get policy: this sink has no policy record.
const SinkMethods kConsoleSinkMethods = {console_write, nullptr, nullptr, console_destroy};

int console_on_log(ko_logger_t *logger, ko_log_msg_t *msg) {
  if (logger == nullptr || msg == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (!filter_passes(load_field(logger->filter), msg)) return KO_ERROR_LOG_FILTERED;
  // KO_OK below tells that the message passed the filter, not that its line was printed.
  write_rendered(static_cast<ConsoleLogger *>(logger), KO_LOG_DEFAULT_FORMAT, msg);
  return KO_OK;
}

}  // namespace

const ko_logger_methods_t kConsoleLoggerMethods = {
    console_on_log, destroy_sink_logger<ConsoleLogger>, nullptr, no_own_time};

}  // namespace ko::logger

extern "C" {

// The stream is looked up before anything is allocated, so no failing path has memory to free, and
// *logger is written only on success.
KO_API int ko_console_logger_create(ko_logger_t **logger) {
  if (logger == nullptr) return KO_ERROR_BAD_ARGUMENT;
  FILE *stream = ko::logger::console_stream();
  if (stream == nullptr) return KO_ERROR_INTERNAL;
  auto *self = new (std::nothrow) ko::logger::ConsoleLogger();
  if (self == nullptr) return KO_ERROR_NO_MEMORY;
  ko::logger::init_logger(self, &ko::logger::kConsoleLoggerMethods);
  self->sink_methods = &ko::logger::kConsoleSinkMethods;
  self->stream = stream;
  *logger = self;
  return KO_OK;
}

KO_API int ko_console_logger_release(ko_logger_t *logger) {
  return ko_logger_dec_ref(logger);
}

}  // extern "C"
