// Linux file access of the broker discovery file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include "core/msgbus/ko_msgbus_discovery_file.h"
#include "ko/ko_result.h"

namespace ko::msgbus {

int discovery_file_read(const char *path, discovery_info *info) {
  if (path == nullptr || info == nullptr) return KO_ERROR_BAD_ARGUMENT;
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return KO_ERROR_MSGBUS_IO;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<unsigned long long>(st.st_size) > kDiscoveryFileMax) {
    close(fd);
    return KO_ERROR_MSGBUS_IO;
  }
  // The file is read to its end, whatever its size said a moment ago (the
  // broker may be rewriting it), and never past the limit.
  std::vector<char> text;
  try {
    text.resize(kDiscoveryFileMax + 1);
  } catch (const std::bad_alloc &) {
    close(fd);
    return KO_ERROR_NO_MEMORY;
  }
  std::size_t used = 0;
  while (used < text.size()) {
    const ssize_t n = read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return KO_ERROR_MSGBUS_IO;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  close(fd);
  if (used > kDiscoveryFileMax) return KO_ERROR_MSGBUS_IO;
  return discovery_text_parse(text.data(), used, info);
}

int discovery_file_truncate(const char *path) {
  if (path == nullptr) return KO_ERROR_BAD_ARGUMENT;
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
  if (fd < 0) return KO_ERROR_PLATFORM_CALL_FAILED;
  struct stat st {};
  int rc = KO_OK;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      fchmod(fd, 0644) != 0 || ftruncate(fd, 0) != 0)
    rc = KO_ERROR_PLATFORM_CALL_FAILED;
  close(fd);
  return rc;
}

}  // namespace ko::msgbus
