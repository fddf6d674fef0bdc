// Debugger-output logger: a short fixed-format line per message, no filter
// and no lock.
#include <new>

#include "ko/ko_console_logger.h"
#include "utils/logger/ko_debug_output.h"
#include "utils/logger/ko_log_format_internal.h"
#include "utils/logger/ko_log_platform.h"
#include "utils/logger/ko_log_sink.h"
#include "utils/logger/ko_logger_internal.h"

namespace ko::logger {

namespace {

constexpr const char *kDebugOutputFormat = "%+t %f.%s : %m\n";

int debug_output_on_log(ko_logger_t *logger, ko_log_msg_t *msg) {
  if (logger == nullptr || msg == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The line is built on the caller's stack, so threads logging at once share no buffer.
  char line[kDebugOutputLine];
  debug_output_write(render_debug_output_line(msg, line));
  return KO_OK;
}

// The object was created as a plain ko_logger_t, so deleting it through that type is exact; a kind
// with fields of its own needs its own destroy.
void debug_output_destroy(ko_logger_t *logger) {
  delete logger;
}

const ko_logger_methods_t kDebugOutputMethods = {debug_output_on_log, debug_output_destroy, nullptr,
                                                 no_own_time};

}  // namespace

// Taking the array by reference makes sizeof(out) the full capacity and not the size of a pointer.
// The returned pointer is the caller's own buffer.
const char *render_debug_output_line(const ko_log_msg_t *msg, char (&out)[kDebugOutputLine]) {
  (void)format_line(out, sizeof(out), kDebugOutputFormat, msg);
  return out;
}

}  // namespace ko::logger

extern "C" {

KO_API int ko_outputdebugstring_logger_create(ko_logger_t **logger) {
  if (logger == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Tested before allocating, so an unsupported platform leaves *logger untouched and nothing to
  // free.
  if (!ko::logger::debug_output_supported()) return KO_ERROR_NOT_SUPPORTED;
  auto *self = new (std::nothrow) ko_logger_t();
  if (self == nullptr) return KO_ERROR_NO_MEMORY;
  ko::logger::init_logger(self, &ko::logger::kDebugOutputMethods);
  *logger = self;
  return KO_OK;
}

}  // extern "C"
