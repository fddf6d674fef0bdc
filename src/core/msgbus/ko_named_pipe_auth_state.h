// The peer authentication object of this platform, and what its platform
// body gives the code both platforms share (ko_named_pipe_auth.cpp): the
// object's life and its settings. Each platform's object holds the shared
// members (ko_named_pipe_auth_core.h) and kernel_pid, the peer's pid as the
// system reports it.
#ifndef KO_CORE_MSGBUS_NAMED_PIPE_AUTH_STATE_H
#define KO_CORE_MSGBUS_NAMED_PIPE_AUTH_STATE_H

#ifdef _WIN32
#include "core/msgbus/ko_named_pipe_auth_win_internal.h"
#else
#include "core/msgbus/ko_named_pipe_auth_internal.h"
#endif

namespace ko::msgbus::auth {

// Lets go of the timers, handles and descriptors the authentication holds
// (its last reference is going, or it was stopped).
void close_resources(ko_named_pipe_auth_t *auth);

}  // namespace ko::msgbus::auth

#endif
