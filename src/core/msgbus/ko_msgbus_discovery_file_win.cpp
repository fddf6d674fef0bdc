// Windows file access of the broker discovery file. The path arrives as
// UTF-8 and reaches the system as UTF-16. Both sides share the file for
// reading, writing and deletion, so that the broker can rewrite it in place
// while buses read and watch it.
#include <windows.h>

#include <new>
#include <vector>

#include "core/msgbus/ko_msgbus_discovery_file.h"
#include "ko/ko_result.h"
#include "ko/ko_temp_buffer.h"
#include "ko/ko_text_conversion.h"

namespace ko::msgbus {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A regular file, not a device, pipe or link.
bool regular_file(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

HANDLE open_file(const char *path, DWORD access, DWORD disposition) {
  ko_temp_buffer_t wide = KO_TEMP_BUFFER_INITIALIZER;
  HANDLE file = INVALID_HANDLE_VALUE;
  if (ko_convert_utf8_to_wide_char(path, &wide) == KO_OK)
    file = CreateFileW(static_cast<const wchar_t *>(ko_temp_buffer_get(&wide)), access, kShareAll,
                       nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
  ko_temp_buffer_uninit(&wide);
  return file;
}

}  // namespace

int discovery_file_read(const char *path, discovery_info *info) {
  if (path == nullptr || info == nullptr) return KO_ERROR_BAD_ARGUMENT;
  HANDLE file = open_file(path, GENERIC_READ, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) return KO_ERROR_MSGBUS_IO;
  LARGE_INTEGER size{};
  if (!regular_file(file) || !GetFileSizeEx(file, &size) || size.QuadPart < 0 ||
      static_cast<unsigned long long>(size.QuadPart) > kDiscoveryFileMax) {
    CloseHandle(file);
    return KO_ERROR_MSGBUS_IO;
  }
  // Read to the end, whatever the size said a moment ago, and never past
  // the limit.
  std::vector<char> text;
  try {
    text.resize(kDiscoveryFileMax + 1);
  } catch (const std::bad_alloc &) {
    CloseHandle(file);
    return KO_ERROR_NO_MEMORY;
  }
  std::size_t used = 0;
  while (used < text.size()) {
    DWORD n = 0;
    if (!ReadFile(file, text.data() + used, static_cast<DWORD>(text.size() - used), &n, nullptr)) {
      CloseHandle(file);
      return KO_ERROR_MSGBUS_IO;
    }
    if (n == 0) break;
    used += n;
  }
  CloseHandle(file);
  if (used > kDiscoveryFileMax) return KO_ERROR_MSGBUS_IO;
  return discovery_text_parse(text.data(), used, info);
}

int discovery_file_truncate(const char *path) {
  if (path == nullptr) return KO_ERROR_BAD_ARGUMENT;
  HANDLE file = open_file(path, GENERIC_WRITE, OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) return KO_ERROR_PLATFORM_CALL_FAILED;
  LARGE_INTEGER zero{};
  const bool ok =
      regular_file(file) && SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  CloseHandle(file);
  return ok ? KO_OK : KO_ERROR_PLATFORM_CALL_FAILED;
}

}  // namespace ko::msgbus
