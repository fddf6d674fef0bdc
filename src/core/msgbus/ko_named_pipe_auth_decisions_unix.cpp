// Linux peer verification decisions: the accepting side's check of the
// connecting process by its kernel-reported pid (locally, or through the
// broker's name service), the cache of images that failed recently, and the
// final verification after the descriptor exchange. Whatever reads the
// peer's files runs as a job on the hashing threads (ko_peer_check_jobs.h);
// the decisions here run on the i/o thread with the jobs' results.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/msgbus/ko_broker_protocol.h"
#include "core/msgbus/ko_message_internal.h"
#include "core/msgbus/ko_msgbus_internal.h"
#include "core/msgbus/ko_msgbus_log.h"
#include "core/msgbus/ko_named_pipe_auth_internal.h"
#include "core/msgbus/ko_named_pipe_pid_validation.h"
#include "core/msgbus/ko_peer_check_jobs.h"
#include "core/msgbus/ko_peer_exe_failures.h"
#include "core/msgbus/ko_peer_exe_validation_failed_map.h"
#include "utils/common/ko_sysroot.h"

// The time in seconds of the last change to a failed-validation cache
// (defined with the bus object).
extern "C" KO_API int32_t last_time_map_updated;

namespace {

namespace proto = ko::broker_protocol;
using ko::msgbus::kFailureWindow;
using ko::msgbus::peer_check_input;
using ko::msgbus::peer_check_kind;
using ko::msgbus::peer_check_result;

constexpr int kRefused = KO_ERROR_MSGBUS_UNTRUSTED;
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

using ko::msgbus::auth::told_logger;

ko::msgbus::failed_admissions *memory_of(const ko_named_pipe_auth_t *a) {
  return ko_msgbus_get_failed_admissions(a->bus);
}

// Remembers the failure of the running image, with the signature file
// read beside it (or the folder that had none), for the peer's user: what
// was judged, not the text of its path, which the peer's own mount
// namespace decides.
void remember_failure(ko_named_pipe_auth_t *a, const ko::msgbus::image_identity &image,
                      const ko::msgbus::signature_place &signature) {
  ko::msgbus::failed_admissions *memory = memory_of(a);
  const auto now = static_cast<int32_t>(time(nullptr));
  const auto failure = ko::msgbus::failure_of(a->kernel_uid, image, signature);
  if (memory == nullptr || !failure) return;
  memory->remember(*failure, now);
  KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG, "failed-validation cache holds <%u> entries",
                static_cast<unsigned>(memory->size()));
  set_last_change(now);
}

void refuse_as_failed_lately(ko_named_pipe_auth_t *a) {
  KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG,
                "peer process <%d> of uid <%d> refused at once, its image failed for that user "
                "lately",
                a->kernel_pid, a->kernel_uid);
  // The failure was told when it happened: its repeats are counted.
  if (a->server && a->told_open)
    ko::msgbus::failure_notes::of_process().only_count(a->kernel_uid, &a->told);
  a->trust_level = KO_TRUST_LEVEL_LIMITED;
  ko::msgbus::auth::finish(a, kRefused);
}

void start_negotiation(ko_named_pipe_auth_t *a, const char *failure_text) {
  a->trust_level = 0;
  ko::msgbus::auth::negotiate(a);
  if (a->finished || a->deferred_status != 0) {
    KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR, failure_text, static_cast<long>(a->socket_fd),
                  a->deferred_status != 0 ? a->deferred_status : a->status);
    a->trust_level = KO_TRUST_LEVEL_LIMITED;
  }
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

// ---- the checks off the loop ----
// Each runs on the hashing threads in the turn of the peer's user (as the
// kernel reports it for the socket); it holds a reference on the
// authentication, and its result is dropped when the authentication has
// ended meanwhile (its time-out, or its connection's end).

void check_done(void *data, const peer_check_result &result) {
  auto *a = static_cast<ko_named_pipe_auth_t *>(data);
  a->check_job = nullptr;
  const auto next = a->after_check;
  a->after_check = nullptr;
  if (!a->finished && next != nullptr) next(a, result);
  ko_named_pipe_auth_release(a);  // the reference of the job
}

// The input of a check of this authentication's peer; it may throw
// std::bad_alloc.
peer_check_input check_input(ko_named_pipe_auth_t *a, peer_check_kind kind) {
  peer_check_input in;
  in.kind = kind;
  in.provider = a->crypto_provider;
  in.logger = told_logger(a);
  in.peer.pid = a->kernel_pid;
  in.peer.uid = a->kernel_uid;
  in.peer.gid = a->kernel_gid;
  in.peer.this_side_server = a->server;
  in.peer.announced_pid = a->peer.pid;
  if (!a->server) in.peer.socket_path = server_socket_path(a);
  return in;
}

// Queues the check; next continues with its result. False when it could
// not be queued.
bool queue_check(ko_named_pipe_auth_t *a, peer_check_input in,
                 void (*next)(ko_named_pipe_auth_t *, const peer_check_result &)) {
  a->after_check = next;
  ko_named_pipe_auth_add_ref(a);
  if (ko::msgbus::peer_check_queue(a->loop, std::move(in), check_done, a, &a->check_job) != KO_OK) {
    a->after_check = nullptr;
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

// The verdict a reply of the broker carries, or null when it is none: no
// reply, an error, or a reply that carries the request's own properties back.
const char *verdict_of(int status, ko_message_t *reply) {
  if (status != KO_OK || reply == nullptr) return nullptr;
  const char *type = nullptr;
  if (ko_message_get_property(reply, proto::kPropNameServiceRequestType, &type) == KO_OK &&
      type != nullptr)
    return nullptr;
  const char *verdict = nullptr;
  if (ko_message_get_property(reply, proto::kPropServiceName, &verdict) != KO_OK) return nullptr;
  return verdict;
}

// Only the broker's explicit positive verdict admits the peer.
bool verdict_admits(int status, ko_message_t *reply) {
  const char *verdict = verdict_of(status, reply);
  return verdict != nullptr && std::strcmp(verdict, proto::kVerifiedVerdict) == 0;
}

// The broker's explicit negative verdict on the process: the only failure
// of this path that tells something about the peer's image. No answer, an
// error, or any other text does not.
bool verdict_refuses(int status, ko_message_t *reply) {
  const char *verdict = verdict_of(status, reply);
  return verdict != nullptr && std::strcmp(verdict, proto::kNotVerifiedVerdict) == 0;
}

// The broker refused a process that was still the one identified before
// the request: a verdict on its files, remembered. Any other refusal (the
// process ended or ran exec meanwhile, which the broker answers the same
// way) is not.
void after_still_same(ko_named_pipe_auth_t *a, const peer_check_result &r) {
  if (r.passed) remember_failure(a, a->image, a->signature);
  ko::msgbus::auth::finish(a, kRefused);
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
  const bool refuses = verdict_refuses(status, reply);
  if (reply != nullptr) ko_message_release(reply);
  ko_msgbus_request_release(request);
  ko_msgbus_endpoint_release(r->endpoint);
  delete r;
  if (!a->finished) {
    if (!admits) {
      KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR,
                    "Failed peer_id validation via broker for peer pipe handle=<%ld> ,<%d>, "
                    "authentication failed.",
                    static_cast<long>(a->socket_fd), status != KO_OK ? status : lookup);
      a->trust_level = KO_TRUST_LEVEL_LIMITED;
      bool asked = false;
      if (refuses && a->image_known) {
        try {
          peer_check_input in = check_input(a, peer_check_kind::still_same);
          in.process = a->process;
          asked = queue_check(a, std::move(in), after_still_same);
        } catch (const std::bad_alloc &) {
        }
      }
      if (!asked) ko::msgbus::auth::finish(a, kRefused);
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
    KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_INFO,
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
    KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR,
                  "Failed to create the pipe name request message - error <%d>", rc);
    if (m != nullptr) ko_message_release(m);
    return false;
  }
  m->header.destination_pid = broker_pid;
  KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_INFO, "sending peer_id=%s for valdation",
                peer_id.c_str());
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
        KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_INFO, "peer_id valdation request sent");
      }
    }
    if (rc != KO_OK) ko_msgbus_endpoint_release(endpoint);
  }
  ko_message_release(m);
  return rc == KO_OK;
}

// ---- the accepting side's check by pid ----

// The local check's result: decides the outcome or starts the negotiation.
void after_local_check(ko_named_pipe_auth_t *a, const peer_check_result &r) {
  if (r.refused_as_failed_lately) {
    refuse_as_failed_lately(a);
    return;
  }
  if (!r.passed) {
    KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR, "ko_peer_process_sig_verify failed");
    KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR,
                  "Failed peer_id validation via within process for peer pipe handle=<%ld> "
                  ",<%d>, authentication failed.",
                  static_cast<long>(a->socket_fd), a->kernel_pid > 0 ? 0 : -1);
    a->trust_level = KO_TRUST_LEVEL_LIMITED;
    if (r.about_image) remember_failure(a, r.image, r.signature);
    ko::msgbus::auth::finish(a, kRefused);
    return;
  }
  KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG,
                "ko_peer_process_sig_verify passed, now trying named pipe auth via negotiate...");
  start_negotiation(a,
                    "Failed peer_id validation via broker for peer pipe handle=<%ld> ,<%d>, "
                    "authentication failed.");
}

// The running image's identity is known (or cannot be had): the image's
// recent failure for the peer's user refuses it at once, else the broker is
// asked.
void after_identify(ko_named_pipe_auth_t *a, const peer_check_result &r) {
  a->image_known = r.image_known;
  a->image = r.image;
  a->signature = r.signature;
  a->process = r.process;
  if (r.image_known && memory_of(a) != nullptr &&
      memory_of(a)->refuses(a->kernel_uid, r.image, r.signature,
                            static_cast<int64_t>(time(nullptr)))) {
    refuse_as_failed_lately(a);
    return;
  }
  KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG,
                "validating peer id <%d>,<%s> via broker, sending request...", a->kernel_pid,
                a->peer_exe.c_str());
  // Without a broker to ask, or a request that cannot go out, the peer is
  // refused at once: nothing would ever admit it. That says nothing about
  // its image, which is not remembered.
  if (!ko_verify_pid_from_broker(a)) ko::msgbus::auth::finish(a, kRefused);
}

// ---- the connecting side's check of the server by pid ----

void after_server_check(ko_named_pipe_auth_t *a, const peer_check_result &r) {
  a->server_check_passed = r.passed;
  const auto next = a->after_server_check;
  a->after_server_check = nullptr;
  if (next != nullptr) next(a);
}

// ---- final verification ----

void after_passed_files(ko_named_pipe_auth_t *a, const peer_check_result &r) {
  if (r.passed) {
    ko_message_auth_info_set_attribute(a->peer_info, KO_MESSAGE_AUTH_INFO_ISSUER, r.issuer.c_str());
    ko_message_auth_info_set_attribute(a->peer_info, KO_MESSAGE_AUTH_INFO_SUBJECT,
                                       r.subject.c_str());
    a->trust_level = KO_TRUST_LEVEL_TRUSTED;
  }
  ko::msgbus::auth::finish(a, a->trust_level == KO_TRUST_LEVEL_TRUSTED ? KO_OK : kRefused);
}

// A descriptor of the job's own, so that the authentication may close its
// own at any time; -1 for none.
int own_copy(int fd) {
  return fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
}

}  // namespace

namespace ko::msgbus::auth {

void server_precheck(ko_named_pipe_auth_t *a) {
  const auto now = static_cast<int64_t>(time(nullptr));
  KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG,
                "latest_time=%d and last_time_map_updated=%d and diff=%d", static_cast<int>(now),
                last_change(), static_cast<int>(now - last_change()));
  if (now - last_change() > kFailureWindow && memory_of(a) != nullptr) {
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG, "removing all Peer_id from cache");
    memory_of(a)->clear();
    KO_MSGBUS_LOG(a->logger, KO_LOG_SEV_DEBUG, "Peer_id from cache removed");
  }
  const std::string broker = broker_executable();
  // A pipe server without a bus has no broker to ask: it checks locally.
  const bool local = a->bus == nullptr || strcasecmp(a->own_exe.c_str(), broker.c_str()) == 0 ||
                     strcasecmp(a->peer_exe.c_str(), broker.c_str()) == 0;
  bool queued = false;
  try {
    peer_check_input in =
        check_input(a, local ? peer_check_kind::local : peer_check_kind::identify);
    // The local check refuses unread an image that failed for this user
    // lately; the broker's path looks its image up once it is identified.
    if (local && memory_of(a) != nullptr)
      in.failed_lately = memory_of(a)->recent_of(a->kernel_uid, now);
    queued = queue_check(a, std::move(in), local ? after_local_check : after_identify);
  } catch (const std::bad_alloc &) {
  }
  if (!queued) {
    KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR,
                  "Failed peer_id validation for peer pipe handle=<%ld>, its check could not be "
                  "started, authentication failed.",
                  static_cast<long>(a->socket_fd));
    finish(a, kRefused);
  }
}

bool client_precheck(ko_named_pipe_auth_t *a, void (*next)(ko_named_pipe_auth_t *auth)) {
  a->server_check_passed = false;
  if (a->kernel_pid <= 0) return false;
  a->after_server_check = next;
  bool queued = false;
  try {
    queued = queue_check(a, check_input(a, peer_check_kind::server_by_pid), after_server_check);
  } catch (const std::bad_alloc &) {
  }
  if (!queued) a->after_server_check = nullptr;
  return queued;
}

void final_verification(ko_named_pipe_auth_t *a) {
  a->trust_level = KO_TRUST_LEVEL_LIMITED;
  bool queued = false;
  try {
    peer_check_input in = check_input(a, peer_check_kind::passed_files);
    in.exe_fd = own_copy(a->exe_fd);
    in.sig_fd = own_copy(a->sig_fd);
    in.passphrase_handler = a->passphrase_handler;
    in.product_id = a->peer.product_id;
    in.passphrase.assign(a->peer.passphrase.begin(), a->peer.passphrase.end());
    queued = queue_check(a, std::move(in), after_passed_files);
  } catch (const std::bad_alloc &) {
  }
  if (!queued) {
    KO_MSGBUS_LOG(told_logger(a), KO_LOG_SEV_ERROR,
                  "the check of the files peer <%d> passed could not be started, rejecting "
                  "connection.",
                  a->kernel_pid);
    finish(a, kRefused);
  }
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
