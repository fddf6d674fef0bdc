/*
 * Hands narrow text to the system's debugger output as given, adding no newline.
 */
#include <windows.h>

#include "utils/logger/ko_log_platform.h"

namespace ko::logger {

bool debug_output_supported() {
  return true;
}
void debug_output_write(const char *text) {
  OutputDebugStringA(text);
}

}  // namespace ko::logger
