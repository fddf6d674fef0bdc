// The peer checks that touch the peer's files, each run as one job on the
// hashing threads.
#include "core/msgbus/ko_peer_check_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <utility>

#include "core/msgbus/ko_msgbus_auth_engine.h"
#include "core/msgbus/ko_msgbus_log.h"
#include "core/msgbus/ko_named_pipe_folder.h"
#include "core/msgbus/ko_named_pipe_pid_validation.h"
#include "core/msgbus/ko_peer_hash_scheduler.h"
#include "ko/ko_result.h"

namespace ko::msgbus {

namespace {

void close_now(std::vector<int> &fds) {
  for (int fd : fds)
    if (fd >= 0) close(fd);
  fds.clear();
}

// The descriptors of a job that has them (-1 for none).
std::vector<int> descriptors_of(peer_check_input &in) {
  std::vector<int> fds;
  for (int *fd : {&in.exe_fd, &in.sig_fd}) {
    if (*fd < 0) continue;
    try {
      fds.push_back(*fd);
    } catch (const std::bad_alloc &) {
      close(*fd);
    }
    *fd = -1;
  }
  return fds;
}

}  // namespace

struct peer_check_job {
  uv_loop_t *loop = nullptr;
  hash_job *handle = nullptr;
  peer_check_input input;
  peer_check_result result;
  peer_check_done_cb done = nullptr;
  void *data = nullptr;

  // On the loop's thread, or on the hashing thread when the loop let go
  // of the job while it ran. A job that ran closed its descriptors itself;
  // one dropped before it started has them closed off the loop too.
  ~peer_check_job() {
    std::vector<int> left = descriptors_of(input);
    if (!left.empty()) {
      if (handle != nullptr)
        close_off_loop(input.peer.uid, std::move(left));
      else
        close_now(left);
    }
    std::fill(input.passphrase.begin(), input.passphrase.end(), '\0');
    if (input.logger != nullptr) ko_logger_dec_ref(input.logger);
    if (input.provider != nullptr) input.provider->ops->release(input.provider);
    if (input.passphrase_handler != nullptr)
      input.passphrase_handler->ops->release(input.passphrase_handler);
  }
};

namespace {

constexpr int kRefused = KO_ERROR_MSGBUS_UNTRUSTED;

// The kernel shows /proc/<pid>/exe only to processes that may trace pid:
// root, and the process's own user. An ordinary user's program therefore
// cannot look at the running image of a root broker or server, nor at a
// process of another user. The look itself follows the link into the
// image's file system.
enum class look { shown, hidden, failed };
look look_at_image(int32_t pid, struct stat *st) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  if (stat(link, st) == 0) return look::shown;
  return errno == EACCES || errno == EPERM ? look::hidden : look::failed;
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
bool hidden_peer_trusted(const peer_view &p, bool announced, ko_logger_t *logger) {
  bool trusted = p.pid > 0 && p.uid >= 0;
  if (trusted && announced) trusted = p.announced_pid == p.pid;
  if (trusted && p.this_side_server)
    trusted = p.uid == 0;
  else if (trusted)
    trusted = socket_guarded_for(p.socket_path, static_cast<uid_t>(p.uid));
  if (trusted)
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG,
                  "peer process <%d> of uid <%d> is judged by its credentials, its image being "
                  "hidden from this process",
                  p.pid, p.uid);
  else
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR,
                  "peer process <%d> of uid <%d> (announced pid <%d>, socket <%s>) hides its "
                  "image from this process and its credentials do not vouch for it",
                  p.pid, p.uid, p.announced_pid,
                  p.this_side_server ? "" : shown_path(p.socket_path).c_str());
  return trusted;
}

// The accepting side's check by pid. The image is opened first, so that the
// identity it is remembered by is that of the image judged, and the
// signature file the check reads is the one it is remembered with. A
// refusal is a verdict on those files only when the process was the same
// from the first look to the last (not gone, nor another image by exec).
void check_local(peer_check_job *j) {
  const peer_check_input &in = j->input;
  peer_check_result &r = j->result;
  process_identity before;
  const bool identified = identify_process(in.peer.pid, &before);
  const int image = open_process_image(in.peer.pid);
  if (image >= 0 && image_identity_of(image, &r.image)) r.image_known = true;
  signature_lookup signature;
  look_for_signature(in.peer.pid, &signature);
  r.signature = signature.place;
  const auto close_files = [&] {
    if (signature.fd >= 0) close(signature.fd);
    if (image >= 0) close(image);
  };
  if (r.image_known) {
    for (const failure_identity &failure : refusing(in.peer.uid, r.image, r.signature)) {
      if (std::find(in.failed_lately.begin(), in.failed_lately.end(), failure) !=
          in.failed_lately.end()) {
        r.refused_as_failed_lately = true;
        close_files();
        return;
      }
    }
  }
  const check_outcome outcome =
      verify_process_image(in.provider, in.peer.pid, image, signature, in.peer.uid, in.peer.gid,
                           in.logger, nullptr, true);
  close_files();
  r.passed = outcome == check_outcome::passed;
  r.about_image = outcome == check_outcome::refused && r.image_known && identified &&
                  before.image == r.image && still_same_process(before);
}

void identify(peer_check_job *j) {
  peer_check_result &r = j->result;
  if (!identify_process(j->input.peer.pid, &r.process) || !r.process.image.known()) return;
  r.image = r.process.image;
  r.image_known = true;
  signature_lookup signature;
  look_for_signature(j->input.peer.pid, &signature);
  if (signature.fd >= 0) close(signature.fd);
  r.signature = signature.place;
}

void check_still_same(peer_check_job *j) {
  j->result.passed = still_same_process(j->input.process);
}

// The connecting side's check of the server by pid.
void check_server_by_pid(peer_check_job *j) {
  const peer_check_input &in = j->input;
  if (in.peer.pid <= 0) return;
  struct stat st {};
  if (look_at_image(in.peer.pid, &st) == look::hidden) {
    // The server's record has not arrived yet: its credentials and its
    // socket's folders decide whether the passphrase may go to it.
    j->result.passed = hidden_peer_trusted(in.peer, false, in.logger);
    return;
  }
  j->result.passed =
      verify_process(in.provider, in.peer.pid, in.peer.uid, in.peer.gid, in.logger, nullptr);
}

// The executable the peer passed is the one its process runs.
bool same_file(const peer_check_input &in) {
  if (in.peer.pid == -1) {
    KO_MSGBUS_LOG(in.logger, KO_LOG_SEV_ERROR,
                  "failed to even fallback approach for credentials, %d", kRefused);
    return false;
  }
  struct stat running {};
  const look seen = look_at_image(in.peer.pid, &running);
  if (seen == look::hidden) return hidden_peer_trusted(in.peer, true, in.logger);
  if (seen == look::failed) {
    KO_MSGBUS_LOG(in.logger, KO_LOG_SEV_ERROR, "pid to stat failed, %d", errno);
    return false;
  }
  KO_MSGBUS_LOG(in.logger, KO_LOG_SEV_DEBUG, "peer process inode via secure channel <%d>.",
                static_cast<int>(running.st_ino));
  struct stat passed {};
  if (in.exe_fd < 0 || fstat(in.exe_fd, &passed) != 0) {
    KO_MSGBUS_LOG(in.logger, KO_LOG_SEV_ERROR, "uv_fs_fstat failed- uv error <%d> .", errno);
    return false;
  }
  KO_MSGBUS_LOG(in.logger, KO_LOG_SEV_DEBUG, "peer process inode <%d>.",
                static_cast<int>(passed.st_ino));
  return running.st_dev == passed.st_dev && running.st_ino == passed.st_ino;
}

// The final check after the exchange: the files the peer passed.
void check_passed_files(peer_check_job *j) {
  const peer_check_input &in = j->input;
  if (!same_file(in)) {
    KO_MSGBUS_LOG(in.logger, KO_LOG_SEV_ERROR,
                  "exchanged information are not matching, rejecting connection.");
    return;
  }
  KO_MSGBUS_LOG(in.logger, KO_LOG_SEV_DEBUG, "parties involved in auth are matched");
  // A descriptor the peer passed as its signature file is read only when
  // it is a regular file: a pipe, a socket or a device could hold the read.
  if (!is_regular_fd(in.sig_fd)) {
    KO_MSGBUS_LOG(in.logger, KO_LOG_SEV_ERROR,
                  "peer sig fd <%d> is not a regular file, rejecting connection.", in.sig_fd);
    return;
  }
  unsigned char digest[32];
  bool computed = false;
  manifest_check check;
  check.provider = in.provider;
  check.sig_fd = in.sig_fd;
  check.exe_fd = in.exe_fd;
  check.pid = in.peer.pid;
  check.uid = in.peer.uid;
  check.gid = in.peer.gid;
  check.exe_digest = digest;
  check.digest_computed = &computed;
  check.may_read_executable = true;
  check.handshake = true;
  check.passphrase_handler = in.passphrase_handler;
  check.product_id = in.product_id.empty() ? nullptr : in.product_id.c_str();
  check.passphrase = in.passphrase.data();
  check.passphrase_length = in.passphrase.size();
  check.logger = in.logger;
  check.issuer_out = &j->result.issuer;
  check.subject_out = &j->result.subject;
  j->result.passed = verify_manifest(check);
}

int work(void *data) {
  auto *j = static_cast<peer_check_job *>(data);
  try {
    switch (j->input.kind) {
      case peer_check_kind::local:
        check_local(j);
        break;
      case peer_check_kind::identify:
        identify(j);
        break;
      case peer_check_kind::still_same:
        check_still_same(j);
        break;
      case peer_check_kind::server_by_pid:
        check_server_by_pid(j);
        break;
      case peer_check_kind::passed_files:
        check_passed_files(j);
        break;
    }
  } catch (const std::bad_alloc &) {
    // Not passed, and nothing learnt about the image.
    j->result.passed = false;
    j->result.about_image = false;
  }
  // Here, not on the loop: the close reaches the peer's file system.
  for (int *fd : {&j->input.exe_fd, &j->input.sig_fd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  j->result.ran = true;
  return KO_OK;
}

// On the loop's thread. A job let go of goes on with its work, on fields
// of its own: the loop's side is told it was not judged, and the job is
// freed by work_let_go.
void work_done(void *data, int status) {
  auto *j = static_cast<peer_check_job *>(data);
  if (status == kHashJobLetGo) {
    j->done(j->data, peer_check_result{});
    return;
  }
  j->done(j->data, j->result);
  delete j;
}

// The loop let go of the job while it ran: its result goes nowhere.
void work_let_go(void *data) {
  delete static_cast<peer_check_job *>(data);
}

}  // namespace

bool image_identity_of(int fd, image_identity *id) {
  struct stat st {};
  if (fd < 0 || id == nullptr || fstat(fd, &st) != 0) return false;
  id->dev = static_cast<uint64_t>(st.st_dev);
  id->ino = static_cast<uint64_t>(st.st_ino);
  id->ctime_sec = static_cast<int64_t>(st.st_ctim.tv_sec);
  id->ctime_nsec = static_cast<int64_t>(st.st_ctim.tv_nsec);
  return true;
}

int peer_check_queue(uv_loop_t *loop, peer_check_input input, peer_check_done_cb done, void *data,
                     peer_check_job **job) {
  auto *j = new (std::nothrow) peer_check_job();
  if (j == nullptr) {
    if (input.exe_fd >= 0) close(input.exe_fd);
    if (input.sig_fd >= 0) close(input.sig_fd);
    std::fill(input.passphrase.begin(), input.passphrase.end(), '\0');
    return KO_ERROR_MSGBUS_IO;
  }
  if (input.logger != nullptr) ko_logger_inc_ref(input.logger);
  ko_msgbus_crypto_provider_acquire(input.provider);
  ko_msgbus_passphrase_handler_acquire(input.passphrase_handler);
  j->loop = loop;
  j->input = std::move(input);
  j->done = done;
  j->data = data;
  if (loop == nullptr || done == nullptr || job == nullptr ||
      hash_job_queue(loop, j->input.peer.uid, work, work_done, work_let_go, j, &j->handle) !=
          KO_OK) {
    j->handle = nullptr;  // its descriptors are closed here
    delete j;
    return KO_ERROR_MSGBUS_IO;
  }
  *job = j;
  return KO_OK;
}

void close_off_loop(int64_t uid, std::vector<int> fds) {
  if (fds.empty()) return;
  struct closing {
    std::vector<int> fds;
    hash_job *handle = nullptr;
  };
  auto *c = new (std::nothrow) closing();
  if (c == nullptr) {
    close_now(fds);
    return;
  }
  c->fds = std::move(fds);
  const auto work = [](void *data) {
    close_now(static_cast<closing *>(data)->fds);
    return KO_OK;
  };
  const auto release = [](void *data) { delete static_cast<closing *>(data); };
  // A job of no loop: no loop waits for the closes, nor lets go of them.
  if (hash_job_queue(nullptr, uid, work, nullptr, release, c, &c->handle) != KO_OK) {
    close_now(c->fds);
    delete c;
  }
}

void peer_check_cancel(peer_check_job *job) {
  if (job != nullptr) hash_job_cancel(job->handle);
}

}  // namespace ko::msgbus
