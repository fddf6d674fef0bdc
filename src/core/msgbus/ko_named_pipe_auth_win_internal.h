// The Windows peer authentication object.
#ifndef KO_CORE_MSGBUS_NAMED_PIPE_AUTH_WIN_INTERNAL_H
#define KO_CORE_MSGBUS_NAMED_PIPE_AUTH_WIN_INTERNAL_H

#include <cstdint>

#include "core/msgbus/ko_named_pipe_auth_core.h"

struct ko_named_pipe_auth_s : ko::msgbus::auth::core {
  int32_t kernel_pid = 0;  // read from the pipe, not what the peer announces
  ko_msgbus_auth_handler_s *handler = nullptr;
};

#endif
