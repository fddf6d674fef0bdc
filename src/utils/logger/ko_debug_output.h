// The debugger-output logger's line.
#ifndef KO_UTILS_LOGGER_DEBUG_OUTPUT_H
#define KO_UTILS_LOGGER_DEBUG_OUTPUT_H

#include <cstddef>

#include "ko/ko_logger.h"

namespace ko::logger {

constexpr std::size_t kDebugOutputLine = 256;

// Renders "%+t %f.%s : %m\n" into out; a field that does not fit ends the
// line there and what came before it is kept. Answers the text in out.
const char *render_debug_output_line(const ko_log_msg_t *msg, char (&out)[kDebugOutputLine]);

}  // namespace ko::logger

#endif  // KO_UTILS_LOGGER_DEBUG_OUTPUT_H
