// What the peer authentication object of every platform holds: its
// references, its completion, the loop and stream it works on, the peer's
// auth info and where it stands. Each platform's object adds its own.
#ifndef KO_CORE_MSGBUS_NAMED_PIPE_AUTH_CORE_H
#define KO_CORE_MSGBUS_NAMED_PIPE_AUTH_CORE_H

#include <uv.h>

#include <atomic>
#include <cstdint>

#include "core/msgbus/ko_named_pipe_auth.h"
#include "ko/ko_message.h"

namespace ko::msgbus::auth {

struct core {
  std::atomic<int32_t> ref_count{1};
  ko_named_pipe_auth_cb_t completion = nullptr;
  void *data = nullptr;
  ko_logger_t *logger = nullptr;
  uv_loop_t *loop = nullptr;
  ko_msgbus_crypto_provider_s *crypto_provider = nullptr;
  uv_pipe_t *stream = nullptr;  // the connection's, not owned
  ko_message_auth_info_t *peer_info = nullptr;
  uv_timer_t *timer = nullptr;  // the time-out, or the outcome's turn of the loop
  int32_t trust_level = KO_TRUST_LEVEL_UNKNOWN;
  ko_msgbus_s *bus = nullptr;
  bool server = false;
  bool finished = false;
};

}  // namespace ko::msgbus::auth

#endif
