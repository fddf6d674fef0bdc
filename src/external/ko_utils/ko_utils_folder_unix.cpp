// Creating a folder with its missing parents.
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <new>
#include <string>

#include "ko/ko_result.h"
#include "ko_utils_folder.h"

namespace {

bool is_folder(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" int ko_mkpath(const char *folder) {
  if (!folder || !*folder) return KO_ERROR_BAD_ARGUMENT;
  try {
    const std::string path(folder);
    // Starting at 1 keeps a leading slash from giving an empty part: "/a/b" tries "/a" at 2 and
    // "/a/b" at 4.
    for (std::size_t end = 1; end <= path.size(); ++end) {
      if (end < path.size() && path[end] != '/') continue;
      const std::string part = path.substr(0, end);
      // EEXIST is also reported for a plain file, hence the second test; it follows links, so a
      // link to a folder will do.
      if (mkdir(part.c_str(), 0755) != 0 && !(errno == EEXIST && is_folder(part))) {
        return KO_ERROR_PLATFORM_CALL_FAILED;
      }
    }
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
  return KO_OK;
}
