// Linux body of the socket folder set-up. Modes are set with chmod after
// mkdir, so that the process-wide file-creation mask (which other threads
// rely on while they create key files and databases) is never touched.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <new>
#include <string>

#include "core/msgbus/ko_named_pipe_folder.h"
#include "core/msgbus/ko_peer_check_jobs.h"
#include "ko/ko_named_pipe_connection.h"
#include "ko/ko_named_pipe_server.h"
#include "ko/ko_result.h"
#include "utils/common/ko_sysroot.h"

namespace ko::msgbus {

namespace {

int make_folder(const std::string &path, mode_t mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? KO_OK : KO_ERROR_PLATFORM_CALL_FAILED;
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return KO_ERROR_PLATFORM_CALL_FAILED;
  if (chmod(path.c_str(), mode) != 0) return KO_ERROR_PLATFORM_CALL_FAILED;
  return KO_OK;
}

}  // namespace

int prepare_socket_folder(const char *folder) try {
  std::string path(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    int rc = make_folder(path.substr(0, slash), 0755);
    if (rc != KO_OK) return rc;
  }
  return make_folder(path, 01777);
} catch (...) {
  return KO_ERROR_NO_MEMORY;
}

bool socket_guarded_for(const std::string &socket_path, uid_t server_uid) try {
  const size_t slash = socket_path.rfind('/');
  if (socket_path.empty() || socket_path[0] != '/' || slash == std::string::npos) return false;
  // The walk goes over the folders themselves, not over links to them.
  char resolved[PATH_MAX];
  const std::string folder = slash == 0 ? "/" : socket_path.substr(0, slash);
  if (realpath(folder.c_str(), resolved) == nullptr) return false;
  std::string path = resolved;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (server_uid != 0 && st.st_uid != server_uid) return false;
  for (;;) {
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != server_uid) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
    if (path == "/") return true;
    const size_t up = path.rfind('/');
    path = up == 0 ? "/" : path.substr(0, up);
  }
} catch (const std::bad_alloc &) {
  return false;
}

const char *dialed_socket_refusal(uv_pipe_t *connected, const std::string &dialed) try {
  // The path the listening end was bound at, as the kernel keeps it.
  char bound[sizeof(sockaddr_un::sun_path) + 1];
  size_t size = sizeof bound;
  if (uv_pipe_getpeername(connected, bound, &size) != 0 || std::string(bound, size) != dialed)
    return "the socket reached was bound at another path (the path led elsewhere)";
  uv_os_fd_t fd = -1;
  int32_t pid = -1, uid = -1, gid = -1;
  if (uv_fileno(reinterpret_cast<uv_handle_t *>(connected), &fd) != 0 ||
      ko_named_pipe_credentials_get(fd, &pid, &uid, &gid) != KO_OK)
    return "the kernel names no user for the socket reached";
  struct stat st {};
  if (lstat(dialed.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
    return "the path holds no socket now (a link, another file, or nothing)";
  if (static_cast<int32_t>(st.st_uid) != uid)
    return "the socket file at the path belongs to another user than the listening end";
  return nullptr;
} catch (const std::bad_alloc &) {
  return "no memory to check the socket reached";
}

unsigned long max_socket_path_length() {
  return sizeof(sockaddr_un::sun_path) - 1;
}

int socket_folder(std::string *folder) {
  ko_temp_buffer_t out = KO_TEMP_BUFFER_INITIALIZER;
  const int rc = ko_sysroot_path(KO_NAMED_PIPE_FOLDER, &out);
  if (rc == KO_OK) {
    try {
      *folder = static_cast<const char *>(ko_temp_buffer_get(&out));
    } catch (const std::bad_alloc &) {
      ko_temp_buffer_uninit(&out);
      return KO_ERROR_NO_MEMORY;
    }
  }
  ko_temp_buffer_uninit(&out);
  return rc;
}

// The mode is given to the socket file itself after bind: the process-wide
// file-creation mask stays untouched.
int open_to_local_users(uv_pipe_t *listening) {
  return uv_pipe_chmod(listening, UV_READABLE | UV_WRITABLE);
}

int connection_pipe_ipc() {
  return 1;
}

namespace {

void pipe_deleted(uv_handle_t *handle) {
  delete reinterpret_cast<uv_pipe_t *>(handle);
}

}  // namespace

int64_t peer_account(uv_pipe_t *pipe) {
  uv_os_fd_t fd = -1;
  int32_t pid = -1, uid = -1, gid = -1;
  if (uv_fileno(reinterpret_cast<uv_handle_t *>(pipe), &fd) != 0 ||
      ko_named_pipe_credentials_get(fd, &pid, &uid, &gid) != KO_OK)
    return -1;
  return uid;
}

bool peer_hung_up(uv_pipe_t *pipe) {
  uv_os_fd_t fd = -1;
  if (uv_fileno(reinterpret_cast<uv_handle_t *>(pipe), &fd) != 0 || fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::vector<int> take_passed_descriptors(uv_pipe_t *pipe) {
  std::vector<int> fds;
  uv_stream_t *stream = reinterpret_cast<uv_stream_t *>(pipe);
  while (uv_pipe_pending_count(pipe) > 0) {
    int fd = -1;
    if (stream->accepted_fd >= 0 && stream->queued_fds == nullptr) {
      // The last one (or the only one) is taken over from the stream as it
      // is, so that it is closed like every other descriptor of a peer.
      fd = stream->accepted_fd;
      stream->accepted_fd = -1;
    } else {
      // uv_accept moves the next queued one up; the handle is only its
      // carrier, and lets go of it before it closes.
      auto *h = new (std::nothrow) uv_pipe_t();
      if (h == nullptr) break;
      uv_pipe_init(stream->loop, h, 0);
      if (uv_accept(stream, reinterpret_cast<uv_stream_t *>(h)) != 0 ||
          uv_fileno(reinterpret_cast<uv_handle_t *>(h), &fd) != 0)
        fd = -1;
      h->io_watcher.fd = -1;
      uv_close(reinterpret_cast<uv_handle_t *>(h), pipe_deleted);
    }
    if (fd < 0) break;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    try {
      fds.push_back(fd);
    } catch (const std::bad_alloc &) {
      close(fd);
    }
  }
  return fds;
}

size_t drop_passed_descriptors(uv_loop_t *, uv_pipe_t *pipe, int64_t uid) {
  std::vector<int> fds = take_passed_descriptors(pipe);
  const size_t n = fds.size();
  close_off_loop(uid, std::move(fds));
  return n;
}

}  // namespace ko::msgbus
