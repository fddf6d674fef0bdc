// Creating a folder with its missing parents, over the wide-character calls.
#include <windows.h>

#include <new>
#include <string>

#include "ko/ko_result.h"
#include "ko/ko_temp_buffer.h"
#include "ko/ko_text_conversion.h"
#include "ko_utils_folder.h"

namespace {

bool is_folder(const std::wstring &path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set and would pass the folder test on its own.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

}  // namespace

extern "C" int ko_mkpath(const char *folder) {
  if (!folder || !*folder) return KO_ERROR_BAD_ARGUMENT;
  try {
    ko_temp_buffer_t wide = KO_TEMP_BUFFER_INITIALIZER;
    const int converted = ko_convert_utf8_to_wide_char(folder, &wide);
    // The text is copied into path because the buffer is released before the result is used.
    const std::wstring path(
        converted == KO_OK ? static_cast<const wchar_t *>(ko_temp_buffer_get(&wide)) : L"");
    ko_temp_buffer_uninit(&wide);
    if (converted != KO_OK) return KO_ERROR_PLATFORM_CALL_FAILED;
    // A drive ("C:") or the server and share of a UNC name are never created.
    std::size_t first = 1;
    // For "C:\a\b" the scan starts behind "C:\" and creates "C:\a", then "C:\a\b".
    if (path.size() >= 2 && path[1] == L':') first = 3;
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
      std::size_t seps = 0;
      // Stops just past the second separator after the leading pair: for "\\srv\share\x" first
      // becomes 12, the position of "x".
      for (first = 2; first < path.size() && seps < 2; ++first) seps += is_separator(path[first]);
    }
    for (std::size_t end = first; end <= path.size(); ++end) {
      if (end < path.size() && !is_separator(path[end])) continue;
      const std::wstring part = path.substr(0, end);
      // A part ending in a separator, from a doubled or trailing one, names a folder already dealt
      // with or a root.
      if (part.empty() || is_separator(part.back())) continue;
      if (!CreateDirectoryW(part.c_str(), nullptr) &&
          !(GetLastError() == ERROR_ALREADY_EXISTS && is_folder(part))) {
        return KO_ERROR_PLATFORM_CALL_FAILED;
      }
    }
    // The loop may have created nothing, as for "C:\", so the whole path is checked once more.
    return is_folder(path) ? KO_OK : KO_ERROR_PLATFORM_CALL_FAILED;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}
