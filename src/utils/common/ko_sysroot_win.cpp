#include <cstdlib>

#include "utils/common/ko_sysroot.h"

namespace ko {

// Windows has no set-user-id programs: a process's environment is its own, so
// the variable is read as it stands.
const char *sysroot_env() {
  return std::getenv("KO_SYSROOT");
}

}  // namespace ko
