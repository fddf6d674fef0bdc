// Windows has no broken-pipe signal: a write to a pipe whose peer has gone
// fails with an error, which the connection handles.
#include "core/msgbus/ko_msgbus_signal.h"

namespace ko::msgbus {

void install_broken_pipe_handling() {}

}  // namespace ko::msgbus
