/*
 * Supplies the uname release text that decides between file-system events and stat polling.
 */
#include <sys/utsname.h>

#include "utils/event_loop/ko_file_watcher_internal.h"

namespace ko::file_watcher {

bool kernel_release(std::string &release) {
  struct utsname name;
  if (uname(&name) != 0) return false;
  release = name.release;
  return true;
}

}  // namespace ko::file_watcher
