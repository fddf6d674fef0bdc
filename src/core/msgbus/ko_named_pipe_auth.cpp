// The life and settings of a peer authentication, the same on every
// platform; the handshake itself is the platform's.
#include <new>

#include "core/msgbus/ko_named_pipe_auth_state.h"

// Creates the authentication object, stores its settings and counts its references; the platform's
// part does the handshake on it. Loop, crypto provider, stream, logger and bus are stored as plain
// pointers with no reference taken here, so they must stay valid as long as the handshake uses
// them. The peer auth info is the object's own and goes with the last release.
int ko_named_pipe_auth_create(uv_loop_t *loop, ko_msgbus_crypto_provider_s *crypto_provider,
                              uv_pipe_t *stream, ko_named_pipe_auth_t **auth) {
  if (loop == nullptr || stream == nullptr || auth == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *auth = nullptr;
  auto *a = new (std::nothrow) ko_named_pipe_auth_s();
  if (a == nullptr) return KO_ERROR_NO_MEMORY;
  int rc = ko_message_auth_info_create(&a->peer_info);
  if (rc != KO_OK) {
    // A plain delete is enough: there is no peer info and no resource to close yet.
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

int ko_named_pipe_auth_get_peer_pid(const ko_named_pipe_auth_t *auth) {
  if (auth == nullptr) return 0;
  return auth->kernel_pid;
}

int ko_named_pipe_auth_add_ref(ko_named_pipe_auth_t *auth) {
  if (auth == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Relaxed is enough, as the caller already holds a reference.
  auth->ref_count.fetch_add(1, std::memory_order_relaxed);
  return KO_OK;
}

int ko_named_pipe_auth_release(ko_named_pipe_auth_t *auth) {
  if (auth == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Acquire-release makes the other threads' earlier writes visible to the one that tears down.
  if (auth->ref_count.fetch_sub(1, std::memory_order_acq_rel) != 1) return KO_OK;
  // Needs the object whole, so it comes before the peer info and the memory go.
  ko::msgbus::auth::close_resources(auth);
  ko_message_auth_info_release(auth->peer_info);
  delete auth;
  return KO_OK;
}
