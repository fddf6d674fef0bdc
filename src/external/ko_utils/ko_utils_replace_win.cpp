// Whole-file replacement through a temporary file held open without read
// sharing and a rename over the file.
//
// The writer's handle shares nothing but deletion, so MoveFileExW can rename
// the file while it is open and any other opener that asks to read it is
// refused: that refusal is the mark of a live writer for the cleaners.
#include <windows.h>

#include <atomic>
#include <climits>
#include <new>
#include <string>
#include <string_view>

#include "ko/ko_result.h"
#include "ko/ko_temp_buffer.h"
#include "ko/ko_text_conversion.h"
#include "ko_utils_replace.h"

namespace {

constexpr std::wstring_view kTempMark = L".tmp.";

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  }
};

struct FindHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~FindHandle() {
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
  }
};

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// The wide form of a UTF-8 path; false when it does not convert.
bool widen(const char *utf8, std::wstring *out) {
  ko_temp_buffer_t wide = KO_TEMP_BUFFER_INITIALIZER;
  const bool ok = ko_convert_utf8_to_wide_char(utf8, &wide) == KO_OK;
  if (ok) out->assign(static_cast<const wchar_t *>(ko_temp_buffer_get(&wide)));
  ko_temp_buffer_uninit(&wide);
  return ok;
}

// The file that a write of path replaces: the target of a symbolic link,
// else path itself.
std::wstring target_of(const std::wstring &path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return path;
  }
  Handle f;
  f.h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return path;
  std::wstring real(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n = GetFinalPathNameByHandleW(f.h, real.data(), static_cast<DWORD>(real.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return path;
    if (n < real.size()) {
      real.resize(n);
      return real;
    }
    real.assign(n, L'\0');  // n counts the terminator when the buffer was short
  }
  return path;
}

// Folder and name of path. A drive's root keeps its separator ("C:\"), and a
// name relative to a drive's current folder ("C:name") keeps its drive.
void split(const std::wstring &path, std::wstring *dir, std::wstring *base) {
  std::size_t cut = path.size();
  while (cut > 0 && !is_separator(path[cut - 1])) --cut;
  if (cut == 0) {
    const bool drive = path.size() >= 2 && path[1] == L':';
    dir->assign(drive ? path.substr(0, 2) : std::wstring(L"."));
    base->assign(path, drive ? 2 : 0, std::wstring::npos);
    return;
  }
  std::size_t end = cut - 1;  // the separator
  if (end == 0 || (end == 2 && path[1] == L':')) ++end;
  dir->assign(path, 0, end);
  base->assign(path, cut, std::wstring::npos);
}

std::wstring join(const std::wstring &dir, std::wstring_view name) {
  std::wstring out(dir);
  if (!out.empty() && !is_separator(out.back()) && out.back() != L':') out += L'\\';
  out += name;
  return out;
}

bool write_all(HANDLE h, const char *bytes, std::size_t len) {
  while (len > 0) {
    const DWORD chunk = len > (1u << 30) ? (1u << 30) : static_cast<DWORD>(len);
    DWORD written = 0;
    if (!WriteFile(h, bytes, chunk, &written, nullptr) || written == 0) return false;
    bytes += written;
    len -= written;
  }
  return true;
}

// Marks an open file for deletion when its last handle closes.
bool delete_on_close(HANDLE h) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = TRUE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
}

// The writer's process id in a temporary file name of base, or 0 when the
// name is not one.
DWORD writer_of(std::wstring_view name, std::wstring_view base) {
  if (name.size() <= 1 + base.size() + kTempMark.size() || name.front() != L'.') return 0;
  name.remove_prefix(1);
  // Names differing only in case are one file here, as they are to the system.
  if (CompareStringOrdinal(name.data(), static_cast<int>(base.size()), base.data(),
                           static_cast<int>(base.size()), TRUE) != CSTR_EQUAL) {
    return 0;
  }
  name.remove_prefix(base.size());
  if (name.substr(0, kTempMark.size()) != kTempMark) return 0;
  name.remove_prefix(kTempMark.size());
  // "<pid>.<counter>", both decimal
  unsigned long long pid = 0;
  std::size_t i = 0;
  for (; i < name.size() && name[i] >= L'0' && name[i] <= L'9'; ++i) {
    pid = pid * 10 + static_cast<unsigned>(name[i] - L'0');
    if (pid > UINT_MAX) return 0;
  }
  if (i == 0 || i + 1 >= name.size() || name[i] != L'.') return 0;
  for (++i; i < name.size(); ++i) {
    if (name[i] < L'0' || name[i] > L'9') return 0;
  }
  return static_cast<DWORD>(pid);
}

// True when the process pid has ended or never existed. A process this one
// may not look at is taken as running.
bool process_gone(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  const bool running = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
  CloseHandle(process);
  return !running;
}

// Removes the temporary file at path when nobody can still be writing it:
// its process is gone (a process of this one may be writing it on another
// thread) and nobody holds it the way a writer does (which covers a writer
// whose process id reads differently here). True when it was removed.
bool remove_if_dead_writer_file(const std::wstring &path, DWORD pid) {
  if (pid == GetCurrentProcessId() || !process_gone(pid)) return false;
  // A writer shares no reading: this open is refused while it holds its file.
  Handle f;
  f.h = CreateFileW(path.c_str(), GENERIC_READ | DELETE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(f.h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return false;
  }
  return delete_on_close(f.h);
}

int replace(const std::wstring &path, const char *data, std::size_t len) {
  const std::wstring target = target_of(path);
  std::wstring dir, base;
  split(target, &dir, &base);
  if (base.empty()) return KO_ERROR_BAD_ARGUMENT;

  static std::atomic<unsigned> counter{0};
  Handle tmp;
  std::wstring temp;
  for (int attempt = 0; attempt < 100 && tmp.h == INVALID_HANDLE_VALUE; ++attempt) {
    temp = join(dir, L".");
    temp += base;
    temp += kTempMark;
    temp += std::to_wstring(GetCurrentProcessId());
    temp += L'.';
    temp += std::to_wstring(counter.fetch_add(1, std::memory_order_relaxed));
    // Held until the rename; only the rename itself may open it meanwhile.
    tmp.h = CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (tmp.h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
      break;
    }
  }
  if (tmp.h == INVALID_HANDLE_VALUE) return KO_ERROR_PLATFORM_CALL_FAILED;
  const bool ok =
      write_all(tmp.h, data, len) && FlushFileBuffers(tmp.h) &&
      MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!ok) {
    // Gone when the handle closes, so no temporary file stays behind.
    if (!delete_on_close(tmp.h)) {
      CloseHandle(tmp.h);
      tmp.h = INVALID_HANDLE_VALUE;
      DeleteFileW(temp.c_str());
    }
    return KO_ERROR_PLATFORM_CALL_FAILED;
  }
  return KO_OK;
}

}  // namespace

extern "C" {

int ko_replace_file(const char *path, const void *data, size_t len) {
  if (!path || !*path || (!data && len)) return KO_ERROR_BAD_ARGUMENT;
  try {
    std::wstring wide;
    if (!widen(path, &wide)) return KO_ERROR_PLATFORM_CALL_FAILED;
    return replace(wide, static_cast<const char *>(data ? data : ""), len);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

int ko_remove_dead_writer_files(const char *path) {
  if (!path || !*path) return 0;
  try {
    std::wstring wide;
    if (!widen(path, &wide)) return 0;
    std::wstring dir, base;
    split(target_of(wide), &dir, &base);
    if (base.empty()) return 0;
    WIN32_FIND_DATAW entry;
    FindHandle find;
    find.h = FindFirstFileExW(join(dir, L"*").c_str(), FindExInfoBasic, &entry,
                              FindExSearchNameMatch, nullptr, 0);
    if (find.h == INVALID_HANDLE_VALUE) return 0;
    int removed = 0;
    do {
      const DWORD pid = writer_of(entry.cFileName, base);
      if (pid != 0 && remove_if_dead_writer_file(join(dir, entry.cFileName), pid)) ++removed;
    } while (FindNextFileW(find.h, &entry));
    return removed;
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

}  // extern "C"
