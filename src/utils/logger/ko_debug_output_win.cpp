#include <windows.h>

#include "utils/logger/ko_debug_output.h"

namespace ko::logger {

bool debug_output_supported() {
  return true;
}
void debug_output_write(const char *text) {
  OutputDebugStringA(text);
}

}  // namespace ko::logger
