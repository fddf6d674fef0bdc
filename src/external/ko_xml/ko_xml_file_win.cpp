// Reading a document's file on Windows: the UTF-8 path reaches the system as
// UTF-16, so every file name is reachable whatever the ANSI code page.
#include <windows.h>

#include "ko/ko_result.h"
#include "ko/ko_temp_buffer.h"
#include "ko/ko_text_conversion.h"
#include "ko_xml_file.h"

namespace ko::xml {

namespace {

// Answers KO_OK when the wide path names a file on a disk that is no folder.
int check_regular(const wchar_t *path) {
  // Opened for its attributes only; the backup flag lets a folder open too,
  // so that it is told apart from a missing file.
  HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND
               ? KO_ERROR_XML_FILE_NOT_FOUND
               : KO_ERROR_PLATFORM_CALL_FAILED;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool regular = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  CloseHandle(h);
  return regular ? KO_OK : KO_ERROR_PLATFORM_CALL_FAILED;
}

}  // namespace

int load_regular_file(pugi::xml_document &doc, const char *path, unsigned flags,
                      pugi::xml_parse_result &result) {
  ko_temp_buffer_t wide = KO_TEMP_BUFFER_INITIALIZER;
  int rc = ko_convert_utf8_to_wide_char(path, &wide);
  if (rc == KO_OK) {
    const auto *w = static_cast<const wchar_t *>(ko_temp_buffer_get(&wide));
    rc = check_regular(w);
    if (rc == KO_OK) result = doc.load_file(w, flags);
  } else {
    rc = KO_ERROR_PLATFORM_CALL_FAILED;
  }
  ko_temp_buffer_uninit(&wide);
  return rc;
}

}  // namespace ko::xml
