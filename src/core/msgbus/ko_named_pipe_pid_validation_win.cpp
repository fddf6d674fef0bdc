// The broker's pid verification on Windows: the signature checks of a
// process given by its pid are not built for Windows yet, so no process
// passes. A peer asking the broker about a process hears "not verified".
#include "core/msgbus/ko_named_pipe_pid_validation.h"

extern "C" KO_API int ko_peer_process_sig_verify_broker(uv_loop_t *, ko_logger_t *, int,
                                                        ko_msgbus_crypto_provider_t *) {
  return 0;
}

extern "C" KO_API int ko_peer_process_sig_verify_broker_queue(uv_loop_t *, ko_logger_t *, int,
                                                              int32_t,
                                                              ko_msgbus_crypto_provider_t *,
                                                              ko_peer_process_sig_verify_done_t,
                                                              void *) {
  return KO_ERROR_NOT_SUPPORTED;
}
