// Windows peer authentication of a pipe connection: the peer is who its
// process is. The pid comes from the pipe itself (the kernel's view, not
// what the peer announces), and the process is judged by the trust store
// and, in the broker, by its executable's code signature or signature file
// (ko_named_pipe_trust_win.h). A trusted peer completes with 0 and trust
// level 1; any other with 512, and both sides keep it with trust level 2,
// each server deciding whether it serves untrusted clients.
//
// The completion follows from a 0 ms timer, never from inside start.
#include <uv.h>
#include <windows.h>

#include <atomic>
#include <new>

#include "core/msgbus/ko_msgbus_internal.h"
#include "core/msgbus/ko_msgbus_log.h"
#include "core/msgbus/ko_named_pipe_auth_state.h"
#include "core/msgbus/ko_named_pipe_trust_win.h"

namespace {

void timer_closed(uv_handle_t *handle) {
  delete reinterpret_cast<uv_timer_t *>(handle);
}

void close_timer(ko_named_pipe_auth_t *a) {
  if (a->timer == nullptr) return;
  uv_timer_stop(a->timer);
  uv_close(reinterpret_cast<uv_handle_t *>(a->timer), timer_closed);
  a->timer = nullptr;
}

// The process at the other end of the pipe, as the system reports it: 0
// when it cannot be had.
int32_t peer_process_id(ko_named_pipe_auth_t *a) {
  uv_os_fd_t handle = INVALID_HANDLE_VALUE;
  if (uv_fileno(reinterpret_cast<uv_handle_t *>(a->stream), &handle) != 0 ||
      handle == INVALID_HANDLE_VALUE) {
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_WARNING,
                  "Failed to receive secure credentials for peer pipe handle=<%ld> ,<%d>.", -1L,
                  static_cast<int>(ERROR_INVALID_FUNCTION));
    return 0;
  }
  ULONG pid = 0;
  const auto &p = ko::msgbus::trust::current_platform();
  const BOOL ok = a->server ? p.get_named_pipe_client_process_id(handle, &pid)
                            : p.get_named_pipe_server_process_id(handle, &pid);
  if (!ok) {
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_WARNING,
                  "Failed to receive secure credentials for peer pipe handle=<%ld> ,<%d>.",
                  static_cast<long>(reinterpret_cast<intptr_t>(handle)),
                  static_cast<int>(GetLastError()));
    return 0;
  }
  KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG,
                "Received secure credentials for peer pipe handle=<%ld>, pid=<%ld>.",
                static_cast<long>(reinterpret_cast<intptr_t>(handle)), static_cast<long>(pid));
  // 0xFEFF is what some systems report for a pid they will not tell.
  return pid == 0xFEFF ? 0 : static_cast<int32_t>(pid);
}

void complete(uv_timer_t *timer) {
  auto *a = static_cast<ko_named_pipe_auth_t *>(timer->data);
  close_timer(a);
  if (a->finished) return;
  a->finished = true;
  const int status = a->trust_level == KO_TRUST_LEVEL_TRUSTED ? KO_OK : KO_ERROR_MSGBUS_UNTRUSTED;
  ko_named_pipe_auth_add_ref(a);
  ko_message_auth_info_add_ref(a->peer_info);
  if (a->completion != nullptr)
    a->completion(a, status, a->data, a->peer_info);
  else
    ko_message_auth_info_release(a->peer_info);
  ko_named_pipe_auth_release(a);
}

}  // namespace

namespace ko::msgbus::auth {

void close_resources(ko_named_pipe_auth_t *auth) {
  close_timer(auth);
}

}  // namespace ko::msgbus::auth

int ko_named_pipe_auth_set_passphrase_handler(ko_named_pipe_auth_t *auth,
                                              ko_msgbus_passphrase_handler_s *) {
  return auth == nullptr ? KO_ERROR_BAD_ARGUMENT : KO_OK;
}

int ko_named_pipe_auth_set_auth_handler(ko_named_pipe_auth_t *auth,
                                        ko_msgbus_auth_handler_s *handler) {
  if (auth == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auth->handler = handler;
  return KO_OK;
}

int ko_named_pipe_auth_start(ko_named_pipe_auth_t *auth, unsigned int,
                             ko_named_pipe_auth_cb_t completion, void *data) {
  if (auth == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *timer = new (std::nothrow) uv_timer_t();
  if (timer == nullptr) return KO_ERROR_NO_MEMORY;
  uv_timer_init(auth->loop, timer);
  timer->data = auth;
  auth->timer = timer;
  auth->completion = completion;
  auth->data = data;
  auth->kernel_pid = peer_process_id(auth);
  ko_message_auth_info_set_attribute(auth->peer_info, KO_MESSAGE_AUTH_INFO_PID, auth->kernel_pid);
  if (auth->kernel_pid == 0) {
    // Unreadable credentials: limited, without asking the store.
    auth->trust_level = KO_TRUST_LEVEL_LIMITED;
  } else {
    ko::msgbus::trust::judge j;
    j.handler = auth->handler != nullptr ? auth->handler : ko_msgbus_get_auth_handler(auth->bus);
    j.provider = auth->crypto_provider;
    j.logger = auth->logger;
    j.broker = auth->server && ko_msgbus_is_msgbusbroker_enabled(auth->bus) != 0;
    j.peer_info = auth->peer_info;
    auth->trust_level = ko::msgbus::trust::judge_peer(j, auth->kernel_pid);
  }
  KO_MSGBUS_LOG(auth->logger, KO_LOG_SEV_DEBUG, "uv timer data(%p)\n", static_cast<void *>(auth));
  uv_timer_start(timer, complete, 0, 0);
  return KO_OK;
}

int ko_named_pipe_auth_stop(ko_named_pipe_auth_t *auth) {
  if (auth == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auth->finished = true;
  close_timer(auth);
  return KO_OK;
}

bool ko_named_pipe_auth_admits_untrusted() {
  return true;
}
