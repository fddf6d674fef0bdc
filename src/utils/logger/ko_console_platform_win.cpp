#include "utils/logger/ko_log_platform.h"

#include <windows.h>

namespace ko::logger {

namespace {

// A process started without a console or with closed standard handles has
// no usable handle there.
bool usable(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

}  // namespace

FILE *console_stream() {
  if (usable(STD_OUTPUT_HANDLE)) return stdout;
  if (usable(STD_ERROR_HANDLE)) return stderr;
  return nullptr;
}

}  // namespace ko::logger
