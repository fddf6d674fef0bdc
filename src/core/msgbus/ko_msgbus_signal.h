// The broken-pipe signal in a process that runs a bus. Platform body:
// ko_msgbus_signal_unix.cpp (Windows has no such signal).
#ifndef KO_CORE_MSGBUS_SIGNAL_H
#define KO_CORE_MSGBUS_SIGNAL_H

namespace ko::msgbus {

// Once per process: a write to a pipe whose peer has gone must not end the
// process. A handler the host installed before is still called (through a
// forwarding handler put in its place); a default or ignored disposition
// becomes ignored.
void install_broken_pipe_handling();

}  // namespace ko::msgbus

#endif  // KO_CORE_MSGBUS_SIGNAL_H
