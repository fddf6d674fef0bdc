/*
 * The Win32 id is a DWORD, already an unsigned long, so no cast is needed.
 */
#include <windows.h>

#include "utils/event_loop/ko_thread_id.h"

namespace ko {

unsigned long current_thread_id() {
  return GetCurrentThreadId();
}

}  // namespace ko
