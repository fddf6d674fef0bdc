// Validation of a running process by pid.
#include "core/msgbus/ko_named_pipe_pid_validation.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

#include "core/msgbus/ko_broker_protocol.h"
#include "core/msgbus/ko_msgbus_auth_engine.h"
#include "core/msgbus/ko_msgbus_log.h"
#include "core/msgbus/ko_peer_check_jobs.h"
#include "core/msgbus/ko_peer_failure_notes.h"
#include "core/msgbus/ko_peer_hash_scheduler.h"

namespace ko::msgbus {

std::string exe_path_of(int32_t pid) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  char target[4096];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return "";
  return std::string(target, static_cast<size_t>(n));
}

std::string signature_path_of(const std::string &exe_path) {
  const size_t slash = exe_path.rfind('/');
  if (slash == std::string::npos) return "";
  return exe_path.substr(0, slash) + "/" + kKoMsgbusSignatureFile;
}

bool real_ids_of(int32_t pid, int32_t *uid, int32_t *gid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  std::ifstream in(path);
  std::string line;
  bool have_uid = false, have_gid = false;
  while (std::getline(in, line) && !(have_uid && have_gid)) {
    long value = -1;
    if (!have_uid && std::sscanf(line.c_str(), "Uid: %ld", &value) == 1) {
      *uid = static_cast<int32_t>(value);
      have_uid = true;
    } else if (!have_gid && std::sscanf(line.c_str(), "Gid: %ld", &value) == 1) {
      *gid = static_cast<int32_t>(value);
      have_gid = true;
    }
  }
  return have_uid && have_gid;
}

int open_regular_file(const char *path, bool follow_final_link) {
  // Non-blocking, so that a FIFO or a device put where a file is expected
  // cannot hold the caller in open; only a regular file is kept.
  const int fd = open(
      path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_final_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool is_regular_fd(int fd) {
  struct stat st {};
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

int open_process_image(int32_t pid) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  return open_regular_file(link, true);
}

namespace {

// The start time of process pid (field 22 of its stat record, in clock
// ticks since boot). Its name, field 2, may hold anything but ends at the
// record's last ')'.
bool start_ticks_of(int32_t pid, uint64_t *ticks) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char record[1024];
  size_t used = 0;
  ssize_t n = 0;
  while (used < sizeof record - 1 && (n = read(fd, record + used, sizeof record - 1 - used)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    used += static_cast<size_t>(n);
  }
  close(fd);
  record[used] = '\0';
  const char *field = std::strrchr(record, ')');
  if (field == nullptr) return false;
  // Fields 3 to 21 come before the start time.
  for (int i = 3; i <= 22; ++i) {
    field = std::strchr(field, ' ');
    if (field == nullptr) return false;
    ++field;
  }
  char *end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(field, &end, 10);
  if (end == field || errno != 0 || (*end != ' ' && *end != '\n' && *end != '\0')) return false;
  *ticks = value;
  return true;
}

// Whether an open that failed with err tells something about the file that
// was to be opened (it is not there, not a regular file, not to be read),
// rather than about this process (out of descriptors or memory).
bool says_about_file(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ELOOP:
    case EINVAL:
    case EISDIR:
    case ENXIO:
    case ENAMETOOLONG:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool identify_process(int32_t pid, process_identity *out) {
  if (pid <= 0) return false;
  process_identity p;
  p.pid = pid;
  if (!start_ticks_of(pid, &p.start_ticks)) return false;
  // A process whose image does not open (a kernel thread, one that is
  // ending) has none: its check fails at once too, and it is that process
  // without an image that is remembered.
  const int fd = open_process_image(pid);
  struct stat st {};
  if (fd >= 0) {
    const bool image = fstat(fd, &st) == 0;
    close(fd);
    if (!image) return false;
    p.image = image_identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                             static_cast<int64_t>(st.st_ctim.tv_sec),
                             static_cast<int64_t>(st.st_ctim.tv_nsec)};
  }
  if (!real_ids_of(pid, &p.uid, &p.gid)) return false;
  // Still the process whose start time was read first: the image and ids
  // were not those of another process that took its pid meanwhile.
  uint64_t again = 0;
  if (!start_ticks_of(pid, &again) || again != p.start_ticks) return false;
  *out = p;
  return true;
}

bool still_same_process(const process_identity &before) {
  process_identity now;
  return identify_process(before.pid, &now) && now.start_ticks == before.start_ticks &&
         now.image == before.image;
}

void look_for_signature(int32_t pid, signature_lookup *out) {
  *out = signature_lookup();
  if (pid <= 0) return;
  out->exe = exe_path_of(pid);
  if (out->exe.find('/') == std::string::npos) return;
  out->sig = signature_path_of(out->exe);
  // The signature file lies beside the executable itself: a link in its
  // place is not followed.
  out->fd = open_regular_file(out->sig.c_str(), false);
  if (out->fd < 0) out->open_error = errno;
  image_identity file;
  if (out->fd >= 0 && image_identity_of(out->fd, &file)) {
    out->place.file_read = true;
    out->place.file = file;
  }
  const std::string folder = out->exe.substr(0, out->exe.rfind('/'));
  struct stat st {};
  if (stat(folder.empty() ? "/" : folder.c_str(), &st) == 0) {
    out->place.folder_known = true;
    out->place.folder_dev = static_cast<uint64_t>(st.st_dev);
    out->place.folder_ino = static_cast<uint64_t>(st.st_ino);
  }
}

check_outcome verify_process_image(ko_msgbus_crypto_provider_t *provider, int32_t pid, int image_fd,
                                   int32_t uid, int32_t gid, ko_logger_t *logger,
                                   ko_message_auth_info_t *peer_info, bool may_read_executable) {
  if (pid <= 0) return check_outcome::undecided;
  signature_lookup signature;
  look_for_signature(pid, &signature);
  const check_outcome outcome = verify_process_image(provider, pid, image_fd, signature, uid, gid,
                                                     logger, peer_info, may_read_executable);
  if (signature.fd >= 0) close(signature.fd);
  return outcome;
}

check_outcome verify_process_image(ko_msgbus_crypto_provider_t *provider, int32_t pid, int image_fd,
                                   const signature_lookup &signature, int32_t uid, int32_t gid,
                                   ko_logger_t *logger, ko_message_auth_info_t *peer_info,
                                   bool may_read_executable) {
  if (pid <= 0) return check_outcome::undecided;
  const std::string &exe = signature.exe;
  const std::string &sig = signature.sig;
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_INFO,
                "Getting peer exepath & sigpath from current process <%s>:<%s> ",
                shown_path(exe).c_str(), shown_path(sig).c_str());
  if (exe.empty() || sig.empty()) return check_outcome::undecided;
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "validating <%s> from %s>", exe.c_str(), sig.c_str());
  const int sig_fd = signature.fd;
  if (sig_fd < 0) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR, "open sig file <%s> failed!", shown_path(sig).c_str());
    return says_about_file(signature.open_error) ? check_outcome::refused
                                                 : check_outcome::undecided;
  }
  // The running image itself, not whatever file its path names now.
  const int exe_fd = image_fd >= 0 ? image_fd : open_process_image(pid);
  if (exe_fd < 0) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR, "open exe file <%s> failed!", shown_path(exe).c_str());
    return check_outcome::undecided;
  }
  unsigned char digest[32];
  bool computed = false;
  manifest_check check;
  check.provider = provider;
  check.sig_fd = sig_fd;
  check.exe_fd = exe_fd;
  check.pid = pid;
  check.uid = uid;
  check.gid = gid;
  check.exe_digest = digest;
  check.digest_computed = &computed;
  check.may_read_executable = may_read_executable;
  check.logger = logger;
  check.peer_info = peer_info;
  const bool passed = verify_manifest(check);
  if (exe_fd != image_fd) close(exe_fd);
  if (passed)
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "verify_cms_msg success");
  else
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR, "verify_cms_msg failed!");
  return passed ? check_outcome::passed : check_outcome::refused;
}

bool verify_process(ko_msgbus_crypto_provider_t *provider, int32_t pid, int32_t uid, int32_t gid,
                    ko_logger_t *logger, ko_message_auth_info_t *peer_info,
                    bool may_read_executable) {
  return verify_process_image(provider, pid, -1, uid, gid, logger, peer_info,
                              may_read_executable) == check_outcome::passed;
}

}  // namespace ko::msgbus

extern "C" KO_API int ko_peer_process_sig_verify_broker(uv_loop_t *loop, ko_logger_t *logger,
                                                        int pid,
                                                        ko_msgbus_crypto_provider_t *provider) {
  if (loop == nullptr || provider == nullptr) return 0;
  int32_t uid = -1, gid = -1;
  if (!ko::msgbus::real_ids_of(pid, &uid, &gid)) return 0;
  return ko::msgbus::verify_process(provider, pid, uid, gid, logger, nullptr) ? 1 : 0;
}

namespace {

uint64_t monotonic_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The broker's failed verdicts of this process: the hashing threads share
// it. Never destroyed (those threads outlive every static destructor).
ko::msgbus::failed_verdict_memory &failed_verdicts() {
  static ko::msgbus::failed_verdict_memory *memory = [] {
    auto *m = new ko::msgbus::failed_verdict_memory();
    pthread_atfork([] { failed_verdicts().lock(); }, [] { failed_verdicts().unlock(); },
                   [] { failed_verdicts().unlock(); });
    return m;
  }();
  return *memory;
}

// It holds a reference on its loggers and its provider: a check the loop
// let go of at the bus's stop uses them until it ends, after the bus.
struct broker_pid_check {
  uv_loop_t *loop = nullptr;
  ko_logger_t *logger = nullptr;  // null while the user's failures are only counted
  ko_logger_t *notes_logger = nullptr;
  ko::msgbus::failure_notes::place told;  // among the failures of uid told in full
  bool told_open = false;                 // until the check settles it
  int32_t uid = -1;
  int pid = 0;
  ko_msgbus_crypto_provider_t *provider = nullptr;
  ko_peer_process_sig_verify_done_t done = nullptr;
  void *data = nullptr;
  ko::msgbus::hash_job *job = nullptr;
  // Settles the check's place: true when its failure is told in full.
  bool settle(bool failed, uint64_t *untold) {
    *untold = 0;
    if (!told_open) return false;
    told_open = false;
    return ko::msgbus::failure_notes::of_process().end(uid, told, failed, untold);
  }
  ~broker_pid_check() {
    uint64_t untold = 0;
    settle(false, &untold);  // a check that never ran gives its place back
    if (logger != nullptr) ko_logger_dec_ref(logger);
    if (notes_logger != nullptr) ko_logger_dec_ref(notes_logger);
    if (provider != nullptr) provider->ops->release(provider);
  }
};

int broker_pid_check_work(void *data) {
  auto *c = static_cast<broker_pid_check *>(data);
  ko::msgbus::process_identity before;
  const bool known = ko::msgbus::identify_process(c->pid, &before);
  uint64_t untold = 0;
  if (known && failed_verdicts().recalls(before, monotonic_ns())) {
    // Answered from memory, with the others like it: no check of its own.
    c->settle(false, &untold);
    return KO_PEER_PID_FAILURE_RECALLED;
  }
  const int verdict = ko_peer_process_sig_verify_broker(c->loop, c->logger, c->pid, c->provider);
  // A failure is kept only for the process that was there from the first
  // look to the last: one that ran exec, or came under the pid, meanwhile
  // is checked afresh next time.
  ko::msgbus::process_identity after;
  if (verdict != 1 && known && ko::msgbus::identify_process(c->pid, &after) && after == before)
    failed_verdicts().remember(before, monotonic_ns());
  if (c->settle(verdict != 1, &untold)) {
    if (untold > 0)
      KO_MSGBUS_LOG(c->notes_logger, KO_LOG_SEV_ERROR,
                    "<%llu> more failed checks of uid <%d> were not told one by one",
                    static_cast<unsigned long long>(untold), c->uid);
    KO_MSGBUS_LOG(c->notes_logger, KO_LOG_SEV_WARNING, "pid verification of <%d>: <%s>", c->pid,
                  ko::broker_protocol::kNotVerifiedVerdict);
  }
  return verdict;
}

// On the loop's thread. A check let go of goes on with its work, on fields
// of its own: the asker is told it was not verified, and the check is
// freed by broker_pid_check_let_go.
void broker_pid_check_done(void *data, int status) {
  auto *c = static_cast<broker_pid_check *>(data);
  if (status == ko::msgbus::kHashJobLetGo) {
    c->done(c->data, 0);
    return;
  }
  c->done(c->data, status == 1 || status == KO_PEER_PID_FAILURE_RECALLED ? status : 0);
  delete c;
}

// The loop let go of the check while it ran: its verdict goes nowhere.
void broker_pid_check_let_go(void *data) {
  delete static_cast<broker_pid_check *>(data);
}

}  // namespace

extern "C" KO_API int ko_peer_process_sig_verify_broker_queue(
    uv_loop_t *loop, ko_logger_t *logger, int pid, int32_t asker_uid,
    ko_msgbus_crypto_provider_t *provider, ko_peer_process_sig_verify_done_t done, void *data) {
  if (loop == nullptr || provider == nullptr || done == nullptr || pid <= 0)
    return KO_ERROR_BAD_ARGUMENT;
  // The check is the asker's: it takes its turn in the asker's share. That
  // share is split by whose process is checked, so that the processes of
  // others that connect to an asker's servers do not put the asker's own
  // behind them. The kernel's record of the process tells its user; the
  // files of the check are read in the job.
  int32_t uid = -1, gid = -1;
  if (!ko::msgbus::real_ids_of(pid, &uid, &gid)) return KO_ERROR_NOT_FOUND;
  auto *c = new (std::nothrow) broker_pid_check();
  if (c == nullptr) return KO_ERROR_NO_MEMORY;
  c->loop = loop;
  // A user whose processes fail over and over has a few failures told in
  // full an interval, the rest counted (ko_peer_failure_notes.h).
  c->uid = uid;
  c->told = ko::msgbus::failure_notes::of_process().begin(uid);
  c->told_open = true;
  c->logger = c->told.told ? logger : nullptr;
  c->notes_logger = logger;
  for (ko_logger_t *held : {c->logger, c->notes_logger})
    if (held != nullptr) ko_logger_inc_ref(held);
  c->pid = pid;
  c->provider = provider;
  ko_msgbus_crypto_provider_acquire(provider);
  c->done = done;
  c->data = data;
  if (ko::msgbus::hash_job_queue(loop, ko::msgbus::hash_share{asker_uid, uid},
                                 broker_pid_check_work, broker_pid_check_done,
                                 broker_pid_check_let_go, c, &c->job) != KO_OK) {
    delete c;
    return KO_ERROR_MSGBUS_IO;
  }
  return KO_OK;
}
