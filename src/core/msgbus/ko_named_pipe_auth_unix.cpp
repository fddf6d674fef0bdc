// Linux peer authentication of a pipe connection: both ends negotiate the
// authentication types, pass each other a descriptor of their executable
// with a description of themselves and a descriptor of their signature
// file, and judge each other by the signed manifest's rules. The accepting
// side first checks the connecting process by its kernel-reported pid.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <vector>

#include "core/msgbus/ko_msgbus_internal.h"
#include "core/msgbus/ko_msgbus_log.h"
#include "core/msgbus/ko_named_pipe_auth_state.h"
#include "core/msgbus/ko_named_pipe_folder.h"
#include "core/msgbus/ko_named_pipe_pid_validation.h"
#include "ko/ko_named_pipe_connection.h"

namespace records = ko::msgbus::auth_records;
using ko::msgbus::auth::told_logger;
using expect = ko_named_pipe_auth_s::expect;

namespace {

constexpr int kLocalFailure = KO_ERROR_MSGBUS_IO;    // 501
constexpr int kRefused = KO_ERROR_MSGBUS_UNTRUSTED;  // 512

// A descriptor the peer passed: its close reaches the peer's file system
// (a FUSE daemon is sent a flush, and may hold it), so it is closed off the
// loop, in the peer's turn of the hashing threads, when the authentication
// lets go of its descriptors.
void let_go_of(ko_named_pipe_auth_t *a, int *fd) {
  if (*fd < 0) return;
  try {
    a->let_go.push_back(*fd);
  } catch (const std::bad_alloc &) {
    close(*fd);
  }
  *fd = -1;
}

void handle_deleted(uv_handle_t *handle) {
  delete reinterpret_cast<uv_pipe_t *>(handle);
}

void timer_closed(uv_handle_t *handle) {
  delete reinterpret_cast<uv_timer_t *>(handle);
}

// The descriptor is closed here, through the C library, like every other
// descriptor of the handshake; libuv's own close of a handle would bypass it.
void close_send_handle(ko_named_pipe_auth_t *a) {
  if (a->send_handle == nullptr) return;
  const int fd = a->send_handle->io_watcher.fd;
  a->send_handle->io_watcher.fd = -1;
  uv_close(reinterpret_cast<uv_handle_t *>(a->send_handle), handle_deleted);
  a->send_handle = nullptr;
  if (fd >= 0) close(fd);
}

void stop_reading(ko_named_pipe_auth_t *a) {
  if (!a->reading) return;
  uv_read_stop(reinterpret_cast<uv_stream_t *>(a->stream));
  a->stream->data = a->stream_data;
  a->reading = false;
}

// Descriptors, send handle and timer; a check of the peer not yet started
// is dropped (one under way ends by itself, on descriptors of its own, and
// its result is not used). On the loop, the peer's descriptors are closed
// off it; at the last release, which may come after the loop ended, here.
void close_all(ko_named_pipe_auth_t *a, bool on_loop = true) {
  ko::msgbus::peer_check_cancel(a->check_job);
  let_go_of(a, &a->exe_fd);
  let_go_of(a, &a->sig_fd);
  let_go_of(a, &a->pending_fd);
  if (on_loop) {
    ko::msgbus::close_off_loop(a->kernel_uid, std::move(a->let_go));
  } else {
    for (int fd : a->let_go) close(fd);
  }
  a->let_go.clear();
  close_send_handle(a);
  if (a->timer != nullptr) {
    uv_timer_stop(a->timer);
    uv_close(reinterpret_cast<uv_handle_t *>(a->timer), timer_closed);
    a->timer = nullptr;
  }
  stop_reading(a);
}

// Settles the authentication's place among its user's failures told in
// full (the accepting side): whether its failure is told, with the count
// of the user's failures only counted before it; a pass gives the place
// back. The connecting side tells every failure.
bool settle_told(ko_named_pipe_auth_t *a, bool failed) {
  if (!a->server || !a->told_open) return failed;
  a->told_open = false;
  uint64_t untold = 0;
  const bool told =
      ko::msgbus::failure_notes::of_process().end(a->kernel_uid, a->told, failed, &untold);
  if (told && untold > 0)
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_ERROR,
                  "<%llu> more failed admissions of uid <%d> were not told one by one",
                  static_cast<unsigned long long>(untold), a->kernel_uid);
  return told;
}

// Calls the completion once, with a reference on the peer info for it.
void call_user_callback(ko_named_pipe_auth_t *a, int status) {
  if (a->finished) return;
  a->finished = true;
  close_all(a);
  ko_named_pipe_auth_add_ref(a);
  ko_message_auth_info_add_ref(a->peer_info);
  KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG, "named pipe <%p> stop reading...",
                static_cast<void *>(a->stream));
  if (status == KO_OK)
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG, "validating peer id via negotiate passed.");
  if (settle_told(a, status != KO_OK))
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_ERROR, "validating peer id via negotiate failed.");
  if (a->completion != nullptr)
    a->completion(a, status, a->data, a->peer_info);
  else
    ko_message_auth_info_release(a->peer_info);
  ko_named_pipe_auth_release(a);
}

void deferred_outcome(uv_timer_t *timer) {
  auto *a = static_cast<ko_named_pipe_auth_t *>(timer->data);
  call_user_callback(a, a->deferred_status);
}

void timeout_cb(uv_timer_t *timer) {
  auto *a = static_cast<ko_named_pipe_auth_t *>(timer->data);
  KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG,
                "Timedout while authentication, rejecting the connection.");
  a->trust_level = KO_TRUST_LEVEL_LIMITED;
  call_user_callback(a, kRefused);
}

// ---- writing ----

// Continues after a write of this authentication completed.
void after_write(ko_named_pipe_auth_t *a, int status, const char *what) {
  close_send_handle(a);
  const bool shared = a->ref_count.load(std::memory_order_acquire) > 1;
  if (!a->finished && shared) {
    if (status < 0) {
      KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR, "%s, rejecting connection- uv error <%d> .",
                    what, status);
      a->status = kRefused;
    }
    ko::msgbus::auth::negotiate(a);
  }
  ko_named_pipe_auth_release(a);  // the reference of the write
}

void types_written(uv_write_t *req, int status) {
  auto *a = static_cast<ko_named_pipe_auth_t *>(req->data);
  KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG,
                "auth_info_write_cb callback invoked with status <%d>.", status);
  after_write(a, status, "failed to exchange auth info");
}

void process_written(uv_write_t *req, int status) {
  auto *a = static_cast<ko_named_pipe_auth_t *>(req->data);
  KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG,
                "write2_process_fd_cb callback invocked with status <%d>.", status);
  after_write(a, status, "failed to exchange information");
}

void sig_written(uv_write_t *req, int status) {
  auto *a = static_cast<ko_named_pipe_auth_t *>(req->data);
  KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG, "write2_sig_cb callback invocked with status <%d>.",
                status);
  after_write(a, status, "failed to exchange information");
}

// Writes a.out, with fd as ancillary data when fd >= 0 (the descriptor then
// belongs to the write). 0 or a libuv error.
int write_record(ko_named_pipe_auth_t *a, int fd, uv_write_cb done) {
  uv_buf_t buf = uv_buf_init(a->out.data(), static_cast<unsigned int>(a->out.size()));
  a->write_req.data = a;
  uv_stream_t *stream = reinterpret_cast<uv_stream_t *>(a->stream);
  int rc;
  if (fd >= 0) {
    auto *h = new (std::nothrow) uv_pipe_t();
    if (h == nullptr) {
      close(fd);
      return UV_ENOMEM;
    }
    uv_pipe_init(a->loop, h, 0);
    rc = uv_pipe_open(h, fd);
    if (rc != 0) {
      close(fd);
      uv_close(reinterpret_cast<uv_handle_t *>(h), handle_deleted);
      return rc;
    }
    a->send_handle = h;
    rc = uv_write2(&a->write_req, stream, &buf, 1, reinterpret_cast<uv_stream_t *>(h), done);
    if (rc != 0) close_send_handle(a);
  } else {
    rc = uv_write(&a->write_req, stream, &buf, 1, done);
  }
  if (rc == 0) ko_named_pipe_auth_add_ref(a);  // until the write completes
  return rc;
}

void send_types(ko_named_pipe_auth_t *a, uint32_t types) {
  int rc = records::build_types(types, a->out);
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR,
                  "failed to serialize authentication types, rc <%d>", rc);
    ko::msgbus::auth::finish(a, kLocalFailure);
    return;
  }
  rc = write_record(a, -1, types_written);
  if (rc != 0) {
    KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR, "failed to write authentication types, <%d>",
                  rc);
    ko::msgbus::auth::finish(a, kLocalFailure);
  }
}

int open_own(const std::string &path) {
  return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

void send_process(ko_named_pipe_auth_t *a) {
  // A client checks the server before its passphrase leaves: off the loop,
  // and this step runs again once the check is done.
  if (!a->server && a->passphrase_handler != nullptr && !a->server_checked) {
    a->server_checked = true;
    if (ko::msgbus::auth::client_precheck(a, send_process)) return;
  }
  records::process_info me;
  me.passphrase.resize(kKoMsgbusMaxPassphrase);
  size_t size = kKoMsgbusMaxPassphrase;
  if (a->passphrase_handler != nullptr) {
    char product[kKoMsgbusProductIdSize] = {0};
    const int rc = a->passphrase_handler->ops->acquire(a->passphrase_handler, product,
                                                       me.passphrase.data(), &size);
    if (rc != KO_OK) {
      KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR, "couldn't acquire passphrase, returning %d",
                    rc);
      ko::msgbus::auth::finish(a, rc);
      return;
    }
    if (size > kKoMsgbusMaxPassphrase) {
      KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR,
                    "acquired passphrase size is greater than 1024");
      ko::msgbus::auth::finish(a, kLocalFailure);
      return;
    }
    me.product_id = product;
  } else {
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG,
                  "passphrase callback is not provided, so no challenge and response");
    size = 0;
  }
  me.passphrase.resize(size);
  // The passphrase leaves only for a server that passed the check by pid.
  if (!a->server && size > 0 && !a->server_check_passed) {
    ko::msgbus::auth::finish(a, kRefused);
    return;
  }
  if (a->own_exe.empty()) {
    KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR, "failed to get executable path");
    ko::msgbus::auth::finish(a, kLocalFailure);
    return;
  }
  const size_t slash = a->own_exe.rfind('/');
  me.exe_name = slash == std::string::npos ? a->own_exe : a->own_exe.substr(slash + 1);
  me.pid = static_cast<int32_t>(getpid());
  me.uid = static_cast<int32_t>(geteuid());
  me.gid = static_cast<int32_t>(getegid());
  // The running image itself.
  const int fd = open_own("/proc/self/exe");
  if (fd < 0) {
    KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR, "failed to open executable <%s>",
                  a->own_exe.c_str());
    ko::msgbus::auth::finish(a, kLocalFailure);
    return;
  }
  int rc = records::build_process(me, a->out);
  std::fill(me.passphrase.begin(), me.passphrase.end(), '\0');
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR, "failed to serialize_peer_fd <%d>", rc);
    close(fd);
    ko::msgbus::auth::finish(a, kLocalFailure);
    return;
  }
  rc = write_record(a, fd, process_written);
  if (rc != 0) {
    KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR,
                  "failed to exchange information, rejecting connection- uv error <%d> .", rc);
    ko::msgbus::auth::finish(a, kLocalFailure);
    return;
  }
  KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG, "started exchanging information between peers ");
}

void send_signature(ko_named_pipe_auth_t *a) {
  if (a->own_exe.empty()) {
    KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR, "failed to get executable path %d",
                  kLocalFailure);
    ko::msgbus::auth::finish(a, kLocalFailure);
    return;
  }
  const std::string sig = ko::msgbus::signature_path_of(a->own_exe);
  KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG, "executable %s presenting cert %s for authentication.",
                a->own_exe.c_str(), sig.c_str());
  const int fd = sig.empty() ? -1 : open_own(sig);
  if (fd < 0) {
    KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR, "failed to open executable %s",
                  a->own_exe.c_str());
    ko::msgbus::auth::finish(a, kLocalFailure);
    return;
  }
  int rc = records::build_signature(a->out);
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR, "failed to serialize peer sig fd rc <%d>", rc);
    close(fd);
    ko::msgbus::auth::finish(a, kLocalFailure);
    return;
  }
  rc = write_record(a, fd, sig_written);
  if (rc != 0) {
    KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR,
                  "failed to exchange information, rejecting connection- uv error <%d> .", rc);
    ko::msgbus::auth::finish(a, kLocalFailure);
  }
}

// ---- reading ----

void on_alloc(uv_handle_t *handle, size_t, uv_buf_t *buf) {
  auto *a = static_cast<ko_named_pipe_auth_t *>(handle->data);
  *buf = uv_buf_init(a->in_buf, sizeof a->in_buf);
}

// Takes every descriptor that arrived and keeps the one of the record. A
// record carries at most one, at its start (the kernel ends a read after
// the data that came with descriptors), so a second one, or one while the
// record's is still unused, is none of the protocol's: the descriptors are
// closed off the loop at once and false is answered (the peer is refused).
bool take_descriptors(ko_named_pipe_auth_t *a) {
  std::vector<int> fds = ko::msgbus::take_passed_descriptors(a->stream);
  if (fds.empty()) return true;
  if (a->pending_fd < 0 && fds.size() == 1) {
    a->pending_fd = fds.front();
    return true;
  }
  KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR,
                "peer passed <%zu> descriptors more than its record carries, rejecting connection.",
                fds.size() - (a->pending_fd < 0 ? 1 : 0));
  let_go_of(a, &a->pending_fd);
  ko::msgbus::close_off_loop(a->kernel_uid, std::move(fds));
  return false;
}

const char *read_error_text(expect kind) {
  switch (kind) {
    case expect::types:
      return "error in read_auth_info_cb, the other end probably closed the connection";
    case expect::process:
      return "error in read_peer_fd, the other end probably closed the connection";
    default:
      return "error in read_sig_fd, the other end probably closed the connection";
  }
}

// A whole record of the expected kind has arrived.
void handle_record(ko_named_pipe_auth_t *a, expect kind, ko_table_t *table) {
  if (kind == expect::types) {
    uint32_t types = 0;
    const int rc = records::parse_types(table, &types);
    if (rc != KO_OK) {
      KO_MSGBUS_LOG(
          told_logger(a), KO_LOG_SEV_ERROR,
          "read_auth_info_cb recieved unexpected format from peer, rejecting connection.");
      a->status = rc;
      return;
    }
    if (a->server) {
      KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_TRACE, "peer authentication types received <0x%08x>,",
                    types);
      a->negotiated = types & KO_MSGBUS_AUTH_CORE;
    } else {
      a->negotiated = types;
    }
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_TRACE, "peer authentication types negotiated <0x%08x>,",
                  a->negotiated);
    return;
  }
  int fd = a->pending_fd;
  a->pending_fd = -1;
  if (fd < 0) {
    KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR,
                  "Recieved unexpected handle from peer, rejecting connection.");
    a->status = kRefused;
    return;
  }
  if (kind == expect::process) {
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_TRACE, "recieved peer process fd <%d>,", fd);
    records::process_info info;
    int rc = records::parse_process(table, &info);
    // The product id names a folder of the configuration when the
    // passphrase is checked: only a plain name is taken.
    if (rc == KO_OK && !info.product_id.empty() &&
        !ko_msgbus_product_id_is_plain(info.product_id.c_str(), info.product_id.size()))
      rc = kRefused;
    if (rc != KO_OK) {
      KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR,
                    "Recieved unexpected protocol from peer, rejecting connection rc <%d>.", rc);
      let_go_of(a, &fd);
      a->status = rc;
      return;
    }
    a->peer = std::move(info);
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG, "information recived from peer %s %d %d %d",
                  a->peer.exe_name.c_str(), a->peer.pid, a->peer.uid, a->peer.gid);
    let_go_of(a, &a->exe_fd);
    a->exe_fd = fd;
    return;
  }
  const int rc = records::parse_signature(table);
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR,
                  "Recieved unexpected format from peer, rejecting connection.");
    let_go_of(a, &fd);
    a->status = rc == KO_ERROR_NOT_FOUND ? rc : kRefused;
    return;
  }
  KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_TRACE, "recieved peer sig fd <%d>,", fd);
  let_go_of(a, &a->sig_fd);
  a->sig_fd = fd;
}

void on_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf) {
  auto *a = static_cast<ko_named_pipe_auth_t *>(stream->data);
  if (a->finished) return;
  const expect kind = a->expecting;
  if (nread < 0) {
    KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR, "%s", read_error_text(kind));
    stop_reading(a);
    a->expecting = expect::none;
    a->status = kRefused;
    ko::msgbus::auth::negotiate(a);
    return;
  }
  if (nread == 0) {
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_TRACE, "No Data.");
    return;
  }
  if (!take_descriptors(a)) {
    stop_reading(a);
    a->expecting = expect::none;
    a->status = kRefused;
    ko::msgbus::auth::negotiate(a);
    return;
  }
  ko_table_t *table = nullptr;
  const int rc = a->reader.put(buf->base, static_cast<size_t>(nread), &table);
  if (rc == KO_ERROR_DESERIALIZE_NEED_MORE_DATA) return;  // the rest follows
  // One record per step: nothing more is read until the next step asks.
  stop_reading(a);
  a->expecting = expect::none;
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR,
                  "Recieved unexpected format from peer, rejecting connection.");
    let_go_of(a, &a->pending_fd);
    a->status = kind == expect::types && rc != kRefused ? rc : kRefused;
  } else {
    handle_record(a, kind, table);
    ko_table_release(table);
  }
  ko::msgbus::auth::negotiate(a);
}

void start_reading(ko_named_pipe_auth_t *a, expect kind) {
  switch (kind) {
    case expect::types:
      KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG,
                    "waiting for peer to write authentication types (supported/negotiated).");
      break;
    case expect::process:
      KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG, "waiting for peer to pass process info.");
      break;
    default:
      KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG, "waiting for peer to pass sig info.");
      break;
  }
  a->reader.reset();
  a->expecting = kind;
  a->stream_data = a->stream->data;
  a->stream->data = a;
  const int rc = uv_read_start(reinterpret_cast<uv_stream_t *>(a->stream), on_alloc, on_read);
  if (rc != 0) {
    a->stream->data = a->stream_data;
    a->expecting = expect::none;
    KO_MSGBUS_LOG(
        told_logger(a), KO_LOG_SEV_ERROR,
        kind == expect::types
            ? "waiting for peer authentication types (supported/negotiated) failed, "
              "rejecting connection- uv error <%d> ."
            : "waiting for peer information failed, rejecting connection- uv error <%d> .",
        rc);
    ko::msgbus::auth::finish(a, kLocalFailure);
    return;
  }
  a->reading = true;
}

void establish(ko_named_pipe_auth_t *a) {
  if ((a->negotiated & KO_MSGBUS_AUTH_CORE) == 0) {
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG,
                  "unsupported peer authentication, negotiated authentication types <0x%08x>.",
                  a->negotiated);
    ko::msgbus::auth::finish(a, kRefused);
    return;
  }
  if (a->core_step == 0)
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG, "starting msgbus core authentication.");
  const bool client = !a->server;
  switch (a->core_step++) {
    case 0:
      client ? send_process(a) : start_reading(a, expect::process);
      return;
    case 1:
      client ? start_reading(a, expect::process) : send_process(a);
      return;
    case 2:
      client ? send_signature(a) : start_reading(a, expect::signature);
      return;
    case 3:
      client ? start_reading(a, expect::signature) : send_signature(a);
      return;
    default:
      ko::msgbus::auth::final_verification(a);
      return;
  }
}

// The own executable's path and the peer's (kernel's view), and the
// kernel's credentials of the socket.
void read_kernel_view(ko_named_pipe_auth_t *a) {
  uv_os_fd_t fd = -1;
  int rc = KO_ERROR_MSGBUS_NO_CREDENTIALS;
  if (uv_fileno(reinterpret_cast<uv_handle_t *>(a->stream), &fd) == 0) {
    a->socket_fd = fd;
    rc = ko_named_pipe_credentials_get(fd, &a->kernel_pid, &a->kernel_uid, &a->kernel_gid);
  }
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG,
                  "some credentials are not recieved for pipe =<%ld> ,<%d>.", static_cast<long>(fd),
                  rc);
    a->kernel_pid = a->kernel_uid = a->kernel_gid = -1;
  }
  ko_message_auth_info_set_attribute(a->peer_info, KO_MESSAGE_AUTH_INFO_PID, a->kernel_pid);
  ko_message_auth_info_set_attribute(a->peer_info, KO_MESSAGE_AUTH_INFO_UID, a->kernel_uid);
  ko_message_auth_info_set_attribute(a->peer_info, KO_MESSAGE_AUTH_INFO_GID, a->kernel_gid);
  a->own_exe = ko::msgbus::exe_path_of(getpid());
  a->peer_exe = a->kernel_pid > 0 ? ko::msgbus::exe_path_of(a->kernel_pid) : "";
  KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG,
                "secure credentials recieved for pipe=<%d>, peer_id=<%d>, uid=<%d>, gid=<%d>, "
                "peer_exe_path=<%s>",
                a->socket_fd, a->kernel_pid, a->kernel_uid, a->kernel_gid, a->peer_exe.c_str());
  KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG,
                "Current process pid=<%d>, exe_path=<%s> and isserver=%d",
                static_cast<int>(getpid()), a->own_exe.c_str(), a->server ? 1 : 0);
}

}  // namespace

namespace ko::msgbus::auth {

void finish(ko_named_pipe_auth_t *a, int status) {
  if (a->finished) return;
  if (status != KO_OK) a->trust_level = KO_TRUST_LEVEL_LIMITED;
  if (a->in_start) {
    // The outcome is delivered from the loop, never from inside start.
    a->deferred_status = status;
    a->in_start = false;
    stop_reading(a);
    uv_timer_stop(a->timer);
    uv_timer_start(a->timer, deferred_outcome, 0, 0);
    a->status = status != KO_OK ? status : a->status;
    a->negotiation_step = 3;  // nothing more is started
    a->core_step = 5;
    return;
  }
  call_user_callback(a, status);
}

void negotiate(ko_named_pipe_auth_t *a) {
  if (a->finished || a->deferred_status != 0 || a->negotiation_step > 2) return;
  if (a->status != KO_OK) {
    finish(a, a->status);
    return;
  }
  switch (a->negotiation_step) {
    case 0:
      a->negotiation_step = 1;
      a->server ? start_reading(a, expect::types) : send_types(a, KO_MSGBUS_AUTH_CORE);
      return;
    case 1:
      a->negotiation_step = 2;
      a->server ? send_types(a, a->negotiated) : start_reading(a, expect::types);
      return;
    default:
      establish(a);
      return;
  }
}

void close_resources(ko_named_pipe_auth_t *auth) {
  close_all(auth, false);
}

}  // namespace ko::msgbus::auth

int ko_named_pipe_auth_set_passphrase_handler(ko_named_pipe_auth_t *auth,
                                              ko_msgbus_passphrase_handler_s *handler) {
  if (auth == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auth->passphrase_handler = handler;
  return KO_OK;
}

int ko_named_pipe_auth_set_auth_handler(ko_named_pipe_auth_t *auth, ko_msgbus_auth_handler_s *) {
  return auth == nullptr ? KO_ERROR_BAD_ARGUMENT : KO_OK;
}

int ko_named_pipe_auth_start(ko_named_pipe_auth_t *auth, unsigned int timeout_ms,
                             ko_named_pipe_auth_cb_t completion, void *data) {
  if (auth == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *timer = new (std::nothrow) uv_timer_t();
  if (timer == nullptr) return KO_ERROR_NO_MEMORY;
  uv_timer_init(auth->loop, timer);
  timer->data = auth;
  auth->timer = timer;
  auth->trust_level = 0;
  auth->completion = completion;
  auth->data = data;
  auth->timeout_ms = timeout_ms;
  // The loop's cached time is as old as its last wake-up: after a busy turn
  // (many packets, a long hash) the time-out would otherwise end early.
  uv_update_time(auth->loop);
  uv_timer_start(timer, timeout_cb, timeout_ms, 0);
  auth->in_start = true;
  read_kernel_view(auth);
  if (auth->server) {
    auth->told = ko::msgbus::failure_notes::of_process().begin(auth->kernel_uid);
    auth->told_open = true;
    ko::msgbus::auth::server_precheck(auth);
  } else {
    KO_MSGBUS_LOG(auth->logger, KO_LOG_SEV_DEBUG, "validating peer id <%d>,<%s> via negotiate...",
                  auth->kernel_pid, auth->peer_exe.c_str());
    ko::msgbus::auth::negotiate(auth);
    if (auth->deferred_status != 0 || (auth->finished && auth->status != 0))
      KO_MSGBUS_LOG(auth->logger, KO_LOG_SEV_ERROR,
                    "Failed to exchange information for peer pipe handle=<%ld> ,<%d>, "
                    "authentication failed.",
                    static_cast<long>(auth->socket_fd), auth->deferred_status);
  }
  auth->in_start = false;
  return KO_OK;
}

int ko_named_pipe_auth_stop(ko_named_pipe_auth_t *auth) {
  if (auth == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Ended by its connection before an outcome: not a failure of its own.
  if (!auth->finished) settle_told(auth, false);
  auth->finished = true;
  close_all(auth);
  return KO_OK;
}

bool ko_named_pipe_auth_admits_untrusted() {
  return false;
}
