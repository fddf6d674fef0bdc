// Executable path and attributes of a process, asked of the process itself
// through a limited query handle.
#include <windows.h>

#include <sys/stat.h>

#include <cstring>

#include "ko/ko_process_path.h"
#include "ko/ko_text_conversion.h"

namespace {

// Answers two questions about a process id: the UTF-8 path of its executable, and the file
// attributes of that executable. ko_pid_to_path opens the process, reads the image name as UTF-16
// and converts it into the caller's buffer. ko_pid_to_stat builds on it, turning that path back
// into UTF-16 for _wstat64.
constexpr DWORD kImagePathMax = 32768;  // the longest path the system forms

// Owns the handle for one scope, so each return closes it. Copying is deleted because two owners
// would close the same handle twice.
class ProcessHandle {
 public:
  explicit ProcessHandle(pid_t pid)
      : h_(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid))) {}
  ~ProcessHandle() {
    if (h_ != nullptr) CloseHandle(h_);
  }
  ProcessHandle(const ProcessHandle &) = delete;
  ProcessHandle &operator=(const ProcessHandle &) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

}  // namespace

extern "C" {

KO_API int ko_pid_to_path(pid_t pid, ko_temp_buffer_t *out) {
  if (pid <= 0 || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ProcessHandle process(pid);
  if (process.get() == nullptr) return KO_ERROR_PLATFORM_CALL_FAILED;
  ko_temp_buffer_t wide = KO_TEMP_BUFFER_INITIALIZER;
  ko_temp_buffer_reserve(&wide, kImagePathMax * sizeof(wchar_t));
  if (ko_temp_buffer_capacity(&wide) < kImagePathMax * sizeof(wchar_t)) {
    ko_temp_buffer_uninit(&wide);
    return KO_ERROR_NO_MEMORY;
  }
  auto *name = static_cast<wchar_t *>(ko_temp_buffer_get(&wide));
  DWORD size = kImagePathMax;
  int rc = KO_ERROR_PLATFORM_CALL_FAILED;
  // size goes in as the room in characters and comes back as the length without the terminator;
  // the bound keeps name[size] inside the buffer, at most index 32767.
  if (QueryFullProcessImageNameW(process.get(), 0, name, &size) && size < kImagePathMax) {
    name[size] = L'\0';
    rc = ko_convert_wide_char_to_utf8(name, out) == KO_OK ? KO_OK : KO_ERROR_PLATFORM_CALL_FAILED;
  }
  ko_temp_buffer_uninit(&wide);
  // After a failed query or conversion, out must not keep a partial or earlier path; with no
  // capacity there is no byte to write.
  if (rc != KO_OK && ko_temp_buffer_capacity(out) > 0) {
    static_cast<char *>(ko_temp_buffer_get(out))[0] = '\0';
  }
  return rc;
}

KO_API int ko_pid_to_stat(pid_t pid, struct stat *out) {
  if (pid <= 0 || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_temp_buffer_t path = KO_TEMP_BUFFER_INITIALIZER;
  int rc = ko_pid_to_path(pid, &path);
  if (rc == KO_OK) {
    ko_temp_buffer_t wide = KO_TEMP_BUFFER_INITIALIZER;
    rc = ko_convert_utf8_to_wide_char(static_cast<const char *>(ko_temp_buffer_get(&path)), &wide);
    struct _stat64 st;
    // A failed conversion skips the stat call, so st is read only after _wstat64 has filled it.
    if (rc != KO_OK ||
        _wstat64(static_cast<const wchar_t *>(ko_temp_buffer_get(&wide)), &st) != 0) {
      rc = KO_ERROR_PLATFORM_CALL_FAILED;
    } else {
      std::memset(out, 0, sizeof(*out));
      out->st_dev = st.st_dev;
      out->st_ino = st.st_ino;
      out->st_mode = st.st_mode;
      out->st_nlink = st.st_nlink;
      out->st_uid = st.st_uid;
      out->st_gid = st.st_gid;
      out->st_size = static_cast<decltype(out->st_size)>(st.st_size);
      out->st_atime = static_cast<decltype(out->st_atime)>(st.st_atime);
      out->st_mtime = static_cast<decltype(out->st_mtime)>(st.st_mtime);
      out->st_ctime = static_cast<decltype(out->st_ctime)>(st.st_ctime);
    }
    ko_temp_buffer_uninit(&wide);
  }
  ko_temp_buffer_uninit(&path);
  return rc;
}

}  // extern "C"
