// Linux peer verification decisions: the accepting side's check of the
// connecting process by its kernel-reported pid (locally, or through the
// broker's name service), the cache of executables that failed recently,
// and the final verification after the descriptor exchange.
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/msgbus/ko_broker_protocol.h"
#include "core/msgbus/ko_message_internal.h"
#include "core/msgbus/ko_msgbus_auth_engine.h"
#include "core/msgbus/ko_msgbus_internal.h"
#include "core/msgbus/ko_msgbus_log.h"
#include "core/msgbus/ko_named_pipe_auth_internal.h"
#include "core/msgbus/ko_named_pipe_folder.h"
#include "core/msgbus/ko_named_pipe_pid_validation.h"
#include "core/msgbus/ko_peer_exe_validation_failed_map.h"
#include "utils/common/ko_sysroot.h"

// The time in seconds of the last change to a failed-validation cache
// (defined with the bus object).
extern "C" KO_API int32_t last_time_map_updated;

namespace {

namespace proto = ko::broker_protocol;

constexpr int kRefused = KO_ERROR_MSGBUS_UNTRUSTED;
// How long, in seconds, an executable that failed is refused at once.
constexpr int64_t kFailureWindow = 5;
constexpr const char kBrokerExecutable[] = "/opt/Quarno/agent/bin/kosvc";

int32_t last_change() {
  return std::atomic_ref<int32_t>(last_time_map_updated).load(std::memory_order_relaxed);
}
void set_last_change(int32_t now) {
  std::atomic_ref<int32_t>(last_time_map_updated).store(now, std::memory_order_relaxed);
}

std::string broker_executable() {
  ko_temp_buffer_t buf = KO_TEMP_BUFFER_INITIALIZER;
  std::string path = kBrokerExecutable;
  if (ko_sysroot_path(kBrokerExecutable, &buf) == KO_OK)
    path = static_cast<const char *>(ko_temp_buffer_get(&buf));
  ko_temp_buffer_uninit(&buf);
  return path;
}

ko_peer_exe_validation_failed_map_t *cache_of(const ko_named_pipe_auth_t *a) {
  return ko_msgbus_get_peer_exe_validation_failed_map(a->bus);
}

void remember_failure(ko_named_pipe_auth_t *a) {
  ko_peer_exe_validation_failed_map_t *cache = cache_of(a);
  const auto now = static_cast<int32_t>(time(nullptr));
  if (cache != nullptr && !a->peer_exe.empty()) {
    ko_peer_exe_validation_failed_map_add_entry(cache, a->peer_exe.c_str(),
                                                static_cast<uint32_t>(now));
    uint32_t entries = 0;
    ko_peer_exe_validation_failed_map_size(cache, &entries);
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG, "failed-validation cache holds <%u> entries",
                  static_cast<unsigned>(entries));
  }
  set_last_change(now);
}

// True when the peer's executable failed no more than the window ago. An
// entry is not renewed by the attempts it refuses: it expires a fixed time
// after the failure that made it.
bool recently_failed(ko_named_pipe_auth_t *a, int64_t now) {
  ko_peer_exe_validation_failed_map_t *cache = cache_of(a);
  uint32_t t = 0;
  if (cache == nullptr || a->peer_exe.empty() ||
      ko_peer_exe_validation_failed_map_get_value(cache, a->peer_exe.c_str(), &t) != KO_OK)
    return false;
  if (t == 0) return false;
  if (now - static_cast<int64_t>(t) <= kFailureWindow) return true;
  ko_peer_exe_validation_failed_map_remove_entry(cache, a->peer_exe.c_str());
  return false;
}

void start_negotiation(ko_named_pipe_auth_t *a, const char *failure_text) {
  a->trust_level = 0;
  ko::msgbus::auth::negotiate(a);
  if (a->finished || a->deferred_status != 0) {
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_ERROR, failure_text, static_cast<long>(a->socket_fd),
                  a->deferred_status != 0 ? a->deferred_status : a->status);
    a->trust_level = KO_TRUST_LEVEL_LIMITED;
  }
}

// ---- the executable's digest, off the loop ----
// Taken on the bus's hashing threads, in turn with the other hashing for
// the peer's user (as the kernel reports it for the socket).

void digest_done(void *data, int) {
  auto *a = static_cast<ko_named_pipe_auth_t *>(data);
  a->digest_job = nullptr;
  if (!a->finished) a->after_digest(a);
  ko_named_pipe_auth_release(a);  // the reference of the work
}

// When the digest of the executable open as fd is not known yet, it is
// taken on the hashing threads and next continues afterwards: true.
// False when next is to run now (the digest is known, the file is refused
// by its kind or size, or the work could not be queued: next then finds no
// digest and the executable condition fails).
bool wait_for_digest(ko_named_pipe_auth_t *a, int fd, void (*next)(ko_named_pipe_auth_t *)) {
  if (fd < 0 || a->crypto_provider == nullptr || ko::msgbus::executable_digest_is_immediate(fd))
    return false;
  a->after_digest = next;
  ko_named_pipe_auth_add_ref(a);
  if (ko::msgbus::executable_digest_queue(a->loop, a->crypto_provider, fd, a->kernel_uid, a->logger,
                                          digest_done, a, &a->digest_job) != KO_OK) {
    ko_named_pipe_auth_release(a);
    return false;
  }
  return true;
}

// ---- the broker's verdict ----

// The pending verify-pid request of one authentication.
struct verify_request {
  ko_named_pipe_auth_t *auth;
  ko_msgbus_endpoint_t *endpoint;
};

// Only the broker's explicit positive verdict admits the peer.
bool verdict_admits(int status, ko_message_t *reply) {
  if (status != KO_OK || reply == nullptr) return false;
  // A reply that carries the request's own properties back is no verdict.
  const char *type = nullptr;
  if (ko_message_get_property(reply, proto::kPropNameServiceRequestType, &type) == KO_OK &&
      type != nullptr)
    return false;
  const char *verdict = nullptr;
  if (ko_message_get_property(reply, proto::kPropServiceName, &verdict) != KO_OK ||
      verdict == nullptr)
    return false;
  return std::strcmp(verdict, proto::kVerifiedVerdict) == 0;
}

int async_request_cb(int status, ko_message_t *reply, void *data, ko_msgbus_request_t *request) {
  auto *r = static_cast<verify_request *>(data);
  ko_named_pipe_auth_t *a = r->auth;
  const char *verdict = nullptr;
  const int lookup = reply != nullptr
                         ? ko_message_get_property(reply, proto::kPropServiceName, &verdict)
                         : KO_ERROR_NOT_FOUND;
  if (verdict != nullptr)
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG, "For peer_id validaton validation_result=%s",
                  verdict);
  const bool admits = verdict_admits(status, reply);
  if (reply != nullptr) ko_message_release(reply);
  ko_msgbus_request_release(request);
  ko_msgbus_endpoint_release(r->endpoint);
  delete r;
  if (!a->finished) {
    if (!admits) {
      KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_ERROR,
                    "Failed peer_id validation via broker for peer pipe handle=<%ld> ,<%d>, "
                    "authentication failed.",
                    static_cast<long>(a->socket_fd), status != KO_OK ? status : lookup);
      remember_failure(a);
      a->trust_level = KO_TRUST_LEVEL_LIMITED;
      ko::msgbus::auth::finish(a, kRefused);
    } else {
      KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG,
                    "validating peer_id via broker passed, now trying named pipe auth via "
                    "negotiate...");
      start_negotiation(a,
                        "Failed to exchange information for peer pipe handle=<%ld> ,<%d>, "
                        "authentication failed.");
    }
  }
  ko_named_pipe_auth_release(a);  // the reference of the pending request
  return 0;
}

// Asks the broker's name service whether the peer process is verified; the
// answer continues the authentication. False when nothing could be sent.
bool ko_verify_pid_from_broker(ko_named_pipe_auth_t *a) {
  ko_msgbus_t *bus = a->bus;
  const char *pipe = ko_msgbus_get_broker_pipe_name(bus);
  const int64_t broker_pid = ko_msgbus_get_broker_pid(bus);
  if (pipe == nullptr || broker_pid == -1) {
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_INFO,
                  "Broker information is not available, It seems Broker is not runnng....");
    return false;
  }
  ko_message_t *m = nullptr;
  int rc = ko_message_create(&m);
  const std::string peer_id = std::to_string(a->kernel_pid);
  if (rc == KO_OK)
    rc = ko_message_set_property(m, proto::kPropNameServiceRequestType,
                                 proto::kVerifyPeerPidRequest);
  if (rc == KO_OK) rc = ko_message_set_property(m, proto::kPropServiceName, "test");
  if (rc == KO_OK) rc = ko_message_set_property(m, proto::kPropPeerId, peer_id.c_str());
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_ERROR,
                  "Failed to create the pipe name request message - error <%d>", rc);
    if (m != nullptr) ko_message_release(m);
    return false;
  }
  m->header.destination_pid = broker_pid;
  KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_INFO, "sending peer_id=%s for valdation", peer_id.c_str());
  ko_msgbus_endpoint_t *endpoint = nullptr;
  rc = ko_msgbus_endpoint_create(bus, proto::kNameService, nullptr, &endpoint);
  if (rc == KO_OK) {
    ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_THREAD,
                              static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));
    ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
    auto *r = new (std::nothrow) verify_request{a, endpoint};
    ko_msgbus_request_t *request = nullptr;
    rc = r != nullptr ? KO_OK : KO_ERROR_NO_MEMORY;
    if (rc == KO_OK) {
      ko_named_pipe_auth_add_ref(a);  // for the pending request
      rc = ko_msgbus_async_send(endpoint, m, async_request_cb, r, &request);
      if (rc != KO_OK) {
        ko_named_pipe_auth_release(a);
        delete r;
      } else {
        KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_INFO, "peer_id valdation request sent");
      }
    }
    if (rc != KO_OK) ko_msgbus_endpoint_release(endpoint);
  }
  ko_message_release(m);
  return rc == KO_OK;
}

// ---- peers whose running image is hidden ----

// The kernel shows /proc/<pid>/exe only to processes that may trace pid:
// root, and the process's own user. An ordinary user's program therefore
// cannot look at the running image of a root broker or server, nor at a
// process of another user.
bool image_hidden(int32_t pid) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  struct stat st {};
  if (stat(link, &st) == 0) return false;
  return errno == EACCES || errno == EPERM;
}

// The socket path the server bound, as the kernel reports it for the
// connected socket ("" when there is none). The connect refused a socket
// bound at any other path than the one dialed, or found behind a link, so
// this is the path dialed.
std::string server_socket_path(ko_named_pipe_auth_t *a) {
  char path[4096];
  size_t size = sizeof path;
  if (uv_pipe_getpeername(a->stream, path, &size) != 0 || size == 0 || path[0] == '\0') return "";
  return std::string(path, size);
}

// Judges a peer whose running image this process may not examine, by what
// the kernel tells about it. The rule:
//  - The peer's user (from the socket's credentials) is root, or, when the
//    peer is the server, the owner of the folder that holds the server's
//    socket. Either could replace whatever listens on that path anyway, so
//    trusting them trusts nobody new. A peer of any other user is refused:
//    it could hand over any signed executable as its own.
//  - When the peer is the server, every folder from its socket's up to "/"
//    belongs to root or to the server's user and is writable by group or
//    others only with the sticky bit, so nobody else can have put a socket
//    of their own in its place.
//  - Once its process record has arrived (announced), the pid it announces
//    is the pid the kernel reports for the socket.
// The executable and signature file the peer passes are still judged by the
// manifest in full; what cannot be checked is that the executable passed is
// the one running, which root (or the socket folder's owner) is trusted for.
bool hidden_peer_trusted(ko_named_pipe_auth_t *a, bool announced) {
  bool trusted = a->kernel_pid > 0 && a->kernel_uid >= 0;
  if (trusted && announced) trusted = a->peer.pid == a->kernel_pid;
  std::string socket;
  if (trusted && a->server) {
    trusted = a->kernel_uid == 0;
  } else if (trusted) {
    socket = server_socket_path(a);
    trusted = ko::msgbus::socket_guarded_for(socket, static_cast<uid_t>(a->kernel_uid));
  }
  if (trusted)
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG,
                  "peer process <%d> of uid <%d> is judged by its credentials, its image being "
                  "hidden from this process",
                  a->kernel_pid, a->kernel_uid);
  else
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_ERROR,
                  "peer process <%d> of uid <%d> (announced pid <%d>, socket <%s>) hides its "
                  "image from this process and its credentials do not vouch for it",
                  a->kernel_pid, a->kernel_uid, a->peer.pid, socket.c_str());
  return trusted;
}

// ---- final verification ----

bool same_file(ko_named_pipe_auth_t *a) {
  if (a->kernel_pid == -1) {
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_ERROR,
                  "failed to even fallback approach for credentials, %d", kRefused);
    return false;
  }
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(a->kernel_pid));
  struct stat running {};
  if (stat(link, &running) != 0) {
    if (errno == EACCES || errno == EPERM) return hidden_peer_trusted(a, true);
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_ERROR, "pid to stat failed, %d", errno);
    return false;
  }
  KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG, "peer process inode via secure channel <%d>.",
                static_cast<int>(running.st_ino));
  struct stat passed {};
  if (a->exe_fd < 0 || fstat(a->exe_fd, &passed) != 0) {
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_ERROR, "uv_fs_fstat failed- uv error <%d> .", errno);
    return false;
  }
  KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG, "peer process inode <%d>.",
                static_cast<int>(passed.st_ino));
  return running.st_dev == passed.st_dev && running.st_ino == passed.st_ino;
}

// The accepting side's local check of the peer process by its signature
// file; decides the outcome or starts the negotiation.
void local_check(ko_named_pipe_auth_t *a) {
  if (!ko::msgbus::verify_process(a->crypto_provider, a->kernel_pid, a->kernel_uid, a->kernel_gid,
                                  a->logger, nullptr, false)) {
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_ERROR, "ko_peer_process_sig_verify failed");
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_ERROR,
                  "Failed peer_id validation via within process for peer pipe handle=<%ld> "
                  ",<%d>, authentication failed.",
                  static_cast<long>(a->socket_fd), a->kernel_pid > 0 ? 0 : -1);
    a->trust_level = KO_TRUST_LEVEL_LIMITED;
    remember_failure(a);
    ko::msgbus::auth::finish(a, kRefused);
    return;
  }
  KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG,
                "ko_peer_process_sig_verify passed, now trying named pipe auth via negotiate...");
  start_negotiation(a,
                    "Failed peer_id validation via broker for peer pipe handle=<%ld> ,<%d>, "
                    "authentication failed.");
}

// The rules of the peer's signature file over what it passed; finishes.
void judge_manifest(ko_named_pipe_auth_t *a) {
  ko::msgbus::manifest_check check;
  check.provider = a->crypto_provider;
  check.sig_fd = a->sig_fd;
  check.exe_fd = a->exe_fd;
  check.pid = a->kernel_pid;
  check.uid = a->kernel_uid;
  check.gid = a->kernel_gid;
  check.exe_digest = a->exe_digest;
  check.digest_computed = &a->digest_computed;
  check.may_read_executable = false;  // hashed off the loop before
  check.handshake = true;
  check.passphrase_handler = a->passphrase_handler;
  check.product_id = a->peer.product_id.empty() ? nullptr : a->peer.product_id.c_str();
  check.passphrase = a->peer.passphrase.data();
  check.passphrase_length = a->peer.passphrase.size();
  check.logger = a->logger;
  check.peer_info = a->peer_info;
  if (ko::msgbus::verify_manifest(check)) a->trust_level = KO_TRUST_LEVEL_TRUSTED;
  ko::msgbus::auth::finish(a, a->trust_level == KO_TRUST_LEVEL_TRUSTED ? KO_OK : kRefused);
}

}  // namespace

namespace ko::msgbus::auth {

void server_precheck(ko_named_pipe_auth_t *a) {
  const auto now = static_cast<int64_t>(time(nullptr));
  KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG,
                "latest_time=%d and last_time_map_updated=%d and diff=%d", static_cast<int>(now),
                last_change(), static_cast<int>(now - last_change()));
  if (now - last_change() > kFailureWindow && cache_of(a) != nullptr) {
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG, "removing all Peer_id from cache");
    ko_peer_exe_validation_failed_map_clear(cache_of(a));
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG, "Peer_id from cache removed");
  }
  const std::string broker = broker_executable();
  // A pipe server without a bus has no broker to ask: it checks locally.
  const bool local = a->bus == nullptr || strcasecmp(a->own_exe.c_str(), broker.c_str()) == 0 ||
                     strcasecmp(a->peer_exe.c_str(), broker.c_str()) == 0;
  if (recently_failed(a, now)) {
    a->trust_level = KO_TRUST_LEVEL_LIMITED;
    finish(a, kRefused);
    return;
  }
  if (!local) {
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG,
                  "validating peer id <%d>,<%s> via broker, sending request...", a->kernel_pid,
                  a->peer_exe.c_str());
    // Without a broker to ask, or a request that cannot go out, the peer is
    // refused at once: nothing would ever admit it.
    if (!ko_verify_pid_from_broker(a)) {
      remember_failure(a);
      finish(a, kRefused);
    }
    return;
  }
  // The executable is hashed off the loop first when it has to be; the
  // check itself then only takes the digest from the cache.
  const int image = ko::msgbus::open_process_image(a->kernel_pid);
  const bool waiting = wait_for_digest(a, image, local_check);
  if (image >= 0) close(image);
  if (!waiting) local_check(a);
}

bool client_precheck_waits(ko_named_pipe_auth_t *a, void (*next)(ko_named_pipe_auth_t *auth)) {
  if (a->kernel_pid <= 0 || image_hidden(a->kernel_pid)) return false;
  const int image = ko::msgbus::open_process_image(a->kernel_pid);
  const bool waiting = wait_for_digest(a, image, next);
  if (image >= 0) close(image);
  return waiting;
}

bool client_precheck(ko_named_pipe_auth_t *a) {
  // The server's record has not arrived yet: its credentials and its
  // socket's folders decide whether the passphrase may go to it.
  if (a->kernel_pid > 0 && image_hidden(a->kernel_pid)) return hidden_peer_trusted(a, false);
  // Its executable was hashed off the loop before (client_precheck_waits):
  // only the digest remembered for it is used here.
  return ko::msgbus::verify_process(a->crypto_provider, a->kernel_pid, a->kernel_uid, a->kernel_gid,
                                    a->logger, nullptr, false);
}

void final_verification(ko_named_pipe_auth_t *a) {
  a->trust_level = KO_TRUST_LEVEL_LIMITED;
  if (!same_file(a)) {
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_ERROR,
                  "exchanged information are not matching, rejecting connection.");
    finish(a, kRefused);
    return;
  }
  KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG, "parties involved in auth are matched");
  // A descriptor the peer passed as its signature file is read only when
  // it is a regular file: a pipe, a socket or a device could hold the read.
  if (!ko::msgbus::is_regular_fd(a->sig_fd)) {
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_ERROR,
                  "peer sig fd <%d> is not a regular file, rejecting connection.", a->sig_fd);
    finish(a, kRefused);
    return;
  }
  if (!wait_for_digest(a, a->exe_fd, judge_manifest)) judge_manifest(a);
}

}  // namespace ko::msgbus::auth

// 1 when the path failed no more than the window ago (the authentication
// is then marked failed), else 0.
extern "C" KO_API int isRequestRecieved_WithInConfiguredSecond(ko_named_pipe_auth_t *auth,
                                                               void *cache, const char *path,
                                                               int64_t now) {
  if (auth == nullptr || cache == nullptr || path == nullptr) return 0;
  uint32_t t = 0;
  if (ko_peer_exe_validation_failed_map_get_value(
          static_cast<ko_peer_exe_validation_failed_map_t *>(cache), path, &t) != KO_OK ||
      t == 0 || now - static_cast<int64_t>(t) > kFailureWindow)
    return 0;
  auth->trust_level = KO_TRUST_LEVEL_LIMITED;
  auth->status = kRefused;
  return 1;
}

extern "C" KO_API int get_qyv_group_id(void) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd *found = nullptr;
  if (getpwnam_r("qyv", &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return -1;
  return static_cast<int>(found->pw_gid);
}

// The pid form over an authentication: its User and Group conditions use
// the kernel's ids stored in the authentication's peer info.
extern "C" KO_API int ko_peer_process_sig_verify(ko_named_pipe_auth_t *auth, int pid,
                                                 ko_logger_t *logger) {
  if (auth == nullptr) return 0;
  auth->trust_level = KO_TRUST_LEVEL_LIMITED;
  int uid = -1, gid = -1;
  ko_message_auth_info_get_attribute(auth->peer_info, KO_MESSAGE_AUTH_INFO_UID, &uid);
  ko_message_auth_info_get_attribute(auth->peer_info, KO_MESSAGE_AUTH_INFO_GID, &gid);
  const bool passed =
      ko::msgbus::verify_process(auth->crypto_provider, pid, uid, gid, logger, auth->peer_info);
  if (passed) auth->trust_level = KO_TRUST_LEVEL_TRUSTED;
  return passed ? 1 : 0;
}
