// Windows has no fork: the dispatcher's fork steps are never registered.
#include "utils/dispatcher/ko_dispatcher_fork.h"

namespace ko::dispatcher {

void watch_forks() {}

}  // namespace ko::dispatcher
