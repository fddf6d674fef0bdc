// Windows bodies of the store file layer.
//
// Paths are UTF-8 and reach the system through the wide calls in the long
// form ("\\?\C:\...", "\\?\UNC\server\share\..."), so the calls themselves
// hold no store path to the classic 260-character limit. Every store file is
// opened with read, write and delete sharing, so that a replacement or a
// removal is never refused by another of our own handles; the whole-file
// byte-range locks are what orders readers and writers. Such a lock belongs
// to its handle: it excludes other handles, of this process too.
//
// A write goes to a temporary file in the same directory, which then takes
// the file's name; the old file is never emptied, so a writer killed at any
// point leaves the old or the new content. Where the system can rename over
// an open file (a rename with POSIX semantics), the writer holds the old
// file's lock across the rename. Elsewhere (older systems, other file
// systems, Wine) a file cannot be replaced while any handle holds it, so the
// writer lets go of the old file first and retries the rename while readers
// finish; two writers racing there both land whole, the later rename wins.
#include <windows.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cr_file_utils.h"
#include "cr_internal.h"

void (*write_file_step_hook)(int step) = nullptr;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";
constexpr std::wstring_view kLongUncPrefix = L"\\\\?\\UNC\\";
// How long a writer that cannot rename over an open file waits for the
// file's readers to close it.
constexpr int kRenameAttempts = 250;
constexpr DWORD kRenamePauseMs = 20;

// The rename with POSIX semantics (Windows 10 1809 and later); named here
// because the headers offer it only to builds for those versions.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (valid()) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
  HANDLE release() {
    HANDLE v = h;
    h = INVALID_HANDLE_VALUE;
    return v;
  }
  bool valid() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

struct FindHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~FindHandle() {
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
  }
};

HANDLE to_handle(cr_file_t fd) {
  return reinterpret_cast<HANDLE>(fd);
}

cr_file_t to_file(HANDLE h) {
  return reinterpret_cast<cr_file_t>(h);
}

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

bool starts_with(const std::wstring &s, std::wstring_view prefix) {
  return s.size() >= prefix.size() && std::wstring_view(s).substr(0, prefix.size()) == prefix;
}

// Strict UTF-8 to UTF-16: text that does not convert names no file.
bool widen(std::string_view utf8, std::wstring *out) {
  out->clear();
  if (utf8.empty()) return true;
  if (utf8.size() > INT_MAX) return false;
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                              static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                             static_cast<int>(utf8.size()), out->data(), n) == n;
}

bool narrow(std::wstring_view wide, std::string *out) {
  out->clear();
  if (wide.empty()) return true;
  if (wide.size() > INT_MAX) return false;
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                              static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                             static_cast<int>(wide.size()), out->data(), n, nullptr, nullptr) == n;
}

// The system's full form of a relative or classic path ("." and ".."
// resolved, "/" turned into "\", doubled separators folded).
bool full_path(const std::wstring &path, std::wstring *out) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD need = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (need == 0) return false;
    out->assign(need, L'\0');
    DWORD got = GetFullPathNameW(path.c_str(), need, out->data(), nullptr);
    if (got == 0) return false;
    if (got < need) {
      out->resize(got);
      return true;
    }
    // The current directory changed between the calls: ask again.
  }
  return false;
}

// Folds runs of separators after the first n characters into one, so that
// joining a name to a directory that ends in a separator (a drive's root)
// still names the file in the long form, where nothing else folds them.
void fold_separators(std::wstring *path, size_t n) {
  std::wstring out = path->substr(0, n);
  for (size_t i = n; i < path->size(); ++i) {
    wchar_t c = (*path)[i];
    if (c == L'\\' && !out.empty() && out.back() == L'\\' && out.size() > n) continue;
    out.push_back(c);
  }
  path->swap(out);
}

// The long form of a path for the wide calls. A path already in the long or
// the device form is kept as it stands (only doubled separators folded);
// any other is made full first, then a drive path gets "\\?\" in front and a
// UNC path "\\server\share\..." becomes "\\?\UNC\server\share\...".
bool long_path(const std::wstring &path, std::wstring *out) {
  if (path.empty()) return false;
  if (starts_with(path, kLongPrefix) || starts_with(path, kDevicePrefix)) {
    *out = path;
    fold_separators(out, kLongPrefix.size());
    return true;
  }
  std::wstring full;
  if (!full_path(path, &full)) return false;
  if (full.size() >= 2 && is_separator(full[0]) && is_separator(full[1])) {
    if (starts_with(full, kDevicePrefix)) {
      *out = full;  // a device the full form reached ("\\.\pipe\x")
      return true;
    }
    out->assign(kLongUncPrefix);
    out->append(full, 2, std::wstring::npos);
  } else {
    out->assign(kLongPrefix);
    out->append(full);
  }
  return true;
}

// The path a call takes for a UTF-8 path of the boundary.
bool system_path(const char *path, std::wstring *out) {
  std::wstring wide;
  return path != nullptr && path[0] != '\0' && widen(path, &wide) && long_path(wide, out);
}

// Directory and name of a long-form path (which always holds a separator).
void split(const std::wstring &path, std::wstring *dir, std::wstring *base) {
  size_t cut = path.find_last_of(L'\\');
  *dir = path.substr(0, cut);
  *base = path.substr(cut + 1);
}

std::wstring join(const std::wstring &dir, std::wstring_view name) {
  std::wstring out(dir);
  if (out.empty() || out.back() != L'\\') out.push_back(L'\\');
  out.append(name);
  return out;
}

void step(int n) {
  if (write_file_step_hook != nullptr) write_file_step_hook(n);
}

// Opens a regular file at path with all sharing; anything but a disk file (a
// pipe, a console, another device) is refused and gives the invalid handle.
HANDLE open_regular(const std::wstring &path, DWORD access, DWORD disposition) {
  Handle f(CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr));
  if (!f.valid()) return INVALID_HANDLE_VALUE;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(f.h) != FILE_TYPE_DISK || !GetFileInformationByHandle(f.h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return f.release();
}

// The handle still names the file at path: no rename or removal happened
// while we waited for its lock.
bool still_at_path(HANDLE h, const std::wstring &path) {
  Handle now(CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
  BY_HANDLE_FILE_INFORMATION a, b;
  return now.valid() && GetFileInformationByHandle(h, &a) &&
         GetFileInformationByHandle(now.h, &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// The whole-file range: from offset 0 over the largest length.
BOOL lock_range(HANDLE h, DWORD flags) {
  OVERLAPPED at{};
  return LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &at);
}

BOOL unlock_range(HANDLE h) {
  OVERLAPPED at{};
  return UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &at);
}

// Opens path read-write without creating or truncating it, and takes its
// exclusive lock; with_delete adds the access to delete it, which a handle
// of another program that shares no deletion refuses (a writer needs none:
// it replaces the file by name). 1 locked, 0 failure, -1 the path does not
// exist.
int open_existing_locked(const std::wstring &path, bool with_delete, HANDLE *out) {
  for (;;) {
    Handle f(open_regular(path, GENERIC_READ | GENERIC_WRITE | (with_delete ? DELETE : 0),
                          OPEN_EXISTING));
    if (!f.valid()) {
      DWORD e = GetLastError();
      if (e == ERROR_FILE_NOT_FOUND) return -1;
      log_message(CR_LOG_ERROR, "Failed to open keystore file\n");
      return 0;
    }
    if (writelock_file(to_file(f.h)) != 1) {
      log_message(CR_LOG_ERROR, "Failed to write lock keystore\n");
      return 0;
    }
    if (still_at_path(f.h, path)) {
      *out = f.release();
      return 1;
    }
    // replaced or removed while we waited: take the current file
  }
}

bool write_all(HANDLE h, const unsigned char *bytes, uint32_t len) {
  while (len > 0) {
    DWORD written = 0;
    if (!WriteFile(h, bytes, len, &written, nullptr) || written == 0) return false;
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

std::wstring temp_name(const std::wstring &dir, const std::wstring &base) {
  static std::atomic<unsigned> counter{0};
  std::wstring name = L".";
  name += base;
  name += L".tmp.";
  name += std::to_wstring(GetCurrentProcessId());
  name += L'.';
  name += std::to_wstring(counter.fetch_add(1, std::memory_order_relaxed));
  return join(dir, name);
}

// A temporary file in dir holding bytes, flushed to the disk. The handle
// holds the file's exclusive lock until the caller closes it after the
// rename: the mark of a live writer for remove_dead_writer_files, which the
// system takes away with a killed writer. The file shares everything, like
// every store file, so that once it has the store file's name nobody's open
// is refused; a reader's lock just waits for the close. Invalid on failure,
// with nothing left behind.
HANDLE write_temp(const std::wstring &dir, const std::wstring &base, const unsigned char *bytes,
                  uint32_t len, std::wstring *name) {
  Handle t;
  for (int attempt = 0; attempt < 100 && !t.valid(); ++attempt) {
    *name = temp_name(dir, base);
    t.h = CreateFileW(name->c_str(), GENERIC_WRITE | DELETE, kShareAll, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!t.valid() && GetLastError() != ERROR_FILE_EXISTS &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
      break;
    }
  }
  if (!t.valid()) return INVALID_HANDLE_VALUE;
  if (!lock_range(t.h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY) ||
      !write_all(t.h, bytes, len) || !FlushFileBuffers(t.h)) {
    if (!delete_on_close(t.h)) {
      t.reset();
      DeleteFileW(name->c_str());
    }
    return INVALID_HANDLE_VALUE;
  }
  return t.release();
}

// Renames the open temporary file over target even while others hold target
// open (with delete sharing, as every store file is opened here).
bool rename_over_open_file(HANDLE temp, const std::wstring &target) {
  struct RenameInfoEx {
    DWORD flags;
    HANDLE root;
    DWORD name_bytes;
    WCHAR name[1];
  };
  const size_t bytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buf(sizeof(RenameInfoEx) + bytes, 0);
  auto *info = reinterpret_cast<RenameInfoEx *>(buf.data());
  info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->root = nullptr;
  info->name_bytes = static_cast<DWORD>(bytes);
  memcpy(info->name, target.data(), bytes);
  return SetFileInformationByHandle(temp, kFileRenameInfoEx, info,
                                    static_cast<DWORD>(buf.size())) != 0;
}

// The classic replacing rename, retried while readers still hold target.
bool rename_when_free(const std::wstring &temp, const std::wstring &target) {
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    if (MoveFileExW(temp.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    DWORD e = GetLastError();
    if (e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION && e != ERROR_LOCK_VIOLATION) {
      return false;
    }
    Sleep(kRenamePauseMs);
  }
  return false;
}

// The writer's process id in a temporary file name made by temp_name
// ("." name ".tmp." pid "." counter), or 0 when the name is not one.
DWORD temp_writer(std::string_view name) {
  constexpr std::string_view kMark = ".tmp.";
  size_t mark = name.rfind(kMark);
  if (name.size() < 2 || name.front() != '.' || mark == std::string_view::npos || mark < 2) {
    return 0;
  }
  std::string_view rest = name.substr(mark + kMark.size());
  size_t dot = rest.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size()) return 0;
  unsigned long long pid = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (i == dot) continue;
    if (rest[i] < '0' || rest[i] > '9') return 0;
    if (i < dot && (pid = pid * 10 + static_cast<unsigned>(rest[i] - '0')) > UINT_MAX) return 0;
  }
  return static_cast<DWORD>(pid);
}

// True when the process has ended or never existed. A process this one may
// not look at is taken as running.
bool process_gone(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  bool running = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
  CloseHandle(process);
  return !running;
}

// Removes the temporary file when nobody can still be writing it: its
// process is gone (this process may be writing it on another thread) and
// nobody holds its lock (which also covers a writer whose process id reads
// differently here).
bool remove_if_dead(const std::wstring &path, DWORD pid) {
  if (pid == GetCurrentProcessId() || !process_gone(pid)) return false;
  Handle f(CreateFileW(path.c_str(), GENERIC_READ | DELETE, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!f.valid() || !GetFileInformationByHandle(f.h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      !lock_range(f.h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY)) {
    return false;
  }
  return delete_on_close(f.h);  // the lock goes with the handle
}

// Calls visit (name, attributes) for every entry of dir but "." and "..".
// False when dir cannot be listed; an empty drive root lists nothing.
template <typename Visit>
bool each_entry(const std::wstring &dir, Visit visit) {
  WIN32_FIND_DATAW entry;
  FindHandle find;
  find.h = FindFirstFileExW(join(dir, L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                            nullptr, 0);
  if (find.h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    std::wstring_view name(entry.cFileName);
    if (name == L"." || name == L"..") continue;
    if (!visit(name, entry.dwFileAttributes)) break;
  } while (FindNextFileW(find.h, &entry));
  return true;
}

}  // namespace

int readlock_file(cr_file_t fd) {
  if (!lock_range(to_handle(fd), 0)) {
    log_message(CR_LOG_ERROR, "Failed to get the read lock , error code %d\n",
                static_cast<int>(GetLastError()));
    return 0;
  }
  return 1;
}

int writelock_file(cr_file_t fd) {
  if (!lock_range(to_handle(fd), LOCKFILE_EXCLUSIVE_LOCK)) {
    log_message(CR_LOG_ERROR, "Failed to get the write lock , error code %d\n",
                static_cast<int>(GetLastError()));
    return 0;
  }
  return 1;
}

int unlock_file(cr_file_t fd) {
  if (!unlock_range(to_handle(fd))) {
    log_message(CR_LOG_ERROR, "Failed to unlock ,  error code %d\n",
                static_cast<int>(GetLastError()));
    return 0;
  }
  return 1;
}

int open_file_and_lock(const char *path, int read_only, cr_file_t *fd) {
  if (fd != nullptr) *fd = kInvalidFile;
  if (path == nullptr || fd == nullptr) return 0;
  return guarded([&]() -> uint32_t {
           std::wstring wpath;
           if (!system_path(path, &wpath)) {
             log_message(CR_LOG_ERROR, "Failed to open keystore file\n");
             return 0;
           }
           for (;;) {
             Handle f(read_only ? open_regular(wpath, GENERIC_READ, OPEN_EXISTING)
                                : open_regular(wpath, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS));
             if (!f.valid()) {
               log_message(CR_LOG_ERROR, "Failed to open keystore file\n");
               return 0;
             }
             if ((read_only ? readlock_file(to_file(f.h)) : writelock_file(to_file(f.h))) != 1) {
               log_message(CR_LOG_ERROR, read_only ? "Failed to read lock keystore\n"
                                                   : "Failed to write lock keystore\n");
               return 0;
             }
             if (!still_at_path(f.h, wpath)) continue;
             // Emptied only now that no reader can hold the file.
             LARGE_INTEGER zero{};
             if (!read_only &&
                 (!SetFilePointerEx(f.h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(f.h))) {
               unlock_range(f.h);
               log_message(CR_LOG_ERROR, "Failed to open keystore file\n");
               return 0;
             }
             *fd = to_file(f.release());
             return 1;
           }
         }) == 1
             ? 1
             : 0;
}

int unlock_and_close_file(cr_file_t fd) {
  if (unlock_file(fd) != 1) {
    log_message(CR_LOG_ERROR, "Failed to unlock keystore file\n");
    return 0;
  }
  CloseHandle(to_handle(fd));
  return 1;
}

void close_file(cr_file_t fd) {
  if (fd != kInvalidFile && fd != 0) CloseHandle(to_handle(fd));
}

uint64_t get_file_size(cr_file_t fd) {
  LARGE_INTEGER size;
  // A size that cannot be read is too large for any record.
  if (!GetFileSizeEx(to_handle(fd), &size) || size.QuadPart < 0) return 0xFFFFFFFFu;
  return static_cast<uint64_t>(size.QuadPart);
}

bool read_file_exactly(cr_file_t fd, unsigned char *out, uint64_t size) {
  while (size > 0) {
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!ReadFile(to_handle(fd), out, chunk, &got, nullptr) || got == 0) return false;
    out += got;
    size -= got;
  }
  return true;
}

uint32_t write_file(const char *path, const unsigned char *bytes, uint32_t len) {
  return guarded([&]() -> uint32_t {
    std::wstring target;
    if (path == nullptr || path[0] == '\0' || (bytes == nullptr && len > 0) ||
        !system_path(path, &target)) {
      log_message(CR_LOG_ERROR, "Failed to open keystore file\n");
      return CR_FAILURE;
    }
    std::wstring dir, base;
    split(target, &dir, &base);
    if (base.empty()) {
      log_message(CR_LOG_ERROR, "Failed to open keystore file\n");
      return CR_FAILURE;
    }
    Handle locked;
    if (open_existing_locked(target, false, &locked.h) == 0) return CR_FAILURE;
    step(1);
    std::string dir_utf8;
    if (narrow(dir, &dir_utf8)) remove_dead_writer_files(dir_utf8.c_str());
    std::wstring temp;
    Handle written(write_temp(
        dir, base, bytes ? bytes : reinterpret_cast<const unsigned char *>(""), len, &temp));
    if (!written.valid()) {
      log_message(CR_LOG_ERROR, "Failed to open keystore file\n");
      if (locked.valid()) unlock_range(locked.h);
      return CR_FAILURE;
    }
    step(2);
    bool ok = rename_over_open_file(written.h, target);
    if (!ok) {
      // No rename over an open file here: let go of the old file, then
      // replace it once its readers are done.
      if (locked.valid()) {
        unlock_range(locked.h);
        locked.reset();
      }
      ok = rename_when_free(temp, target);
    }
    if (ok) {
      step(3);
    } else if (!delete_on_close(written.h)) {
      written.reset();
      DeleteFileW(temp.c_str());
    }
    if (locked.valid() && !unlock_range(locked.h)) {
      log_message(CR_LOG_ERROR, "Failed to unlock keystore file\n");
      return CR_FAILURE;
    }
    return ok ? CR_OK : CR_FAILURE;
  });
}

uint32_t delete_file(const char *path) {
  return guarded([&]() -> uint32_t {
    std::wstring wpath;
    if (!system_path(path, &wpath)) {
      log_message(CR_LOG_ERROR, "Failed to open keystore file\n");
      return CR_FAILURE;
    }
    Handle locked;
    int opened = open_existing_locked(wpath, true, &locked.h);
    if (opened == -1) return CR_OK;  // nothing to remove
    if (opened == 0) return CR_FAILURE;
    // The very file that is locked goes, whatever appears at its name.
    bool removed = delete_on_close(locked.h);
    if (!unlock_range(locked.h)) log_message(CR_LOG_ERROR, "Failed to unlock keystore file\n");
    return removed ? CR_OK : CR_FAILURE;
  });
}

uint32_t remove_file(const char *path) {
  try {
    std::wstring wpath;
    return system_path(path, &wpath) && DeleteFileW(wpath.c_str()) ? CR_OK : CR_FAILURE;
  } catch (const std::bad_alloc &) {
    return CR_NO_MEMORY;
  }
}

uint32_t create_max_path_format(const char *path, uint64_t len, char **full, uint64_t *fulllen) {
  if (path == nullptr || len == 0 || full == nullptr || fulllen == nullptr) {
    return CR_BAD_PARAMETER;
  }
  return guarded([&]() -> uint32_t {
    std::wstring wide, form;
    std::string_view text(path, strnlen(path, len > SIZE_MAX ? SIZE_MAX : len));
    if (text.empty() || !widen(text, &wide) || !long_path(wide, &form)) return CR_FAILURE;
    // A directory keeps no trailing separator, except a drive's root.
    while (form.size() > kLongPrefix.size() && form.back() == L'\\' &&
           form[form.size() - 2] != L':') {
      form.pop_back();
    }
    std::string out;
    if (!narrow(form, &out)) return CR_FAILURE;
    auto *buf = static_cast<char *>(calloc(out.size() + 1, 1));
    if (buf == nullptr) return CR_NO_MEMORY;
    memcpy(buf, out.data(), out.size());
    *full = buf;
    *fulllen = out.size() + 1;
    return CR_OK;
  });
}

uint32_t delete_files_in_folder(const char *dir, uint64_t dirlen) {
  if (dir == nullptr || dirlen == 0) return CR_BAD_PARAMETER;
  return guarded([&]() -> uint32_t {
    std::wstring wdir;
    if (!system_path(dir, &wdir)) return CR_FAILURE;
    bool all = true;
    bool listed = each_entry(wdir, [&](std::wstring_view name, DWORD) {
      all = DeleteFileW(join(wdir, name).c_str()) != 0;
      return all;  // the first failure (a subdirectory, a file in use) ends the walk
    });
    return listed && all ? CR_OK : CR_FAILURE;
  });
}

bool list_directory(const char *dir, std::vector<std::string> *names) {
  if (names == nullptr) return false;
  return guarded([&]() -> uint32_t {
           std::wstring wdir;
           if (!system_path(dir, &wdir)) return CR_FAILURE;
           bool listed = each_entry(wdir, [&](std::wstring_view name, DWORD) {
             std::string utf8;
             if (narrow(name, &utf8)) names->push_back(std::move(utf8));
             return true;
           });
           return listed ? CR_OK : CR_FAILURE;
         }) == CR_OK;
}

uint32_t get_any_valid_files_in_folder(const char *dir, uint64_t dirlen, char **name) {
  if (dir == nullptr || name == nullptr || dirlen == 0) return CR_BAD_PARAMETER;
  return guarded([&]() -> uint32_t {
    std::wstring wdir;
    if (!system_path(dir, &wdir)) return CR_FAILURE;
    uint32_t rc = CR_OK;
    bool listed = each_entry(wdir, [&](std::wstring_view entry, DWORD attributes) {
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
      std::string utf8;
      char *copy = nullptr;
      if (narrow(entry, &utf8)) copy = static_cast<char *>(calloc(utf8.size() + 1, 1));
      if (copy == nullptr) {
        log_message(CR_LOG_ERROR, "Memory allocation failure for %d bytes ",
                    static_cast<int>(utf8.size() + 1));
        rc = CR_FAILURE;
      } else {
        memcpy(copy, utf8.data(), utf8.size());
        *name = copy;
      }
      return false;
    });
    return listed ? rc : CR_FAILURE;
  });
}

bool is_plain_file_name(const char *name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strpbrk(name, "/\\:") == nullptr;
}

uint32_t remove_dead_writer_files(const char *dir) {
  try {
    std::wstring wdir;
    if (dir == nullptr || !system_path(dir, &wdir)) return 0;
    uint32_t removed = 0;
    each_entry(wdir, [&](std::wstring_view name, DWORD) {
      std::string utf8;
      DWORD pid = narrow(name, &utf8) ? temp_writer(utf8) : 0;
      if (pid != 0 && remove_if_dead(join(wdir, name), pid)) ++removed;
      return true;
    });
    return removed;
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

bool is_regular_file(const char *path) {
  try {
    std::wstring wpath;
    if (!system_path(path, &wpath)) return false;
    DWORD attributes = GetFileAttributesW(wpath.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  } catch (const std::bad_alloc &) {
    return false;
  }
}
