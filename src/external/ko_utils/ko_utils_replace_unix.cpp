// Whole-file replacement through a locked temporary file and a rename.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "ko/ko_result.h"
#include "ko_utils_replace.h"

namespace {

constexpr std::string_view kTempMark = ".tmp.";

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};

// A folder opened for reading its entries, its descriptor made with
// open(2): opendir makes it inside the C library, out of a thread
// checker's sight, which then takes the same number's earlier life in
// another thread for a race with this one.
std::unique_ptr<DIR, DirCloser> open_dir(const std::string &dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR *d = fdopendir(fd);
  if (d == nullptr) close(fd);
  return std::unique_ptr<DIR, DirCloser>(d);
}

// The file that a write of path replaces: the target of a symbolic link,
// else path itself.
std::string target_of(const char *path) {
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path, nullptr), &std::free);
    if (real) return real.get();
  }
  return path;
}

void split(const std::string &path, std::string *dir, std::string *base) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir->assign(1, '.');
    base->assign(path);
    return;
  }
  dir->assign(path, 0, slash == 0 ? 1 : slash);
  base->assign(path, slash + 1, std::string::npos);
}

int lock_whole(int fd, short type, int cmd) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  int rc;
  do {
    rc = fcntl(fd, cmd, &fl);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

bool write_all(int fd, const char *bytes, std::size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, bytes, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

void sync_folder(const std::string &dir) {
  int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    fsync(d);
    close(d);
  }
}

// The writer's process id in a temporary file name of base, or 0 when the
// name is not one.
pid_t writer_of(std::string_view name, std::string_view base) {
  if (name.size() <= 1 + base.size() + kTempMark.size() || name.front() != '.') return 0;
  name.remove_prefix(1);
  if (name.substr(0, base.size()) != base) return 0;
  name.remove_prefix(base.size());
  if (name.substr(0, kTempMark.size()) != kTempMark) return 0;
  name.remove_prefix(kTempMark.size());
  // "<pid>.<counter>", both decimal
  long long pid = 0;
  std::size_t i = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    pid = pid * 10 + (name[i] - '0');
    if (pid > INT_MAX) return 0;
  }
  if (i == 0 || i + 1 >= name.size() || name[i] != '.') return 0;
  for (++i; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
  }
  return static_cast<pid_t>(pid);
}

// True when nobody can still be writing the temporary file: its process is
// gone (a process of this one may be writing it on another thread) and no
// process holds its lock (which covers a writer whose process id reads
// differently here, as across process namespaces).
bool dead_writer_file(int dirfd, const char *name, pid_t pid) {
  if (pid == getpid()) return false;
  if (kill(pid, 0) == 0 || errno != ESRCH) return false;
  Fd f;
  f.fd = openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (f.fd < 0) return false;
  struct stat st;
  if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(f.fd, F_GETLK, &fl) != 0) return false;
  return fl.l_type == F_UNLCK;
}

int replace(const char *path, const char *data, std::size_t len) {
  const std::string target = target_of(path);
  std::string dir, base;
  split(target, &dir, &base);
  if (base.empty()) return KO_ERROR_BAD_ARGUMENT;

  struct stat old_st;
  const bool had_file = stat(target.c_str(), &old_st) == 0 && S_ISREG(old_st.st_mode);

  static std::atomic<unsigned> counter{0};
  Fd tmp;
  std::string temp;
  for (int attempt = 0; attempt < 100 && tmp.fd < 0; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, "%s%ld.%u", kTempMark.data(), static_cast<long>(getpid()),
                  counter.fetch_add(1, std::memory_order_relaxed));
    // Appended piece by piece: g++ 12 warns wrongly about a chain of +.
    temp.assign(dir);
    temp += "/.";
    temp += base;
    temp += suffix;
    tmp.fd = open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (tmp.fd < 0 && errno != EEXIST) break;
  }
  if (tmp.fd < 0) return KO_ERROR_PLATFORM_CALL_FAILED;
  // Held until the rename: the mark of a live writer for the cleaners.
  bool ok = lock_whole(tmp.fd, F_WRLCK, F_SETLK) == 0;
  ok = ok && write_all(tmp.fd, data, len);
  if (ok && had_file) ok = fchmod(tmp.fd, old_st.st_mode & 07777) == 0;
  ok = ok && fsync(tmp.fd) == 0;
  ok = ok && rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    return KO_ERROR_PLATFORM_CALL_FAILED;
  }
  sync_folder(dir);
  return KO_OK;
}

}  // namespace

extern "C" {

int ko_replace_file(const char *path, const void *data, size_t len) {
  if (!path || !*path || (!data && len)) return KO_ERROR_BAD_ARGUMENT;
  try {
    return replace(path, static_cast<const char *>(data ? data : ""), len);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

int ko_remove_dead_writer_files(const char *path) {
  if (!path || !*path) return 0;
  try {
    std::string dir, base;
    split(target_of(path), &dir, &base);
    if (base.empty()) return 0;
    std::unique_ptr<DIR, DirCloser> d = open_dir(dir);
    if (!d) return 0;
    int removed = 0;
    while (struct dirent *e = readdir(d.get())) {
      pid_t pid = writer_of(e->d_name, base);
      if (pid <= 0 || !dead_writer_file(dirfd(d.get()), e->d_name, pid)) continue;
      if (unlinkat(dirfd(d.get()), e->d_name, 0) == 0) ++removed;
    }
    return removed;
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

}  // extern "C"
