// File helpers over POSIX calls.
#include "ko_utils_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include "ko/ko_result.h"

namespace {

// Turns a mode of the utility library into a C library mode: 'N' becomes
// 'e' (close on exec), 't' is dropped. False when the mode does not fit.
bool translate_mode(const char *mode, char (&out)[16]) {
  std::size_t at = 0;
  bool cloexec = false;
  for (const char *c = mode; *c != '\0'; ++c) {
    if (*c == 't') continue;
    if (*c == 'N') {
      cloexec = true;
      continue;
    }
    if (at + 2 >= sizeof(out)) return false;
    out[at++] = *c;
  }
  if (cloexec) out[at++] = 'e';
  out[at] = '\0';
  return true;
}

}  // namespace

extern "C" {

FILE *ko_fopen(const char *path, const char *mode) {
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  char c_mode[16];
  if (!translate_mode(mode, c_mode)) {
    errno = EINVAL;
    return nullptr;
  }
  return std::fopen(path, c_mode);
}

int ko_fstat(const char *path, ko_stat_t *out) {
  if (path == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
#if defined(STATX_SIZE)
  // Only the size is asked for: a query that includes the file's times makes
  // the kernel stamp the next write with a fresh time, which dirties the
  // inode at every write to a file tested before each write (a log).
  struct statx st;
  if (::statx(AT_FDCWD, path, 0, STATX_SIZE, &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? KO_ERROR_NOT_FOUND : KO_ERROR_PLATFORM_CALL_FAILED;
  out->size = static_cast<uint64_t>(st.stx_size);
#else
  struct stat st;
  if (::stat(path, &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? KO_ERROR_NOT_FOUND : KO_ERROR_PLATFORM_CALL_FAILED;
  out->size = static_cast<uint64_t>(st.st_size);
#endif
  return KO_OK;
}

int ko_rename(const char *old_path, const char *new_path) {
  if (old_path == nullptr || new_path == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return std::rename(old_path, new_path) == 0 ? KO_OK : KO_ERROR_PLATFORM_CALL_FAILED;
}

int ko_unlink(const char *path) {
  if (path == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (::unlink(path) == 0 || errno == ENOENT) return KO_OK;
  return KO_ERROR_PLATFORM_CALL_FAILED;
}

int ko_ftruncate(FILE *file, uint64_t size) {
  if (file == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (std::fflush(file) != 0) return KO_ERROR_PLATFORM_CALL_FAILED;
  return ::ftruncate(fileno(file), static_cast<off_t>(size)) == 0 ? KO_OK
                                                                  : KO_ERROR_PLATFORM_CALL_FAILED;
}

}  // extern "C"
