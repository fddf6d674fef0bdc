// POSIX bodies of the store file layer.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "cr_file_utils.h"
#include "cr_internal.h"
#include "utils/common/ko_alloc.h"

void (*write_file_step_hook)(int step) = nullptr;

namespace {

constexpr uint64_t kMaxPath = 4096;

int set_lock(int fd, short type, int cmd) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file, however long it grows
  int rc;
  do {
    rc = fcntl(fd, cmd, &fl);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

// Opens path without waiting: a fifo or a device at a store file's name
// would block an ordinary open forever (a fifo without a writer) or be
// read without end, so only a regular file is handed back. errno is EINVAL
// for anything else.
int open_regular(const char *path, int flags, mode_t mode = 0) {
  int f = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (f < 0) return -1;
  struct stat st;
  if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(f);
    errno = EINVAL;
    return -1;
  }
  int fl = fcntl(f, F_GETFL);
  if (fl == -1 || fcntl(f, F_SETFL, fl & ~O_NONBLOCK) == -1) {
    close(f);
    return -1;
  }
  return f;
}

// The descriptor still names the file at path (no rename or removal
// happened while we waited for its lock).
bool still_at_path(int fd, const char *path) {
  struct stat a, b;
  if (fstat(fd, &a) != 0 || stat(path, &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void step(int n) {
  if (write_file_step_hook != nullptr) write_file_step_hook(n);
}

bool write_all(int fd, const unsigned char *bytes, uint32_t len) {
  uint64_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, bytes + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

std::string parent_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string temp_name(const std::string &dir, const std::string &base) {
  static std::atomic<unsigned> counter{0};
  char suffix[64];
  snprintf(suffix, sizeof suffix, ".tmp.%ld.%u", static_cast<long>(getpid()),
           counter.fetch_add(1, std::memory_order_relaxed));
  return dir + "/." + base + suffix;
}

// A temporary file in dir holding bytes, given a name (returned) ready to be
// renamed. An unnamed file is written first where the file system allows it,
// so a crash while writing leaves nothing behind in the directory. The
// answer is the temporary file's descriptor, holding its write lock until
// the caller closes it after the rename: the mark of a live writer for
// remove_dead_writer_files. -1 on failure, with nothing left behind.
int write_temp(const std::string &dir, const std::string &base, const unsigned char *bytes,
               uint32_t len, std::string *name) {
  int tfd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0660);
  bool unnamed = tfd >= 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = temp_name(dir, base);
    if (unnamed) break;
    tfd = open(name->c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0660);
    if (tfd >= 0 || errno != EEXIST) break;
  }
  if (tfd < 0) return -1;
  bool ok = set_lock(tfd, F_WRLCK, F_SETLK) == 0 && write_all(tfd, bytes, len) && fsync(tfd) == 0;
  if (ok && unnamed) {
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", tfd);
    ok = false;
    for (int attempt = 0; attempt < 100 && !ok; ++attempt) {
      ok = linkat(AT_FDCWD, proc, AT_FDCWD, name->c_str(), AT_SYMLINK_FOLLOW) == 0;
      if (!ok && errno != EEXIST) break;
      if (!ok) *name = temp_name(dir, base);
    }
  }
  if (!ok) {
    close(tfd);
    if (!unnamed) unlink(name->c_str());
    return -1;
  }
  step(2);
  return tfd;
}

// The writer's process id in a temporary file name made by temp_name
// ("." name ".tmp." pid "." counter), or 0 when the name is not one.
pid_t temp_writer(std::string_view name) {
  constexpr std::string_view kMark = ".tmp.";
  size_t mark = name.rfind(kMark);
  if (name.size() < 2 || name.front() != '.' || mark == std::string_view::npos || mark < 2) {
    return 0;
  }
  std::string_view rest = name.substr(mark + kMark.size());
  size_t dot = rest.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size()) return 0;
  long long pid = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (i == dot) continue;
    if (rest[i] < '0' || rest[i] > '9') return 0;
    if (i < dot && (pid = pid * 10 + (rest[i] - '0')) > INT_MAX) return 0;
  }
  return static_cast<pid_t>(pid);
}

// True when nobody can still be writing the temporary file: its process is
// gone (this process may be writing it on another thread) and nobody holds
// its lock (a writer whose process id reads differently here, as across
// process namespaces, still does).
bool written_by_dead_process(int dirfd, const char *name, pid_t pid) {
  if (pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) return false;
  int f = openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (f < 0) return false;
  struct stat st;
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  bool dead = fstat(f, &st) == 0 && S_ISREG(st.st_mode) && fcntl(f, F_GETLK, &fl) == 0 &&
              fl.l_type == F_UNLCK;
  close(f);
  return dead;
}

// Opens path read-write without creating or truncating it and takes its
// exclusive lock. 1 locked, 0 failure, -1 the path does not exist.
int open_existing_locked(const char *path, int *fd) {
  for (;;) {
    int f = open_regular(path, O_RDWR);
    if (f < 0) {
      if (errno == ENOENT) return -1;
      log_message(CR_LOG_ERROR, "Failed to open keystore file\n");
      return 0;
    }
    if (writelock_file(f) != 1) {
      close(f);
      log_message(CR_LOG_ERROR, "Failed to write lock keystore\n");
      return 0;
    }
    if (still_at_path(f, path)) {
      *fd = f;
      return 1;
    }
    close(f);  // replaced or removed while we waited: take the current file
  }
}

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// A folder opened for reading its entries. Its descriptor is made with
// open(2) and handed to fdopendir: opendir makes it inside the C library,
// where a thread checker does not see it made, and would then take the
// descriptor's earlier life in another thread (the same number, closed by
// the event library's raw system call) for a race with this one.
DirPtr open_dir(const char *dir) {
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return DirPtr();
  DIR *d = fdopendir(fd);
  if (d == nullptr) close(fd);
  return DirPtr(d);
}

void sync_dir(const std::string &dir) {
  int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    fsync(d);
    close(d);
  }
}

}  // namespace

int readlock_file(cr_file_t fd) {
  if (set_lock(fd, F_RDLCK, F_SETLKW) == -1) {
    log_message(CR_LOG_ERROR, "Failed to get the read lock , error code %d\n", errno);
    return 0;
  }
  return 1;
}

int writelock_file(cr_file_t fd) {
  if (set_lock(fd, F_WRLCK, F_SETLKW) == -1) {
    log_message(CR_LOG_ERROR, "Failed to get the write lock , error code %d\n", errno);
    return 0;
  }
  return 1;
}

int unlock_file(cr_file_t fd) {
  if (set_lock(fd, F_UNLCK, F_SETLK) == -1) {
    log_message(CR_LOG_ERROR, "Failed to unlock ,  error code %d\n", errno);
    return 0;
  }
  return 1;
}

int open_file_and_lock(const char *path, int read_only, cr_file_t *fd) {
  if (fd != nullptr) *fd = -1;
  if (path == nullptr || fd == nullptr) return 0;
  for (;;) {
    int f = read_only ? open_regular(path, O_RDONLY) : open_regular(path, O_RDWR | O_CREAT, 0660);
    if (f < 0) {
      log_message(CR_LOG_ERROR, "Failed to open keystore file\n");
      return 0;
    }
    if ((read_only ? readlock_file(f) : writelock_file(f)) != 1) {
      close(f);
      log_message(CR_LOG_ERROR,
                  read_only ? "Failed to read lock keystore\n" : "Failed to write lock keystore\n");
      return 0;
    }
    if (!still_at_path(f, path)) {
      close(f);
      continue;
    }
    // Emptied only now that no reader can hold the file.
    if (!read_only && ftruncate(f, 0) != 0) {
      unlock_file(f);
      close(f);
      log_message(CR_LOG_ERROR, "Failed to open keystore file\n");
      return 0;
    }
    *fd = f;
    return 1;
  }
}

int unlock_and_close_file(cr_file_t fd) {
  if (unlock_file(fd) != 1) {
    log_message(CR_LOG_ERROR, "Failed to unlock keystore file\n");
    return 0;
  }
  close(fd);
  return 1;
}

void close_file(cr_file_t fd) {
  if (fd >= 0) close(fd);
}

uint64_t get_file_size(cr_file_t fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

bool read_file_exactly(cr_file_t fd, unsigned char *out, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, out + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

uint32_t remove_file(const char *path) {
  if (path == nullptr || path[0] == '\0') return CR_FAILURE;
  return unlink(path) == 0 ? CR_OK : CR_FAILURE;
}

uint32_t write_file(const char *path, const unsigned char *bytes, uint32_t len) {
  return guarded([&]() -> uint32_t {
    if (path == nullptr || path[0] == '\0' || (bytes == nullptr && len > 0)) {
      log_message(CR_LOG_ERROR, "Failed to open keystore file\n");
      return CR_FAILURE;
    }
    const std::string target(path);
    const std::string dir = parent_of(target);
    const std::string base = base_of(target);
    int fd = -1;
    if (open_existing_locked(path, &fd) == 0) return CR_FAILURE;
    step(1);
    remove_dead_writer_files(dir.c_str());
    std::string temp;
    int tfd = write_temp(dir, base, bytes, len, &temp);
    bool ok = tfd >= 0;
    if (!ok) {
      log_message(CR_LOG_ERROR, "Failed to open keystore file\n");
    } else if (rename(temp.c_str(), path) != 0) {
      unlink(temp.c_str());
      ok = false;
    } else {
      step(3);
      sync_dir(dir);
    }
    if (tfd >= 0) close(tfd);
    if (fd >= 0 && unlock_and_close_file(fd) != 1) {
      close(fd);
      return CR_FAILURE;
    }
    return ok ? CR_OK : CR_FAILURE;
  });
}

uint32_t delete_file(const char *path) {
  if (path == nullptr || path[0] == '\0') {
    log_message(CR_LOG_ERROR, "Failed to open keystore file\n");
    return CR_FAILURE;
  }
  int fd = -1;
  int opened = open_existing_locked(path, &fd);
  if (opened == -1) return CR_OK;  // nothing to remove
  if (opened == 0) return CR_FAILURE;
  bool removed = unlink(path) == 0;
  if (unlock_and_close_file(fd) != 1) close(fd);
  return removed ? CR_OK : CR_FAILURE;
}

uint32_t create_max_path_format(const char *path, uint64_t len, char **full, uint64_t *fulllen) {
  if (path == nullptr || len == 0 || full == nullptr || fulllen == nullptr) {
    return CR_BAD_PARAMETER;
  }
  auto *buf = static_cast<char *>(ko::mem_calloc(kMaxPath + 1, 1));
  if (buf == nullptr) {
    log_message(CR_LOG_ERROR, "allocation failed\n");
    return CR_FAILURE;
  }
  static_assert(PATH_MAX <= kMaxPath + 1, "realpath buffer");
  if (realpath(path, buf) == nullptr) {
    log_message(CR_LOG_ERROR, "Converting from path to real path failed path ");
    free(buf);
    return CR_FAILURE;
  }
  *full = buf;
  *fulllen = kMaxPath;
  return CR_OK;
}

uint32_t delete_files_in_folder(const char *dir, uint64_t dirlen) {
  return guarded([&]() -> uint32_t {
    if (dir == nullptr || dirlen == 0 || dirlen >= kMaxPath + 1) return CR_BAD_PARAMETER;
    DirPtr d(open_dir(dir));
    if (!d) return CR_FAILURE;
    uint32_t rc = CR_OK;
    while (struct dirent *e = readdir(d.get())) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      std::string entry = std::string(dir) + "/" + std::string(e->d_name).substr(0, kMaxPath);
      if (unlink(entry.c_str()) != 0) {
        rc = CR_FAILURE;
        break;
      }
    }
    return rc;
  });
}

bool list_directory(const char *dir, std::vector<std::string> *names) {
  return guarded([&]() -> uint32_t {
           if (dir == nullptr || names == nullptr) return CR_FAILURE;
           DirPtr d(open_dir(dir));
           if (!d) return CR_FAILURE;
           while (struct dirent *e = readdir(d.get())) {
             if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
               names->push_back(e->d_name);
             }
           }
           return CR_OK;
         }) == CR_OK;
}

uint32_t get_any_valid_files_in_folder(const char *dir, uint64_t dirlen, char **name) {
  return guarded([&]() -> uint32_t {
    if (dir == nullptr || name == nullptr || dirlen == 0 || dirlen > kMaxPath) {
      return CR_BAD_PARAMETER;
    }
    DirPtr d(open_dir(dir));
    if (!d) return CR_FAILURE;
    uint32_t rc = CR_OK;
    while (struct dirent *e = readdir(d.get())) {
      std::string entry = std::string(dir) + "/" + e->d_name;
      struct stat st;
      if (stat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      size_t n = strnlen(e->d_name, kMaxPath);
      auto *copy = static_cast<char *>(ko::mem_calloc(n + 1, 1));
      if (copy == nullptr) {
        log_message(CR_LOG_ERROR, "Memory allocation failure for %d bytes ",
                    static_cast<int>(n + 1));
        rc = CR_FAILURE;
      } else {
        memcpy(copy, e->d_name, n);
        *name = copy;
      }
      break;
    }
    return rc;
  });
}

bool is_plain_file_name(const char *name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strchr(name, '/') == nullptr;
}

uint32_t remove_dead_writer_files(const char *dir) {
  return guarded([&]() -> uint32_t {
    if (dir == nullptr) return 0;
    DirPtr d(open_dir(dir));
    if (!d) return 0;
    uint32_t removed = 0;
    while (struct dirent *e = readdir(d.get())) {
      pid_t pid = temp_writer(e->d_name);
      if (pid <= 0 || !written_by_dead_process(dirfd(d.get()), e->d_name, pid)) continue;
      if (unlinkat(dirfd(d.get()), e->d_name, 0) == 0) ++removed;
    }
    return removed;
  });
}

bool is_regular_file(const char *path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}
