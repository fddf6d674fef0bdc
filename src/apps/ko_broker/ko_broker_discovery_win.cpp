// Windows body of the broker's discovery file writing. Paths arrive as UTF-8
// and reach the system as UTF-16. The folder keeps the access list it
// inherits from the agent's data folder; links are neither followed nor
// written through.
#include <windows.h>

#include <string>

#include "apps/ko_broker/ko_broker_discovery.h"
#include "ko/ko_result.h"
#include "ko/ko_temp_buffer.h"
#include "ko/ko_text_conversion.h"

namespace ko::broker {

namespace {

bool to_wide(const std::string &utf8, std::wstring *out) {
  ko_temp_buffer_t wide = KO_TEMP_BUFFER_INITIALIZER;
  const bool ok = ko_convert_utf8_to_wide_char(utf8.c_str(), &wide) == KO_OK;
  if (ok) *out = static_cast<const wchar_t *>(ko_temp_buffer_get(&wide));
  ko_temp_buffer_uninit(&wide);
  return ok;
}

// A folder that exists (made when missing) and is no link.
int make_folder(const std::wstring &path) {
  if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return KO_ERROR_PLATFORM_CALL_FAILED;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return KO_ERROR_PLATFORM_CALL_FAILED;
  return KO_OK;
}

}  // namespace

int prepare_discovery_folder(const std::string &folder) try {
  std::wstring path;
  if (folder.empty() || !to_wide(folder, &path)) return KO_ERROR_BAD_ARGUMENT;
  while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  // Each parent below the drive root (or below the share of a network
  // path), then the folder itself.
  size_t first = std::wstring::npos;
  if (path.size() > 2 && path[1] == L':') {
    first = path.find_first_of(L"\\/", 3);
  } else if (path.rfind(L"\\\\", 0) == 0) {
    const size_t share = path.find_first_of(L"\\/", 2);
    const size_t below =
        share == std::wstring::npos ? share : path.find_first_of(L"\\/", share + 1);
    first = below == std::wstring::npos ? below : path.find_first_of(L"\\/", below + 1);
  }
  for (size_t sep = first; sep != std::wstring::npos; sep = path.find_first_of(L"\\/", sep + 1)) {
    const int rc = make_folder(path.substr(0, sep));
    if (rc != KO_OK) return rc;
  }
  return make_folder(path);
} catch (...) {
  return KO_ERROR_NO_MEMORY;
}

int write_discovery_file(const std::string &path, const std::string &text) try {
  std::wstring wide;
  if (!to_wide(path, &wide)) return KO_ERROR_PLATFORM_CALL_FAILED;
  HANDLE file = CreateFileW(
      wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return KO_ERROR_PLATFORM_CALL_FAILED;
  BY_HANDLE_FILE_INFORMATION info{};
  bool ok =
      GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    DWORD n = 0;
    ok = WriteFile(file, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) &&
         n > 0;
    done += n;
  }
  ok = ok && SetEndOfFile(file);
  CloseHandle(file);
  return ok ? KO_OK : KO_ERROR_PLATFORM_CALL_FAILED;
} catch (...) {
  return KO_ERROR_NO_MEMORY;
}

}  // namespace ko::broker
