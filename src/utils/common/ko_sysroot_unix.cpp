#include <cstdlib>

#include "utils/common/ko_sysroot.h"

namespace ko {

// secure_getenv answers NULL in set-user-id and set-group-id programs, so the
// variable can never redirect what a privileged process reads.
const char *sysroot_env() {
  return secure_getenv("KO_SYSROOT");
}

}  // namespace ko
