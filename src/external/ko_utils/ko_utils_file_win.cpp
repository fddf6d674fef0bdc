// File helpers over the Windows wide-character calls: paths arrive as UTF-8
// and reach the system as UTF-16, so every file name is reachable whatever
// the ANSI code page.
#include <windows.h>

#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cwchar>

#include "ko/ko_result.h"
#include "ko/ko_temp_buffer.h"
#include "ko/ko_text_conversion.h"
#include "ko_utils_file.h"

namespace {

// A UTF-8 text as a wide text for the length of one call.
class WidePath {
 public:
  explicit WidePath(const char *utf8) {
    ko_temp_buffer_init(&buf_);
    ok_ = ko_convert_utf8_to_wide_char(utf8, &buf_) == KO_OK;
  }
  ~WidePath() { ko_temp_buffer_uninit(&buf_); }
  WidePath(const WidePath &) = delete;
  WidePath &operator=(const WidePath &) = delete;
  bool ok() const { return ok_; }
  const wchar_t *get() { return static_cast<const wchar_t *>(ko_temp_buffer_get(&buf_)); }

 private:
  ko_temp_buffer_t buf_;
  bool ok_;
};

// The C runtime takes the utility library's letters as they are: 'N' keeps
// the handle from child processes and 't' asks for text mode. Anything past
// 15 letters is refused.
bool wide_mode(const char *mode, wchar_t (&out)[16]) {
  std::size_t at = 0;
  for (const char *c = mode; *c != '\0'; ++c) {
    if (at + 1 >= sizeof(out) / sizeof(out[0])) return false;
    out[at++] = static_cast<wchar_t>(static_cast<unsigned char>(*c));
  }
  out[at] = L'\0';
  return true;
}

}  // namespace

extern "C" {

FILE *ko_fopen(const char *path, const char *mode) {
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  wchar_t w_mode[16];
  WidePath w_path(path);
  if (!wide_mode(mode, w_mode) || !w_path.ok()) {
    errno = EINVAL;
    return nullptr;
  }
  return _wfopen(w_path.get(), w_mode);
}

int ko_fstat(const char *path, ko_stat_t *out) {
  if (path == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  WidePath w_path(path);
  if (!w_path.ok()) return KO_ERROR_PLATFORM_CALL_FAILED;
  struct _stat64 st;
  if (_wstat64(w_path.get(), &st) != 0)
    return errno == ENOENT ? KO_ERROR_NOT_FOUND : KO_ERROR_PLATFORM_CALL_FAILED;
  out->size = static_cast<uint64_t>(st.st_size);
  return KO_OK;
}

int ko_rename(const char *old_path, const char *new_path) {
  if (old_path == nullptr || new_path == nullptr) return KO_ERROR_BAD_ARGUMENT;
  WidePath from(old_path), to(new_path);
  if (!from.ok() || !to.ok()) return KO_ERROR_PLATFORM_CALL_FAILED;
  // The C library's rename refuses an existing target on Windows.
  return MoveFileExW(from.get(), to.get(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)
             ? KO_OK
             : KO_ERROR_PLATFORM_CALL_FAILED;
}

int ko_unlink(const char *path) {
  if (path == nullptr) return KO_ERROR_BAD_ARGUMENT;
  WidePath w_path(path);
  if (!w_path.ok()) return KO_ERROR_PLATFORM_CALL_FAILED;
  if (DeleteFileW(w_path.get())) return KO_OK;
  const DWORD err = GetLastError();
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? KO_OK
                                                                    : KO_ERROR_PLATFORM_CALL_FAILED;
}

int ko_ftruncate(FILE *file, uint64_t size) {
  if (file == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (std::fflush(file) != 0) return KO_ERROR_PLATFORM_CALL_FAILED;
  if (size > static_cast<uint64_t>(INT64_MAX)) return KO_ERROR_PLATFORM_CALL_FAILED;
  return _chsize_s(_fileno(file), static_cast<__int64>(size)) == 0 ? KO_OK
                                                                   : KO_ERROR_PLATFORM_CALL_FAILED;
}

}  // extern "C"
