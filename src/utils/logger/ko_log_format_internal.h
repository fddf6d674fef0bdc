// The walk behind log_msg_format, shared with the debugger-output logger,
// which keeps what was rendered before a field that did not fit.
#ifndef KO_UTILS_LOGGER_FORMAT_INTERNAL_H
#define KO_UTILS_LOGGER_FORMAT_INTERNAL_H

#include <cstddef>

#include "ko/ko_logger.h"

namespace ko::logger {

struct FormatResult {
  bool fits;           // false: a field did not fit; buffer holds the text before it
  std::size_t length;  // total length counted (with a NULL buffer: the exact need)
};

// With a buffer of size >= 1 bytes the text is always terminated.
FormatResult format_line(char *buffer, std::size_t size, const char *format,
                         const ko_log_msg_t *msg);

}  // namespace ko::logger

#endif  // KO_UTILS_LOGGER_FORMAT_INTERNAL_H
