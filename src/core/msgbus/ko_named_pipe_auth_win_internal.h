// The Windows peer authentication object.
#ifndef KO_CORE_MSGBUS_NAMED_PIPE_AUTH_WIN_INTERNAL_H
#define KO_CORE_MSGBUS_NAMED_PIPE_AUTH_WIN_INTERNAL_H

#include <uv.h>

#include <atomic>
#include <cstdint>

#include "core/msgbus/ko_named_pipe_auth.h"

struct ko_named_pipe_auth_s {
  std::atomic<int32_t> ref_count{1};
  ko_named_pipe_auth_cb_t completion = nullptr;
  void *data = nullptr;
  ko_logger_t *logger = nullptr;
  uv_loop_t *loop = nullptr;
  uv_pipe_t *stream = nullptr;  // the connection's, not owned
  ko_message_auth_info_t *peer_info = nullptr;
  uv_timer_t *timer = nullptr;
  ko_msgbus_crypto_provider_s *crypto_provider = nullptr;
  int32_t trust_level = KO_TRUST_LEVEL_UNKNOWN;
  int32_t kernel_pid = 0;  // read from the pipe, not what the peer announces
  ko_msgbus_auth_handler_s *handler = nullptr;
  ko_msgbus_s *bus = nullptr;
  bool server = false;
  bool finished = false;
};

#endif
