// Named-pipe server: the listening socket of the process, and the
// connections it accepted while they authenticate.
#include <uv.h>

#include <algorithm>
#include <list>
#include <new>
#include <string>

#include "core/msgbus/ko_msgbus_log.h"
#include "core/msgbus/ko_msgbus_os.h"
#include "core/msgbus/ko_named_pipe_folder.h"
#include "ko/ko_event_loop.h"
#include "ko/ko_named_pipe_server.h"

// Holds one listening pipe and the connections still authenticating on it. on_new_connection
// either defers or calls accept_one, which lists the connection in pending and starts its
// authentication; on_accepted then hands it to the user callback and drops it from the list. Both
// libuv handles live inside this struct and close asynchronously, so the memory must outlast their
// close callbacks: release only marks the server, and maybe_free deletes it once both handles are
// closed. No lock guards these fields.
struct ko_named_pipe_server_s {
  uv_pipe_t listening{};  // data points at the server
  // True from uv_pipe_init until on_listening_closed has run, not just while the socket accepts. A
  // start between stop and that callback is therefore refused.
  bool listening_open = false;
  bool released = false;  // free once the listening handle has closed
  ko_event_loop_t *event_loop = nullptr;
  uv_loop_t *loop = nullptr;
  ko_logger_t *logger = nullptr;
  ko_msgbus_auth_handler_s *auth_handler = nullptr;
  ko_msgbus_passphrase_handler_s *passphrase_handler = nullptr;
  ko_msgbus_crypto_provider_s *crypto_provider = nullptr;
  ko_msgbus_s *bus = nullptr;
  bool has_name = false;
  std::string pipe_name;
  ko_named_pipe_server_cb_t callback = nullptr;
  void *callback_data = nullptr;
  std::list<ko_named_pipe_connection_t *> pending;  // each with the creation reference
  // A connection waits in the listening socket while descriptors are short;
  // this timer looks again.
  uv_timer_t retry{};
  // True from uv_timer_init, which happens at the first shortage, until on_retry_closed. A server
  // that never ran short has no timer to close.
  bool retry_open = false;
  bool deferred = false;
};

namespace {

constexpr size_t kMaxPathLength = 255;
// Descriptors a process keeps free for the connections it has before it
// takes another one, and how often a deferred connection looks again.
constexpr int kDescriptorHeadroom = 16;
constexpr uint64_t kDeferredAcceptRetryMs = 100;

// Called from release and from both close callbacks; the first call that finds all three
// conditions met deletes the server. Callers must not touch the server afterwards.
void maybe_free(ko_named_pipe_server_t *server) {
  if (server->released && !server->listening_open && !server->retry_open) delete server;
}

void on_listening_closed(uv_handle_t *handle) {
  auto *server = static_cast<ko_named_pipe_server_t *>(handle->data);
  server->listening_open = false;
  maybe_free(server);
}

void on_retry_closed(uv_handle_t *handle) {
  auto *server = static_cast<ko_named_pipe_server_t *>(handle->data);
  server->retry_open = false;
  maybe_free(server);
}

// Can be called repeatedly: uv_close must run only once per handle, so handles that are closed or
// closing are skipped. The open flags stay set here, since libuv still uses the handle memory
// until the callbacks run.
void close_listening(ko_named_pipe_server_t *server) {
  auto *handle = reinterpret_cast<uv_handle_t *>(&server->listening);
  if (server->listening_open && !uv_is_closing(handle)) uv_close(handle, on_listening_closed);
  auto *retry = reinterpret_cast<uv_handle_t *>(&server->retry);
  if (server->retry_open && !uv_is_closing(retry)) uv_close(retry, on_retry_closed);
  server->deferred = false;
}

// Gives up the creation reference at most once. A connection that stop already took out of the
// list is not found, and nothing is released for it.
void drop_pending(ko_named_pipe_server_t *server, ko_named_pipe_connection_t *connection) {
  auto it = std::find(server->pending.begin(), server->pending.end(), connection);
  if (it == server->pending.end()) return;
  server->pending.erase(it);
  ko_named_pipe_connection_release(connection);
}

// Runs when the accept of a connection has ended, well or badly. The creation reference is dropped
// last, so the connection stays valid during the callback; a callback that wants to keep it beyond
// its return needs a reference of its own.
void on_accepted(ko_named_pipe_connection_t *connection, int status, void *data) {
  auto *server = static_cast<ko_named_pipe_server_t *>(data);
  const char *name = server->pipe_name.c_str();
  KO_MSGBUS_LOG(server->logger, KO_LOG_SEV_DEBUG,
                "accept callback invoked pipe name <%s> with status <%d>", name, status);
  if (status != KO_OK) {
    ko_named_pipe_connection_close(connection, 0);
  } else if (server->callback != nullptr) {
    KO_MSGBUS_LOG(server->logger, KO_LOG_SEV_DEBUG,
                  "Calling user callback on this new connection on pipe name <%s>", name);
    server->callback(connection, server->callback_data);
  } else {
    KO_MSGBUS_LOG(server->logger, KO_LOG_SEV_ERROR,
                  "There is no callback, who should own the connection now, should not happen.");
    ko_named_pipe_connection_close(connection, 0);
  }
  drop_pending(server, connection);
}

void accept_one(ko_named_pipe_server_t *server);

// While descriptors are short the pending connection is left to the event
// library, which takes no further one from the socket until it is accepted;
// the connections already made keep their descriptors and their work.
void retry_deferred(uv_timer_t *timer) {
  auto *server = static_cast<ko_named_pipe_server_t *>(timer->data);
  // While descriptors are still short the repeating timer stays armed, and this looks again at the
  // next tick. A cleared flag means that nothing waits.
  if (!server->deferred || ko::msgbus::os_descriptors_short(kDescriptorHeadroom)) return;
  uv_timer_stop(timer);
  server->deferred = false;
  KO_MSGBUS_LOG(server->logger, KO_LOG_SEV_WARNING,
                "descriptors are available again, pipe <%s> takes connections",
                server->pipe_name.c_str());
  accept_one(server);
}

// Returns true when the connection has been left waiting and the timer armed. If the timer cannot
// be set up it returns false and the caller accepts despite the shortage: without a timer nothing
// would come back to the waiting connection.
bool defer_if_short(ko_named_pipe_server_t *server) {
  if (!ko::msgbus::os_descriptors_short(kDescriptorHeadroom)) return false;
  if (!server->retry_open) {
    if (uv_timer_init(server->loop, &server->retry) != 0) return false;
    server->retry.data = server;
    server->retry_open = true;
  }
  server->deferred = true;
  uv_timer_start(&server->retry, retry_deferred, kDeferredAcceptRetryMs, kDeferredAcceptRetryMs);
  KO_MSGBUS_LOG(server->logger, KO_LOG_SEV_WARNING,
                "fewer than %d descriptors left, pipe <%s> takes no connection for now",
                kDescriptorHeadroom, server->pipe_name.c_str());
  return true;
}

void on_new_connection(uv_stream_t *listening, int status) {
  auto *server = static_cast<ko_named_pipe_server_t *>(listening->data);
  KO_MSGBUS_LOG(server->logger, KO_LOG_SEV_DEBUG,
                "New connection on pipe name <%s> with status <%d>, provider: %p",
                server->pipe_name.c_str(), status, static_cast<void *>(server->auth_handler));
  if (status < 0) {
    // The event library dropped a connection it could not take a descriptor
    // for (it keeps one in reserve for that).
    if (status == UV_EMFILE || status == UV_ENFILE)
      KO_MSGBUS_LOG(server->logger, KO_LOG_SEV_WARNING,
                    "a connection to pipe <%s> was refused: no descriptor left",
                    server->pipe_name.c_str());
    return;
  }
  if (defer_if_short(server)) return;
  accept_one(server);
}

// Makes a connection, hands it the server's handlers and starts the accept. The handlers are read
// at this moment, so setting others on the server later does not affect connections made before.
void accept_one(ko_named_pipe_server_t *server) {
  ko_named_pipe_connection_t *connection = nullptr;
  if (ko_named_pipe_connection_create(server->event_loop, &connection) != KO_OK) return;
  if (server->logger != nullptr) ko_named_pipe_connection_set_logger(connection, server->logger);
  ko_named_pipe_connection_set_auth_handler(connection, server->auth_handler);
  ko_named_pipe_connection_set_passphrase_handler(connection, server->passphrase_handler);
  try {
    // Listed before the accept starts, so that on_accepted and stop can find the connection from
    // the first moment.
    server->pending.push_back(connection);
  } catch (const std::bad_alloc &) {
    ko_named_pipe_connection_release(connection);
    return;
  }
  int rc = ko_named_pipe_connection_accept(connection, server->crypto_provider, &server->listening,
                                           on_accepted, server);
  if (rc != KO_OK) {
    // One past its user's bound was told of by the bus, a line a minute.
    if (rc != KO_ERROR_BUFFER_CAPACITY)
      KO_MSGBUS_LOG(server->logger, KO_LOG_SEV_ERROR, "Failed to accept the connection <%d>.", rc);
    drop_pending(server, connection);
  }
}

// Binds, opens the mode, then listens, in that order, so the socket takes no connection before its
// mode is set. Each failure returns KO_ERROR_MSGBUS_IO with the libuv cause only in the log, and
// leaves closing the handle to the caller. An overlong path is refused before bind and creates no
// socket file.
int listen_on(ko_named_pipe_server_t *server, const std::string &path) {
  int rc = path.size() > ko::msgbus::max_socket_path_length()
               ? UV_ENAMETOOLONG
               : uv_pipe_bind(&server->listening, path.c_str());
  if (rc != 0) {
    KO_MSGBUS_LOG(server->logger, KO_LOG_SEV_ERROR, "pipe bind failed - uv error <%d> <%s>", rc,
                  uv_strerror(rc));
    return KO_ERROR_MSGBUS_IO;
  }
  // Every local user may connect (each connection authenticates its peer).
  // The mode is given to the socket file itself after bind: the process-wide
  // file-creation mask stays untouched.
  rc = ko::msgbus::open_to_local_users(&server->listening);
  if (rc != 0) {
    KO_MSGBUS_LOG(server->logger, KO_LOG_SEV_ERROR, "pipe chmod failed - uv error <%d> <%s>", rc,
                  uv_strerror(rc));
    return KO_ERROR_MSGBUS_IO;
  }
  rc = uv_listen(reinterpret_cast<uv_stream_t *>(&server->listening), 128, on_new_connection);
  if (rc != 0) {
    KO_MSGBUS_LOG(server->logger, KO_LOG_SEV_ERROR, "pipe listen failed - uv error <%d> <%s>", rc,
                  uv_strerror(rc));
    return KO_ERROR_MSGBUS_IO;
  }
  return KO_OK;
}

}  // namespace

extern "C" {

// The server keeps the plain event loop pointer and takes no reference here, so the loop must
// outlive the server and run until its handles have closed. No handle is opened yet; that is left
// to start.
KO_API int ko_named_pipe_server_create(ko_event_loop_t *event_loop,
                                       ko_named_pipe_server_t **server) {
  if (event_loop == nullptr || server == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *server = nullptr;
  uv_loop_t *loop = nullptr;
  if (ko_event_loop_get_loop_impl(event_loop, &loop) != KO_OK || loop == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  auto *s = new (std::nothrow) ko_named_pipe_server_s();
  if (s == nullptr) return KO_ERROR_NO_MEMORY;
  s->event_loop = event_loop;
  s->loop = loop;
  *server = s;
  return KO_OK;
}

KO_API int ko_named_pipe_server_set_logger(ko_named_pipe_server_t *server, ko_logger_t *logger) {
  if (server == nullptr || logger == nullptr) return KO_ERROR_BAD_ARGUMENT;
  server->logger = logger;
  return KO_OK;
}

KO_API int ko_named_pipe_server_set_auth_handler(ko_named_pipe_server_t *server,
                                                 ko_msgbus_auth_handler_s *handler) {
  if (server == nullptr) return KO_ERROR_BAD_ARGUMENT;
  server->auth_handler = handler;
  return KO_OK;
}

KO_API int ko_named_pipe_server_set_passphrase_handler(ko_named_pipe_server_t *server,
                                                       ko_msgbus_passphrase_handler_s *handler) {
  if (server == nullptr) return KO_ERROR_BAD_ARGUMENT;
  server->passphrase_handler = handler;
  return KO_OK;
}

KO_API int ko_named_pipe_server_set_msgbus(ko_named_pipe_server_t *server, ko_msgbus_s *bus) {
  if (server == nullptr) return KO_ERROR_BAD_ARGUMENT;
  server->bus = bus;
  return KO_OK;
}

// The string belongs to the server: a later successful start or the final delete can invalidate
// the pointer. Before the first successful start the result is null with KO_OK, and after a stop
// the old name can still be read.
KO_API int ko_named_pipe_server_get_pipe_name(ko_named_pipe_server_t *server, const char **path) {
  if (server == nullptr || path == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *path = server->has_name ? server->pipe_name.c_str() : nullptr;
  return KO_OK;
}

KO_API int ko_named_pipe_server_get_msgbus(ko_named_pipe_server_t *server, ko_msgbus_s **bus) {
  if (server == nullptr || bus == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *bus = server->bus;
  return KO_OK;
}

KO_API int ko_named_pipe_server_start(ko_named_pipe_server_t *server,
                                      ko_msgbus_crypto_provider_s *crypto_provider,
                                      const char *name, ko_named_pipe_server_cb_t callback,
                                      void *data) try {
  if (server == nullptr) return KO_OK;
  if (name == nullptr || server->listening_open) return KO_ERROR_BAD_ARGUMENT;
  std::string path;
  int rc = ko::msgbus::socket_folder(&path);
  if (rc != KO_OK) return rc;
  if (ko::msgbus::prepare_socket_folder(path.c_str()) != KO_OK)
    KO_MSGBUS_LOG(server->logger, KO_LOG_SEV_WARNING, "cannot prepare the pipe folder <%s>",
                  path.c_str());
  path += name;
  if (path.size() > kMaxPathLength) path.resize(kMaxPathLength);

  server->crypto_provider = crypto_provider;
  server->callback = callback;
  server->callback_data = data;
  if (uv_pipe_init(server->loop, &server->listening, 0) != 0) return KO_ERROR_MSGBUS_IO;
  server->listening.data = server;
  // From here the handle is registered with the loop, so even a failed bind must go through
  // uv_close instead of being dropped.
  server->listening_open = true;
  rc = listen_on(server, path);
  if (rc != KO_OK) {
    close_listening(server);
    return rc;
  }
  server->pipe_name = path;
  server->has_name = true;
  KO_MSGBUS_LOG(server->logger, KO_LOG_SEV_DEBUG, "Name pipe server started for pipe <%s>",
                path.c_str());
  return KO_OK;
} catch (const std::bad_alloc &) {
  return KO_ERROR_NO_MEMORY;
}

KO_API int ko_named_pipe_server_stop(ko_named_pipe_server_t *server) {
  if (server == nullptr) return KO_OK;
  // Takes each connection out of the list before closing it. If the close reports back through
  // on_accepted, drop_pending finds nothing, and the loop holds no iterator that such a change
  // could invalidate.
  while (!server->pending.empty()) {
    ko_named_pipe_connection_t *connection = server->pending.front();
    server->pending.pop_front();
    ko_named_pipe_connection_close(connection, 0);
    ko_named_pipe_connection_release(connection);
  }
  close_listening(server);
  KO_MSGBUS_LOG(server->logger, KO_LOG_SEV_DEBUG, "Named pipe server stopped for pipe <%s>",
                server->pipe_name.c_str());
  return KO_OK;
}

// Frees at once when no handle was opened or all have closed; otherwise the delete comes from the
// last close callback, which needs the loop to run. Pending connections lose the creation
// reference here without being closed first; stop is the call that closes them.
KO_API int ko_named_pipe_server_release(ko_named_pipe_server_t *server) {
  if (server == nullptr) return KO_OK;
  KO_MSGBUS_LOG(server->logger, KO_LOG_SEV_DEBUG, "Name pipe server destroys");
  for (ko_named_pipe_connection_t *connection : server->pending)
    ko_named_pipe_connection_release(connection);
  server->pending.clear();
  server->released = true;
  close_listening(server);
  maybe_free(server);
  return KO_OK;
}

}  // extern "C"
