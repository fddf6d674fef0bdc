// Linux peer authentication of a pipe connection (pass-through body: see
// ko_named_pipe_auth.h).
#include <atomic>
#include <new>

#include "core/msgbus/ko_msgbus_log.h"
#include "core/msgbus/ko_named_pipe_auth.h"
#include "ko/ko_named_pipe_connection.h"

struct ko_named_pipe_auth_s {
  std::atomic<int32_t> ref_count{1};
  ko_named_pipe_auth_cb_t completion = nullptr;
  void *data = nullptr;
  ko_logger_t *logger = nullptr;
  uv_loop_t *loop = nullptr;
  ko_msgbus_crypto_provider_s *crypto_provider = nullptr;
  uv_pipe_t *stream = nullptr;
  uv_timer_t *timer = nullptr;  // one-shot: time-out, or the deferred outcome
  ko_message_auth_info_t *peer_info = nullptr;
  ko_msgbus_passphrase_handler_s *passphrase_handler = nullptr;
  ko_msgbus_s *bus = nullptr;
  bool server = false;
  bool finished = false;
  int status = 0;
};

namespace {

void timer_closed(uv_handle_t *handle) {
  delete reinterpret_cast<uv_timer_t *>(handle);
}

void close_timer(ko_named_pipe_auth_t *auth) {
  if (auth->timer == nullptr) return;
  uv_timer_stop(auth->timer);
  uv_close(reinterpret_cast<uv_handle_t *>(auth->timer), timer_closed);
  auth->timer = nullptr;
}

// Calls the completion once, with a reference on the peer info for it.
void finish(ko_named_pipe_auth_t *auth) {
  if (auth->finished) return;
  auth->finished = true;
  close_timer(auth);
  ko_named_pipe_auth_add_ref(auth);
  ko_message_auth_info_add_ref(auth->peer_info);
  if (auth->completion != nullptr)
    auth->completion(auth, auth->status, auth->data, auth->peer_info);
  else
    ko_message_auth_info_release(auth->peer_info);
  ko_named_pipe_auth_release(auth);
}

void outcome_due(uv_timer_t *timer) {
  finish(static_cast<ko_named_pipe_auth_t *>(timer->data));
}

// Records the kernel's view of the peer; the pass-through admits a peer whose
// credentials are known and refuses one whose are not.
int read_peer_credentials(ko_named_pipe_auth_t *auth) {
  uv_os_fd_t fd = -1;
  int32_t pid = -1, uid = -1, gid = -1;
  int rc = KO_ERROR_MSGBUS_NO_CREDENTIALS;
  if (uv_fileno(reinterpret_cast<uv_handle_t *>(auth->stream), &fd) == 0)
    rc = ko_named_pipe_credentials_get(fd, &pid, &uid, &gid);
  if (rc != KO_OK)
    KO_MSGBUS_LOG(auth->logger, KO_LOG_SEV_DEBUG,
                  "some credentials are not recieved for pipe =<%ld> ,<%d>.", static_cast<long>(fd),
                  rc);
  ko_message_auth_info_set_attribute(auth->peer_info, KO_MESSAGE_AUTH_INFO_PID, pid);
  ko_message_auth_info_set_attribute(auth->peer_info, KO_MESSAGE_AUTH_INFO_UID, uid);
  ko_message_auth_info_set_attribute(auth->peer_info, KO_MESSAGE_AUTH_INFO_GID, gid);
  return rc;
}

}  // namespace

int ko_named_pipe_auth_create(uv_loop_t *loop, ko_msgbus_crypto_provider_s *crypto_provider,
                              uv_pipe_t *stream, ko_named_pipe_auth_t **auth) {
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
  a->crypto_provider = crypto_provider;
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
                                              ko_msgbus_passphrase_handler_s *handler) {
  if (auth == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auth->passphrase_handler = handler;
  return KO_OK;
}

int ko_named_pipe_auth_set_server(ko_named_pipe_auth_t *auth) {
  if (auth == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auth->server = true;
  return KO_OK;
}

int ko_named_pipe_auth_set_mbus(ko_named_pipe_auth_t *auth, ko_msgbus_s *bus) {
  if (auth == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auth->bus = bus;
  return KO_OK;
}

int ko_named_pipe_auth_start(ko_named_pipe_auth_t *auth, unsigned int timeout_ms,
                             ko_named_pipe_auth_cb_t completion, void *data) {
  if (auth == nullptr) return KO_ERROR_BAD_ARGUMENT;
  (void)timeout_ms;  // the pass-through decides at once
  auto *timer = new (std::nothrow) uv_timer_t();
  if (timer == nullptr) return KO_ERROR_NO_MEMORY;
  uv_timer_init(auth->loop, timer);
  timer->data = auth;
  auth->timer = timer;
  auth->completion = completion;
  auth->data = data;
  int rc = read_peer_credentials(auth);
  auth->status = rc == KO_OK ? KO_OK : KO_ERROR_MSGBUS_UNTRUSTED;
  ko_message_auth_info_set_attribute(
      auth->peer_info, KO_MESSAGE_AUTH_INFO_TRUST_LEVEL,
      auth->status == KO_OK ? KO_TRUST_LEVEL_TRUSTED : KO_TRUST_LEVEL_LIMITED);
  // The outcome is delivered from the loop, never from inside this call.
  uv_timer_start(timer, outcome_due, 0, 0);
  return KO_OK;
}

int ko_named_pipe_auth_get_peer_pid(const ko_named_pipe_auth_t *auth) {
  if (auth == nullptr) return 0;
  int pid = -1;
  ko_message_auth_info_get_attribute(auth->peer_info, KO_MESSAGE_AUTH_INFO_PID, &pid);
  return pid;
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
