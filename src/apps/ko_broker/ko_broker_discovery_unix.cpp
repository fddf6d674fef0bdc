// Linux body of the broker's discovery file writing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "apps/ko_broker/ko_broker_discovery.h"
#include "core/msgbus/ko_msgbus_discovery_file.h"
#include "ko/ko_result.h"

namespace ko::broker {

namespace {

// Uses lstat, so a symbolic link at path fails the directory test instead of being followed. Only
// the last folder has its owner and write bits checked.
int make_folder(const std::string &path, bool last) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    // EEXIST is tolerated because another process may make the folder after the first lstat; the
    // second lstat then judges whatever is there.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return KO_ERROR_PLATFORM_CALL_FAILED;
    if (lstat(path.c_str(), &st) != 0) return KO_ERROR_PLATFORM_CALL_FAILED;
  }
  if (!S_ISDIR(st.st_mode)) return KO_ERROR_PLATFORM_CALL_FAILED;
  if (!last) return KO_OK;
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (st.st_uid == geteuid()) {
    // Only a mode with group or other write is reset: 0775 becomes 0755, while 0700 stays.
    if (others_write && chmod(path.c_str(), 0755) != 0) return KO_ERROR_PLATFORM_CALL_FAILED;
    return KO_OK;
  }
  return others_write ? KO_ERROR_PLATFORM_CALL_FAILED : KO_OK;
}

}  // namespace

int prepare_discovery_folder(const std::string &folder) try {
  std::string path(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return KO_ERROR_BAD_ARGUMENT;
  // Starting at 1 skips the root slash: "/a/b/c" checks "/a", then "/a/b", and the whole path
  // after the loop.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const int rc = make_folder(path.substr(0, slash), false);
    if (rc != KO_OK) return rc;
  }
  return make_folder(path, true);
} catch (...) {
  return KO_ERROR_NO_MEMORY;
}

int write_discovery_file(const std::string &path, const std::string &text) {
  // Without O_TRUNC, the content stays untouched until the checks below pass.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
  if (fd < 0) return KO_ERROR_PLATFORM_CALL_FAILED;
  struct stat st {};
  int rc = KO_OK;
  // fchmod is needed because open applies its mode only to a new file, and reduced by the umask.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      fchmod(fd, 0644) != 0)
    rc = KO_ERROR_PLATFORM_CALL_FAILED;
  size_t done = 0;
  while (rc == KO_OK && done < text.size()) {
    const ssize_t n = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      rc = KO_ERROR_PLATFORM_CALL_FAILED;
    else
      done += static_cast<size_t>(n);
  }
  // Cuts what a longer earlier text left behind; an empty text skips the loop and empties the file
  // here.
  if (rc == KO_OK && ftruncate(fd, static_cast<off_t>(text.size())) != 0)
    rc = KO_ERROR_PLATFORM_CALL_FAILED;
  close(fd);
  return rc;
}

}  // namespace ko::broker
