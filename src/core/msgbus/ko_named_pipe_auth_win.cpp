// Windows peer authentication of a pipe connection, for now a pass-through:
// it learns the peer's process id from the pipe itself (the kernel's view,
// not what the peer announces) and admits the peer with the limited trust
// level, so that servers that accept untrusted clients serve it and every
// other server, the broker's books and the router's publication delivery
// refuse it. Nothing about the peer's executable is checked yet: the code
// signature and trust-store checks replace this body behind the same
// interface, and until then no peer on Windows is ever trusted.
//
// The completion follows from a 0 ms timer, never from inside start. The
// accepting side completes with 512 (not trusted), which the connection
// turns into an admitted peer of trust level 2; the connecting side
// completes with 0 and keeps trust level 2 in the peer's auth info.
#include <uv.h>
#include <windows.h>

#include <atomic>
#include <new>

#include "core/msgbus/ko_msgbus_log.h"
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
  int32_t peer_pid = 0;
  bool server = false;
  bool finished = false;
};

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
  const BOOL ok = a->server ? GetNamedPipeClientProcessId(handle, &pid)
                            : GetNamedPipeServerProcessId(handle, &pid);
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
  return static_cast<int32_t>(pid);
}

void complete(uv_timer_t *timer) {
  auto *a = static_cast<ko_named_pipe_auth_t *>(timer->data);
  close_timer(a);
  if (a->finished) return;
  a->finished = true;
  const int status = a->server ? KO_ERROR_MSGBUS_UNTRUSTED : KO_OK;
  ko_named_pipe_auth_add_ref(a);
  ko_message_auth_info_add_ref(a->peer_info);
  if (a->completion != nullptr)
    a->completion(a, status, a->data, a->peer_info);
  else
    ko_message_auth_info_release(a->peer_info);
  ko_named_pipe_auth_release(a);
}

}  // namespace

int ko_named_pipe_auth_create(uv_loop_t *loop, ko_msgbus_crypto_provider_s *, uv_pipe_t *stream,
                              ko_named_pipe_auth_t **auth) {
  if (loop == nullptr || stream == nullptr || auth == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *auth = nullptr;
  auto *a = new (std::nothrow) ko_named_pipe_auth_s();
  if (a == nullptr) return KO_ERROR_NO_MEMORY;
  int rc = ko_message_auth_info_create(&a->peer_info);
  if (rc != KO_OK) {
    delete a;
    return rc;
  }
  a->loop = loop;
  a->stream = stream;
  *auth = a;
  return KO_OK;
}

int ko_named_pipe_auth_set_logger(ko_named_pipe_auth_t *auth, ko_logger_t *logger) {
  if (auth == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auth->logger = logger;
  return KO_OK;
}

int ko_named_pipe_auth_set_passphrase_handler(ko_named_pipe_auth_t *auth,
                                              ko_msgbus_passphrase_handler_s *) {
  return auth == nullptr ? KO_ERROR_BAD_ARGUMENT : KO_OK;
}

int ko_named_pipe_auth_set_server(ko_named_pipe_auth_t *auth) {
  if (auth == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auth->server = true;
  return KO_OK;
}

int ko_named_pipe_auth_set_mbus(ko_named_pipe_auth_t *auth, ko_msgbus_s *) {
  return auth == nullptr ? KO_ERROR_BAD_ARGUMENT : KO_OK;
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
  auth->peer_pid = peer_process_id(auth);
  ko_message_auth_info_set_attribute(auth->peer_info, KO_MESSAGE_AUTH_INFO_PID, auth->peer_pid);
  ko_message_auth_info_set_attribute(auth->peer_info, KO_MESSAGE_AUTH_INFO_TRUST_LEVEL,
                                     KO_TRUST_LEVEL_LIMITED);
  uv_timer_start(timer, complete, 0, 0);
  return KO_OK;
}

int ko_named_pipe_auth_get_peer_pid(const ko_named_pipe_auth_t *auth) {
  if (auth == nullptr) return 0;
  return auth->peer_pid;
}

int ko_named_pipe_auth_stop(ko_named_pipe_auth_t *auth) {
  if (auth == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auth->finished = true;
  close_timer(auth);
  return KO_OK;
}

int ko_named_pipe_auth_add_ref(ko_named_pipe_auth_t *auth) {
  if (auth == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auth->ref_count.fetch_add(1, std::memory_order_relaxed);
  return KO_OK;
}

int ko_named_pipe_auth_release(ko_named_pipe_auth_t *auth) {
  if (auth == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (auth->ref_count.fetch_sub(1, std::memory_order_acq_rel) != 1) return KO_OK;
  close_timer(auth);
  ko_message_auth_info_release(auth->peer_info);
  delete auth;
  return KO_OK;
}

bool ko_named_pipe_auth_admits_untrusted() {
  return true;
}
