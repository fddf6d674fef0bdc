// Linux has no debugger output channel: the logger cannot be created here.
#include "utils/logger/ko_log_platform.h"

namespace ko::logger {

bool debug_output_supported() {
  return false;
}
void debug_output_write(const char *) {}

}  // namespace ko::logger
