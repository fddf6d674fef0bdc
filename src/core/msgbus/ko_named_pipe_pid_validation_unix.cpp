// Validation of a running process by pid.
#include "core/msgbus/ko_named_pipe_pid_validation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

#include "core/msgbus/ko_msgbus_auth_engine.h"
#include "core/msgbus/ko_msgbus_log.h"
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

check_outcome verify_process_image(ko_msgbus_crypto_provider_t *provider, int32_t pid, int image_fd,
                                   int32_t uid, int32_t gid, ko_logger_t *logger,
                                   ko_message_auth_info_t *peer_info, bool may_read_executable) {
  if (pid <= 0) return check_outcome::undecided;
  const std::string exe = exe_path_of(pid);
  const std::string sig = exe.find('/') != std::string::npos ? signature_path_of(exe) : "";
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_INFO,
                "Getting peer exepath & sigpath from current process <%s>:<%s> ", exe.c_str(),
                sig.c_str());
  if (exe.empty() || sig.empty()) return check_outcome::undecided;
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "validating <%s> from %s>", exe.c_str(), sig.c_str());
  // The signature file lies beside the executable itself: a link in its
  // place is not followed.
  const int sig_fd = open_regular_file(sig.c_str(), false);
  if (sig_fd < 0) {
    const int err = errno;
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR, "open sig file <%s> failed!", sig.c_str());
    return says_about_file(err) ? check_outcome::refused : check_outcome::undecided;
  }
  // The running image itself, not whatever file its path names now.
  const int exe_fd = image_fd >= 0 ? image_fd : open_process_image(pid);
  if (exe_fd < 0) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR, "open exe file <%s> failed!", exe.c_str());
    close(sig_fd);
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
  close(sig_fd);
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

struct broker_pid_check {
  uv_loop_t *loop = nullptr;
  ko_logger_t *logger = nullptr;
  int pid = 0;
  ko_msgbus_crypto_provider_t *provider = nullptr;
  ko_peer_process_sig_verify_done_t done = nullptr;
  void *data = nullptr;
  ko::msgbus::hash_job *job = nullptr;
};

int broker_pid_check_work(void *data) {
  auto *c = static_cast<broker_pid_check *>(data);
  return ko_peer_process_sig_verify_broker(c->loop, c->logger, c->pid, c->provider);
}

void broker_pid_check_done(void *data, int status) {
  auto *c = static_cast<broker_pid_check *>(data);
  c->done(c->data, status == 1 ? 1 : 0);
  delete c;
}

}  // namespace

extern "C" KO_API int ko_peer_process_sig_verify_broker_queue(
    uv_loop_t *loop, ko_logger_t *logger, int pid, ko_msgbus_crypto_provider_t *provider,
    ko_peer_process_sig_verify_done_t done, void *data) {
  if (loop == nullptr || provider == nullptr || done == nullptr || pid <= 0)
    return KO_ERROR_BAD_ARGUMENT;
  // The check reads the process's files: it takes its turn with the other
  // checks of the process's user.
  int32_t uid = -1, gid = -1;
  if (!ko::msgbus::real_ids_of(pid, &uid, &gid)) return KO_ERROR_NOT_FOUND;
  auto *c = new (std::nothrow) broker_pid_check();
  if (c == nullptr) return KO_ERROR_NO_MEMORY;
  c->loop = loop;
  c->logger = logger;
  c->pid = pid;
  c->provider = provider;
  c->done = done;
  c->data = data;
  if (ko::msgbus::hash_job_queue(loop, uid, broker_pid_check_work, broker_pid_check_done, c,
                                 &c->job) != KO_OK) {
    delete c;
    return KO_ERROR_MSGBUS_IO;
  }
  return KO_OK;
}
